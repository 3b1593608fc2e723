#include "ui/QuillonDlg.h"

#include "log/Texts.h"
#include "platform/Codepage.h"
#include "platform/StandardError.h"
#include "platform/SystemError.h"
#include "relay/RelayHost.h"
#include "ui/AboutDlg.h"
#include "ui/DialogTemplate.h"
#include "ui/MyListBox.h"
#include "ui/Pictures.h"
#include "ui/Resource.h"
#include "ui/StartConnect.h"
#include "ui/TrayMessage.h"
#include "ui/WindowPlacement.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QResizeEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// How often a window on its way to the tray looks whether the window manager
// has minimized it, and how long it waits for that at most.
constexpr std::chrono::milliseconds kMinimizeCheck{10};
constexpr std::chrono::milliseconds kMinimizeWait{1000};


constexpr std::chrono::milliseconds kExitPause{500};
// The application's name: the caption of the exit question, a box that has
// no caption of its own.
constexpr char kApplicationName[] = "quillon";
constexpr std::intptr_t kMouseLeftDown = 0x201;  // the tray's left-button press
constexpr std::intptr_t kMouseOther = 0x200;
// How often a window hidden in the tray looks whether the tray is still there.
constexpr std::chrono::milliseconds kTrayWatchInterval{1000};
constexpr std::size_t kListLineBytes = 256;  // bytes of a line the list shows
constexpr int kListLines = 200;              // lines the list keeps

// Exit code of the はい path when the settings could not be saved.
constexpr int kExitSaveFailed = 1;

// The seven serial settings controls.
constexpr int kSerialControls[] = {IDC_PORTNAME, IDC_BAUDRATE, IDC_BYTESIZE, IDC_PARITY,
                                   IDC_STOPBIT,  IDC_XONOFF,   IDC_PARITYCHAR};
// The controls of the TCP side.
constexpr int kNetworkControls[] = {IDC_SERVER, IDC_CLIENT, IDC_TCPPORT, IDC_IPADDR};

// Groups of controls that a step of the relay sets, and so frees from the lock.
constexpr unsigned kSerialGroup = 1;
constexpr unsigned kNetworkGroup = 2;
constexpr unsigned kButtonGroup = 4;

template <std::size_t N>
bool OneOf(int id, const int (&ids)[N]) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

unsigned GroupOf(int id) {
    if (OneOf(id, kSerialControls)) return kSerialGroup;
    if (OneOf(id, kNetworkControls)) return kNetworkGroup;
    if (id == IDC_CONNECT || id == IDC_DISCONNECT) return kButtonGroup;
    return 0;
}

// The controls the settings lock leaves alone.
bool LockKeeps(int id) { return id == IDC_LOGLIST || id == IDC_LOG_SAVE || id == IDC_LOG_CLEAR; }

// The groups a step of the relay sets, as its operations enable and disable their controls.
unsigned GroupsSetBy(RelayStep step) {
    switch (step) {
    case RelayStep::SerialOpened:
        return kSerialGroup;
    case RelayStep::SerialClosed:
        return kSerialGroup | kButtonGroup;
    case RelayStep::NetworkOpened:
    case RelayStep::NetworkClosed:
        return kNetworkGroup;
    case RelayStep::ServerLost:
        return kNetworkGroup | kButtonGroup;
    case RelayStep::WentUp:
        return kButtonGroup;
    case RelayStep::ConnectWaitBegan:
    case RelayStep::ConnectWaitEnded:
        break;
    }
    return 0;
}

// What the controls hold before the settings are shown: empty texts, no
// selection, nothing checked.
RelaySettings BlankControls() {
    RelaySettings s;
    s.strPortName = s.strBaudRate = s.strByteSize = s.strParityChar = s.strTcpPort = s.strIpAddr = "";
    s.nParity = s.nStopBit = s.nXonXoff = -1;
    s.bDtr = s.bRts = 0;
    return s;
}

QString ShownText(const std::string& cp932) { return QString::fromStdString(Cp932ToUtf8(cp932)); }

// The tray icon's message, on its way to the window's thread.
class TrayMessage : public QEvent {
public:
    TrayMessage(unsigned msg, std::intptr_t l) : QEvent(static_cast<QEvent::Type>(msg)), lParam(l) {}
    std::intptr_t lParam;
};

}  // namespace

CRelayDlg::CRelayDlg(RelayContext context, RelayHost& relay, DialogSeam* seam, QWidget* parent)
    : QDialog(parent), m_context(std::move(context)), m_host(relay), m_seam(seam) {
    m_template = std::make_unique<DialogTemplate>(this);
    m_listLog = m_template->List();
    m_placement = new WindowPlacement(this);
    setWindowTitle(QStringLiteral("Quillon"));
    m_bridge = std::make_unique<RelayBridge>(m_host);
    m_state = m_bridge->StartState();
    WireControls();
    WireRelay();
}

CRelayDlg::~CRelayDlg() {
    // The relay stops telling before the controls it is shown in go.
    m_bridge.reset();
    if (m_waiting) QApplication::restoreOverrideCursor();
    if (m_tray) m_tray->hide();
}

void CRelayDlg::WireControls() {
    auto onClick = [this](int id, void (CRelayDlg::*handler)()) {
        connect(m_template->Button(id), &QAbstractButton::clicked, this, [this, handler] { (this->*handler)(); });
    };
    onClick(IDC_CONNECT, &CRelayDlg::OnBtnConnect);
    onClick(IDC_DISCONNECT, &CRelayDlg::OnBtnDisconnect);
    onClick(IDC_LOG_SAVE, &CRelayDlg::OnLogSave);
    onClick(IDC_LOG_CLEAR, &CRelayDlg::OnLogClear);
    onClick(IDC_SERVER, &CRelayDlg::OnServer);
    onClick(IDC_CLIENT, &CRelayDlg::OnClient);
    onClick(IDC_DTR, &CRelayDlg::OnDtr);
    onClick(IDC_RTS, &CRelayDlg::OnRts);
    // The display mode and the daily file follow their check boxes at once.
    connect(m_template->Button(IDC_HEXDISP), &QAbstractButton::toggled, this, [this](bool on) {
        m_host.Post([on](RelayRun& run) { run.Core().SetHexDisplay(on); });
    });
    connect(m_template->Button(IDC_AUTO_LOGSAVE), &QAbstractButton::toggled, this, [this](bool on) {
        m_host.Post([on](RelayRun& run) { run.Core().SetDailyLog(on); });
    });
    m_tray = std::make_unique<QSystemTrayIcon>();
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        PostMessage(WM_TRAY_NOTIFY, 1, reason == QSystemTrayIcon::Trigger ? kMouseLeftDown : kMouseOther);
    });
}

void CRelayDlg::WireRelay() {
    RelayBridge* bridge = m_bridge.get();
    connect(bridge, &RelayBridge::lineLogged, this, &CRelayDlg::ShowLogLine);
    connect(bridge, &RelayBridge::stepped, this, &CRelayDlg::OnRelayStep);
    connect(bridge, &RelayBridge::stateChanged, this, &CRelayDlg::OnRelayState);
    connect(bridge, &RelayBridge::activity, this, &CRelayDlg::BlinkTrayIcon);
    connect(bridge, &RelayBridge::modemLines, this, &CRelayDlg::ShowModemLines);
}

void CRelayDlg::CatchUp() {
    m_host.Call([](RelayRun&) {});
    m_bridge->Deliver();
}

bool CRelayDlg::OnInitDialog() {
    ShowSettings(BlankControls());
    setWindowIcon(AppIcon());
    std::snprintf(m_szTitle, sizeof m_szTitle, kFmtTitle, Utf8ToCp932(m_context.instance).c_str());
    setWindowTitle(ShownText(m_szTitle));
    SetupTrayIcon();
    m_listLog->setFont(LogListFont());

    m_loaded = m_host.Call([](RelayRun& run) { return run.Loaded(); });
    PlaceWindow(m_loaded.nXPos, m_loaded.nYPos, m_loaded.nWidth, m_loaded.nHeight);
    m_template->Button(m_loaded.bServer ? IDC_SERVER : IDC_CLIENT)->setChecked(true);
    m_strSavedIp = m_loaded.strSavedIp;
    m_bStartIconic = m_loaded.bStartIconic != 0;
    if (!m_seam->SocketStartup()) {
        // The loaded settings were never shown: the exit must not save the
        // empty controls over them.
        m_bStartupFailed = true;
        ShowError(QString::fromUtf8("ソケット初期化エラー"), nullptr);
        RefreshControls();
        return true;
    }
    ShowSettings(m_loaded);
    m_host.Post([](RelayRun& run) { run.Start(false); });
    m_bLockSettings = m_loaded.bLockSettings != 0;
    if (m_bLockSettings) ApplySettingsLock();
    else RefreshControls();
    // The connect at start waits until the window is up; the lock then holds
    // again in whichever state the connect left the relay.
    if (m_loaded.bAutoConnect && !m_context.skipAutoConnect) ConnectOnceStarted(this, [this] {
        if (m_bExiting) return;
        OnBtnConnect();
        m_lockAfterConnect = m_bLockSettings;
    });
    return true;
}

void CRelayDlg::PlaceWindow(int x, int y, int width, int height) {
    // The stored rectangle is the outer one, frame included; a size below 1
    // keeps the template's.
    std::optional<QSize> size;
    if (width >= 1 && height >= 1) size = QSize(width, height);
    m_placement->Place(QPoint(x, y), size);
}

void CRelayDlg::SetupTrayIcon() {
    m_nBlink = 0;
    m_hTrayIcon[0] = TrayPicture(0);
    m_hTrayIcon[1] = TrayPicture(1);
    std::memset(m_szTip, 0, sizeof m_szTip);
    std::memcpy(m_szTip, m_szTitle, std::min(std::strlen(m_szTitle), sizeof m_szTip - 1));
    m_tray->setIcon(m_hTrayIcon[0]);
    // Shown text never ends in half of a double-byte character.
    m_tray->setToolTip(ShownText(m_szTip));
    m_tray->show();
}

void CRelayDlg::BlinkTrayIcon(int blocks) {
    m_nBlink += blocks;
    m_tray->setIcon(m_hTrayIcon[m_nBlink % 2]);
    m_tray->setToolTip(ShownText(m_szTip));
}

void CRelayDlg::OnTrayNotify(std::intptr_t lParam) {
    if (lParam != kMouseLeftDown) return;
    m_bShown = 1;
    showNormal();
    raise();
    activateWindow();
}

bool CRelayDlg::IsServerSelected() const { return m_template->Button(IDC_SERVER)->isChecked(); }

void CRelayDlg::ExchangeText(bool save, QLineEdit* edit, std::string& value) {
    auto& shown = m_shownText[edit];
    if (save) {
        const QString text = edit->text();
        value = text == shown.first ? shown.second : Utf8ToCp932(text.toStdString());
        return;
    }
    if (shown.second == value && !shown.first.isNull() && edit->text() == shown.first) return;
    shown = {ShownText(value), value};
    edit->setText(shown.first);
}

void CRelayDlg::ShowSettings(const RelaySettings& settings) {
    RelaySettings s = settings;
    DialogTemplate& t = *m_template;
    // Byte size: a combo box with an edit field; the first item that begins
    // with the text is selected, else the text stands in the edit field.
    QComboBox* byteSize = t.Combo(IDC_BYTESIZE);
    const QString text = ShownText(s.strByteSize);
    int found = -1;
    for (int i = 0; i < byteSize->count() && found < 0; ++i)
        if (byteSize->itemText(i).startsWith(text, Qt::CaseInsensitive)) found = i;
    if (found >= 0) byteSize->setCurrentIndex(found);
    else byteSize->setEditText(text);
    const std::pair<int, int> lists[] = {{IDC_PARITY, s.nParity}, {IDC_STOPBIT, s.nStopBit}, {IDC_XONOFF, s.nXonXoff}};
    for (auto [id, index] : lists) {
        QComboBox* box = t.Combo(id);
        box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
    }
    const std::pair<int, std::string*> texts[] = {{IDC_IPADDR, &s.strIpAddr},
                                                  {IDC_PARITYCHAR, &s.strParityChar},
                                                  {IDC_PORTNAME, &s.strPortName},
                                                  {IDC_TCPPORT, &s.strTcpPort},
                                                  {IDC_BAUDRATE, &s.strBaudRate}};
    for (auto [id, field] : texts) ExchangeText(false, t.Edit(id), *field);
    const std::pair<int, int> checks[] = {{IDC_START_ICONIC, s.bStartIconic}, {IDC_DTR, s.bDtr},
                                          {IDC_RTS, s.bRts},                  {IDC_HEXDISP, s.bHexDisp},
                                          {IDC_AUTO_CONNECT, s.bAutoConnect}, {IDC_AUTO_LOGSAVE, s.bAutoLogSave}};
    for (auto [id, flag] : checks) t.Button(id)->setChecked(flag != 0);
}

RelaySettings CRelayDlg::SettingsFromControls() {
    // What no control holds (the lock, the client address of the file, the
    // optional keys) is saved as it was loaded.
    RelaySettings s = m_loaded;
    DialogTemplate& t = *m_template;
    s.strByteSize = Utf8ToCp932(t.Combo(IDC_BYTESIZE)->currentText().toStdString());
    s.nParity = t.Combo(IDC_PARITY)->currentIndex();
    s.nStopBit = t.Combo(IDC_STOPBIT)->currentIndex();
    s.nXonXoff = t.Combo(IDC_XONOFF)->currentIndex();
    const std::pair<int, std::string*> texts[] = {{IDC_IPADDR, &s.strIpAddr},
                                                  {IDC_PARITYCHAR, &s.strParityChar},
                                                  {IDC_PORTNAME, &s.strPortName},
                                                  {IDC_TCPPORT, &s.strTcpPort},
                                                  {IDC_BAUDRATE, &s.strBaudRate}};
    for (auto [id, field] : texts) ExchangeText(true, t.Edit(id), *field);
    const std::pair<int, int*> checks[] = {{IDC_START_ICONIC, &s.bStartIconic}, {IDC_DTR, &s.bDtr},
                                           {IDC_RTS, &s.bRts},                  {IDC_HEXDISP, &s.bHexDisp},
                                           {IDC_AUTO_CONNECT, &s.bAutoConnect}, {IDC_AUTO_LOGSAVE, &s.bAutoLogSave}};
    for (auto [id, flag] : checks) *flag = t.Button(id)->isChecked() ? 1 : 0;
    s.bServer = IsServerSelected();
    s.bLockSettings = m_bLockSettings ? 1 : 0;
    const QRect r = m_placement->OuterRect();
    s.nXPos = r.left();
    s.nYPos = r.top();
    s.nWidth = r.width();
    s.nHeight = r.height();
    return s;
}

void CRelayDlg::ShowModemLines(std::uint32_t bits) {
    const std::pair<int, std::uint32_t> lines[] = {
        {IDC_CTS, kModemCts}, {IDC_DSR, kModemDsr}, {IDC_RING, kModemRing}, {IDC_RLSD, kModemRlsd}};
    for (auto [id, bit] : lines) m_template->Button(id)->setChecked((bits & bit) != 0);
}

void CRelayDlg::ShowLogLine(const LogLine& line) {
    // Only the list's part of a data line is rendered here.
    ++m_linesShown;
    m_history.AppendHistory(line);
    const std::string shown = line.Prefix(kListLineBytes);
    m_listLog->AddString(std::string_view(shown.data(), strnlen(shown.data(), shown.size())));
    if (m_listLog->GetCount() > kListLines) m_listLog->DeleteString(0);
    m_listLog->SetCurSel(m_listLog->GetCount() - 1);
}

void CRelayDlg::ShowError(const QString& strCaption, const char* pszMessage) {
    const std::string text = pszMessage ? std::string(pszMessage) : SystemErrorText(errno);
    m_seam->ShowErrorBox(this, strCaption, ShownText(text));
}

void CRelayDlg::OnLogSave() {
    const QString path = m_seam->AskSaveLogPath(this);
    if (path.isEmpty()) return;
    // Every line logged before the file was chosen goes into it.
    CatchUp();
    switch (m_history.SaveTo(path.toStdString())) {
    case LogHistory::SaveResult::OpenFailed:
        ShowError(QString::fromUtf8("ファイルオープンエラー"), nullptr);
        return;
    case LogHistory::SaveResult::WriteFailed:
        ShowError(QString::fromUtf8("ファイル書き込みエラー"), nullptr);
        break;
    case LogHistory::SaveResult::Ok:
        break;
    }
}

void CRelayDlg::OnLogClear() {
    // Every line logged before the click goes, also those still on their way.
    m_host.Call([](RelayRun& run) { run.Core().ClearHistory(); });
    m_bridge->Deliver();
    m_listLog->ResetContent();
    m_history.Clear();
}

void CRelayDlg::OnBtnConnect() {
    const RelaySettings settings = SettingsFromControls();
    m_host.Post([settings](RelayRun& run) {
        Relay& relay = run.Core();
        // A second press that came before the first one's state finds the relay connecting or up.
        if (relay.Up() || relay.Connecting()) return;
        relay.Apply(settings);
        relay.Connect();
    });
}

void CRelayDlg::OnBtnDisconnect() {
    // The close lines name the port and the TCP port as the controls hold them.
    const RelaySettings settings = SettingsFromControls();
    m_host.Post([settings](RelayRun& run) {
        run.Core().Apply(settings);
        run.Core().Disconnect();
    });
}

void CRelayDlg::OnServer() {
    m_template->Edit(IDC_IPADDR)->clear();
    RefreshControls();
}

void CRelayDlg::OnClient() {
    std::string saved = m_strSavedIp;
    ExchangeText(false, m_template->Edit(IDC_IPADDR), saved);
    RefreshControls();
}

void CRelayDlg::OnDtr() {
    const bool dtr = m_template->Button(IDC_DTR)->isChecked();
    const bool rts = m_template->Button(IDC_RTS)->isChecked();
    m_host.Post([dtr, rts](RelayRun& run) { run.Core().SetLines(dtr, rts); });
}

void CRelayDlg::OnRts() { OnDtr(); }

void CRelayDlg::OnRelayStep(RelayStep step, const RelayView& state) {
    m_state = state;
    switch (step) {
    case RelayStep::ConnectWaitBegan:
        ShowConnectWait(true);
        return;
    case RelayStep::ConnectWaitEnded:
        ShowConnectWait(false);
        // A close request gave the connect up: the question comes now, out
        // of the hand-over of the relay's reports.
        if (m_askAfterWait) QTimer::singleShot(0, this, [this] {
            m_askAfterWait = false;
            OnCancel();
        });
        return;
    default:
        m_lockFreed |= GroupsSetBy(step);
        RefreshControls();
    }
}

void CRelayDlg::OnRelayState(const RelayView& state) {
    m_state = state;
    // The relay tells its state once the connect's lines are out: the connect
    // at start has ended when no client connect waits any more.
    if (m_lockAfterConnect && !m_waiting) {
        m_lockAfterConnect = false;
        ApplySettingsLock();
    }
}

bool CRelayDlg::StateEnabled(int id) const {
    switch (id) {
    case IDC_CONNECT:
        return !m_state.up;
    case IDC_DISCONNECT:
        return m_state.up;
    case IDC_SERVER:
    case IDC_CLIENT:
    case IDC_TCPPORT:
        return !m_state.networkUp;
    case IDC_IPADDR:
        return !m_state.networkUp && !IsServerSelected();
    default:
        return !OneOf(id, kSerialControls) || !m_state.serialOpen;
    }
}

void CRelayDlg::RefreshControls() {
    for (QWidget* child : m_template->Children()) {
        const int id = child->property("dlgId").toInt();
        bool enabled = StateEnabled(id);
        if (m_locked && !LockKeeps(id) && !(GroupOf(id) & m_lockFreed)) enabled = false;
        if (m_waiting && id != IDC_LOGLIST) enabled = false;
        if (child->isEnabled() != enabled) child->setEnabled(enabled);
    }
}

void CRelayDlg::ApplySettingsLock() {
    m_locked = true;
    m_lockFreed = 0;
    RefreshControls();
}

void CRelayDlg::ShowConnectWait(bool waiting) {
    if (waiting == m_waiting) return;
    m_waiting = waiting;
    if (waiting) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
    RefreshControls();
}

void CRelayDlg::PostMessage(unsigned msg, std::uintptr_t, std::intptr_t lParam) {
    QCoreApplication::postEvent(this, new TrayMessage(msg, lParam));
}

void CRelayDlg::customEvent(QEvent* event) {
    auto* message = dynamic_cast<TrayMessage*>(event);
    if (!message || static_cast<unsigned>(event->type()) != WM_TRAY_NOTIFY) return QDialog::customEvent(event);
    OnTrayNotify(message->lParam);
}

void CRelayDlg::accept() {
    // Enter and every other OK command leave the window open.
}

void CRelayDlg::reject() { OnCancel(); }

void CRelayDlg::setVisible(bool visible) {
    if (visible && m_bStartIconic && !m_bShown) {
        // Starting hidden: only the tray icon brings the window up. Without a
        // tray it would never come back, so it starts minimized instead.
        if (m_seam->TrayAvailable()) {
            WatchTrayWhileHidden();
            return;
        }
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    QDialog::setVisible(visible);
}

void CRelayDlg::HideInTray() {
    // Minimized on the way: the window manager then hands the activation on,
    // as for every minimized window. A window withdrawn while active stays
    // the active one to it (openbox), also once it comes back minimized, and
    // a taskbar then minimizes it again at every click on its button.
    // The window is hidden once the manager has minimized it (a busy one
    // takes a while), or after a moment at most.
    if (!isVisible()) return WatchTrayWhileHidden();
    showMinimized();
    auto* settle = new QTimer(this);
    settle->setInterval(static_cast<int>(kMinimizeCheck.count()));
    auto waited = std::make_shared<std::chrono::milliseconds>(0);
    connect(settle, &QTimer::timeout, this, [this, settle, waited] {
        *waited += kMinimizeCheck;
        const bool minimized = windowHandle() && windowHandle()->windowStates().testFlag(Qt::WindowMinimized) &&
                               isMinimized();
        if (!minimized && *waited < kMinimizeWait) return;
        settle->deleteLater();
        settle->stop();
        hide();
        WatchTrayWhileHidden();
    });
    settle->start();
}

void CRelayDlg::WatchTrayWhileHidden() {
    if (!m_trayWatch) {
        m_trayWatch = new QTimer(this);
        m_trayWatch->setInterval(static_cast<int>(kTrayWatchInterval.count()));
        connect(m_trayWatch, &QTimer::timeout, this, [this] {
            if (isVisible()) return m_trayWatch->stop();
            if (m_seam->TrayAvailable()) return;
            // The panel with the tray went away: the window comes back
            // minimized, as at a start without a tray.
            m_trayWatch->stop();
            m_bStartIconic = false;
            showMinimized();
        });
    }
    m_trayWatch->start();
}

void CRelayDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (!m_listLog) return;
    // The list keeps the margins the template gives it on the right and below.
    const QRect client = m_template->DluToPixels(QRect(0, 0, 265, 261));
    const QRect list = m_template->DluToPixels(QRect(3, 138, 258, 120));
    m_listLog->resize(std::max(event->size().width() - (client.width() - list.width()), 0),
                      std::max(event->size().height() - (client.height() - list.height()), 0));
}

void CRelayDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addSeparator();
    menu.addAction(QString::fromUtf8(kAboutItemText), this, [this] { ShowAbout(); });
    menu.exec(event->globalPos());
}

void CRelayDlg::ShowAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CRelayDlg::OnCancel() {
    if (m_bExiting) return;
    if (m_waiting) {
        // The close box and Esc give a client connect up at once (unless it
        // has just ended); the question follows once it has ended.
        m_askAfterWait = true;
        m_host.Post([](RelayRun& run) {
            if (run.Core().Connecting()) run.Core().Disconnect();
        });
        return;
    }
    const QString question = QString::fromUtf8(
        "プログラムを終了しますか。終了する場合は「はい」、"
        "\n非表示にする場合は「いいえ」をクリックしてください。\u3000"
        "\nタスクトレイのアイコンをクリックすると再表示します。\u3000");
    const int answer = m_seam->AskYesNoCancel(this, QString::fromUtf8(kApplicationName), question);
    if (answer == IDNO) {
        if (m_seam->TrayAvailable()) {
            HideInTray();
        } else {
            showMinimized();  // no tray to come back from
        }
        return;
    }
    if (answer == IDCANCEL) return;
    ExitProgram(true);
}

void CRelayDlg::ExitProgram(bool personAnswered) {
    if (m_bExiting) return;
    m_bExiting = true;
    const RelaySettings settings = SettingsFromControls();
    const bool save = !m_bStartupFailed;
    // The close lines name the port and the TCP port as the controls hold them.
    const RelayStopOutcome outcome = m_host.Call([settings, save](RelayRun& run) {
        run.Core().Apply(settings);
        if (save) return run.Stop(settings);
        // The loaded settings were never shown: nothing is saved over them.
        run.Core().Disconnect();
        return RelayStopOutcome{};
    });
    // The close lines are in the list before the window goes.
    m_bridge->Deliver();
    if (!outcome.saveLine.empty()) SayOnStandardError(outcome.saveLine);
    m_tray->hide();
    // The person who answered はい is told in a box; a stop signal or the
    // session's end has no one to click it away.
    if (outcome.exitCode == kExitSaveFailed && personAnswered)
        m_seam->ShowErrorBox(this, QString::fromUtf8("設定保存エラー"), ShownText(SystemErrorText(outcome.saveError)));
    QDialog::done(QDialog::Rejected);
    std::this_thread::sleep_for(kExitPause);
    if (m_onExit) m_onExit(outcome.exitCode);
}
