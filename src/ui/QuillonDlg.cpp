#include "ui/QuillonDlg.h"

#include "platform/Messages.h"
#include "log/RenderBytes.h"
#include "log/StdoutLog.h"
#include "log/Texts.h"
#include "net/LinkSocket.h"
#include "platform/Codepage.h"
#include "platform/SystemError.h"
#include "settings/RelaySettings.h"
#include "ui/AboutDlg.h"
#include "ui/DialogTemplate.h"
#include "ui/MyListBox.h"
#include "ui/Pictures.h"
#include "ui/Resource.h"
#include "ui/StartConnect.h"
#include "ui/WindowPlacement.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QResizeEvent>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kExitPause{500};
constexpr std::intptr_t kMouseLeftDown = 0x201;  // the tray's left-button press
constexpr std::intptr_t kMouseOther = 0x200;

// One private message on its way to the window's thread.
class RelayMessage : public QEvent {
public:
    RelayMessage(unsigned msg, std::uintptr_t w, std::intptr_t l)
        : QEvent(static_cast<QEvent::Type>(msg)), wParam(w), lParam(l) {}
    // A copy for a wait that holds the message back (WindowWait).
    RelayMessage* clone() const override { return new RelayMessage(static_cast<unsigned>(type()), wParam, lParam); }
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

QString Display(const std::string& cp932) { return QString::fromStdString(Cp932ToUtf8(cp932)); }

// Exit codes of the はい path: everything done, or the settings could not be saved.
constexpr int kExitOk = 0;
constexpr int kExitSaveFailed = 1;

// Says on standard error that the settings of this run are lost.
void ReportSaveFailure(const std::string& iniPath, int err) {
    std::fprintf(stderr, "quillon: cannot save the settings to %s: %s\n", iniPath.c_str(),
                 Cp932ToUtf8(SystemErrorText(err)).c_str());
    std::fflush(stderr);
}

}  // namespace

CRelayDlg::CRelayDlg(RelayContext context, DialogSeam* seam, QWidget* parent)
    : QDialog(parent), m_context(std::move(context)), m_seam(seam) {
    m_receiveArea.reset(new char[kCommBlock]);
    m_template = std::make_unique<DialogTemplate>(this);
    m_listLog = m_template->List();
    m_placement = new WindowPlacement(this);
    setWindowTitle(QStringLiteral("Quillon"));
    WireControls();
    StartLogSinks();
}

CRelayDlg::~CRelayDlg() {
    // The reader threads post to this window: they end before it goes.
    CommShutdown(&m_port);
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
    // Without a display there is no notification area to put an icon in.
    if (m_context.headless) return;
    m_tray = std::make_unique<QSystemTrayIcon>();
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        PostMessage(WM_TRAY_NOTIFY, 1, reason == QSystemTrayIcon::Trigger ? kMouseLeftDown : kMouseOther);
    });
}

bool CRelayDlg::OnInitDialog() {
    UpdateData(false);
    setWindowIcon(AppIcon());
    std::snprintf(m_szTitle, sizeof m_szTitle, kFmtTitle, Utf8ToCp932(m_context.instance).c_str());
    setWindowTitle(Display(m_szTitle));
    SetupTrayIcon();
    m_listLog->setFont(LogListFont());
    EnableItem(IDC_CONNECT, true);
    EnableItem(IDC_DISCONNECT, false);

    RelaySettings s = LoadRelaySettings(m_context.iniPath);
    PlaceWindow(s.nXPos, s.nYPos, s.nWidth, s.nHeight);
    m_strPortName = s.strPortName;
    m_strBaudRate = s.strBaudRate;
    m_strByteSize = s.strByteSize;
    m_nParity = s.nParity;
    m_nStopBit = s.nStopBit;
    m_nXonXoff = s.nXonXoff;
    m_strParityChar = s.strParityChar;
    m_bDtr = s.bDtr;
    m_bRts = s.bRts;

    EnableItem(IDC_SERVER, true);
    EnableItem(IDC_CLIENT, true);
    m_strTcpPort = s.strTcpPort;
    m_template->Button(s.bServer ? IDC_SERVER : IDC_CLIENT)->setChecked(true);
    EnableItem(IDC_IPADDR, !s.bServer);
    m_strSavedIp = s.strSavedIp;
    if (!s.bServer) m_strIpAddr = s.strSavedIp;
    m_bAutoConnect = s.bAutoConnect;
    m_bStartIconic = s.bStartIconic;
    m_bAutoLogSave = s.bAutoLogSave;
    m_bHexDisp = s.bHexDisp;
    m_strBind = s.strBind;
    m_strLogMax = s.strLogMax;
    m_dailyLog.SetMaxFileBytes(LogMaxBytes(m_strLogMax));

    CommInit(&m_port, this);
    if (!m_seam->SocketStartup()) {
        // The loaded settings were never shown: the exit must not save the
        // empty controls over them.
        m_bStartupFailed = true;
        ShowError(QString::fromUtf8("ソケット初期化エラー"), nullptr);
        return true;
    }
    UpdateData(false);
    // Without a window nobody can press 接続: the relay connects whatever CONECT says.
    const bool connect = (m_bAutoConnect || m_context.headless) && !m_context.skipAutoConnect;
    if (connect && m_context.headless) ConnectSequence();
    m_bLockSettings = s.bLockSettings;
    if (m_bLockSettings) ApplySettingsLock();
    // With a window the connect waits until the window is up; the lock then
    // holds again in whichever state the connect left the relay.
    if (connect && !m_context.headless) ConnectOnceStarted(this, [this] {
        if (m_bExiting) return;
        OnBtnConnect();
        if (m_bLockSettings) ApplySettingsLock();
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
    if (!m_tray) return;
    m_tray->setIcon(m_hTrayIcon[0]);
    // Shown text never ends in half of a double-byte character.
    m_tray->setToolTip(Display(m_szTip));
    m_tray->show();
}

void CRelayDlg::BlinkTrayIcon() {
    ++m_nBlink;
    if (!m_tray) return;
    m_tray->setIcon(m_hTrayIcon[m_nBlink % 2]);
    m_tray->setToolTip(Display(m_szTip));
}

long CRelayDlg::OnTrayNotify(std::uintptr_t, std::intptr_t lParam) {
    if (lParam != kMouseLeftDown) return 0;
    m_bShown = 1;
    if (m_context.headless) return 0;
    showNormal();
    raise();
    activateWindow();
    return 0;
}

void CRelayDlg::EnableItem(int id, bool enable) {
    if (QWidget* w = m_template->Item(id)) w->setEnabled(enable);
}

bool CRelayDlg::IsServerSelected() const { return m_template->Button(IDC_SERVER)->isChecked(); }

void CRelayDlg::ExchangeText(bool save, QLineEdit* edit, std::string& value) {
    auto& shown = m_shownText[edit];
    if (save) {
        const QString text = edit->text();
        value = text == shown.first ? shown.second : Utf8ToCp932(text.toStdString());
        return;
    }
    // The text already shown is not set again: the data path exchanges the
    // fields for every block.
    if (shown.second == value && !shown.first.isNull() && edit->text() == shown.first) return;
    shown = {Display(value), value};
    edit->setText(shown.first);
}

bool CRelayDlg::UpdateData(bool save) {
    DialogTemplate& t = *m_template;
    // Byte size: a combo box with an edit field.
    QComboBox* byteSize = t.Combo(IDC_BYTESIZE);
    if (save) {
        m_strByteSize = Utf8ToCp932(byteSize->currentText().toStdString());
    } else {
        const QString text = Display(m_strByteSize);
        int found = -1;
        for (int i = 0; i < byteSize->count() && found < 0; ++i)
            if (byteSize->itemText(i).startsWith(text, Qt::CaseInsensitive)) found = i;
        const bool shown = found >= 0 && found == byteSize->currentIndex() && byteSize->currentText() == byteSize->itemText(found);
        if (found >= 0 && !shown) byteSize->setCurrentIndex(found);
        else if (found < 0 && byteSize->currentText() != text) byteSize->setEditText(text);
    }
    const std::pair<int, int*> lists[] = {{IDC_PARITY, &m_nParity}, {IDC_STOPBIT, &m_nStopBit}, {IDC_XONOFF, &m_nXonXoff}};
    for (auto [id, field] : lists) {
        QComboBox* box = t.Combo(id);
        const int index = *field >= 0 && *field < box->count() ? *field : -1;
        if (save) *field = box->currentIndex();
        else if (box->currentIndex() != index) box->setCurrentIndex(index);
    }
    const std::pair<int, std::string*> texts[] = {
        {IDC_IPADDR, &m_strIpAddr}, {IDC_PARITYCHAR, &m_strParityChar}, {IDC_PORTNAME, &m_strPortName}, {IDC_TCPPORT, &m_strTcpPort}};
    for (auto [id, field] : texts) ExchangeText(save, t.Edit(id), *field);
    const std::pair<int, int*> checks[] = {{IDC_START_ICONIC, &m_bStartIconic}, {IDC_CTS, &m_bCts}, {IDC_DSR, &m_bDsr},
                                           {IDC_DTR, &m_bDtr}, {IDC_RING, &m_bRing}, {IDC_RLSD, &m_bRlsd}, {IDC_RTS, &m_bRts}};
    for (auto [id, field] : checks) {
        if (save) *field = t.Button(id)->isChecked() ? 1 : 0;
        else t.Button(id)->setChecked(*field != 0);
    }
    ExchangeText(save, t.Edit(IDC_BAUDRATE), m_strBaudRate);
    const std::pair<int, int*> moreChecks[] = {{IDC_HEXDISP, &m_bHexDisp}, {IDC_AUTO_CONNECT, &m_bAutoConnect}, {IDC_AUTO_LOGSAVE, &m_bAutoLogSave}};
    for (auto [id, field] : moreChecks) {
        if (save) *field = t.Button(id)->isChecked() ? 1 : 0;
        else t.Button(id)->setChecked(*field != 0);
    }
    return true;
}

void CRelayDlg::PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    QCoreApplication::postEvent(this, new RelayMessage(msg, wParam, lParam));
}

void CRelayDlg::customEvent(QEvent* event) {
    using Handler = long (CRelayDlg::*)(std::uintptr_t, std::intptr_t);
    static constexpr std::pair<unsigned, Handler> kEventTable[] = {
        {WM_SOCK_ACCEPT, &CRelayDlg::OnSockAccept},   {WM_SOCK_RECEIVE, &CRelayDlg::OnSockReceive},
        {WM_SOCK_CLOSE, &CRelayDlg::OnSockClose},     {WM_COMM_DATA, &CRelayDlg::OnCommData},
        {WM_TRAY_NOTIFY, &CRelayDlg::OnTrayNotify},
    };
    auto* message = dynamic_cast<RelayMessage*>(event);
    if (!message) return QDialog::customEvent(event);
    for (const auto& [msg, handler] : kEventTable)
        if (static_cast<unsigned>(event->type()) == msg) (this->*handler)(message->wParam, message->lParam);
}

void CRelayDlg::accept() {
    // Enter and every other OK command leave the window open.
}

void CRelayDlg::reject() { OnCancel(); }

void CRelayDlg::setVisible(bool visible) {
    if (visible && m_context.headless) return;
    if (visible && m_bStartIconic && !m_bShown) {
        // Starting hidden: only the tray icon brings the window up. Without a
        // tray it would never come back, so it starts minimized instead.
        if (m_seam->TrayAvailable()) return;
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    QDialog::setVisible(visible);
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
    UpdateData(true);
    const QString question = QString::fromUtf8(
        "プログラムを終了しますか。終了する場合は「はい」、"
        "\n非表示にする場合は「いいえ」をクリックしてください。\u3000"
        "\nタスクトレイのアイコンをクリックすると再表示します。\u3000");
    const int answer = m_seam->AskYesNoCancel(this, QStringLiteral("quillon"), question);
    if (answer == IDNO) {
        if (m_seam->TrayAvailable()) hide();
        else showMinimized();  // no tray to come back from
        return;
    }
    if (answer == IDCANCEL) return;
    ExitProgram(true);
}

void CRelayDlg::ExitProgram(bool personAnswered) {
    if (m_bExiting) return;
    m_bExiting = true;
    bool saved = true;
    int saveError = 0;
    if (!m_bStartupFailed) {
        UpdateData(true);
        const QRect r = m_placement->OuterRect();
        RelaySettings s;
        s.nXPos = r.left();
        s.nYPos = r.top();
        s.strPortName = m_strPortName;
        s.strBaudRate = m_strBaudRate;
        s.strByteSize = m_strByteSize;
        s.nParity = m_nParity;
        s.nStopBit = m_nStopBit;
        s.nXonXoff = m_nXonXoff;
        s.strParityChar = m_strParityChar;
        s.bDtr = m_bDtr;
        s.bRts = m_bRts;
        s.strTcpPort = m_strTcpPort;
        s.bServer = IsServerSelected();
        s.bAutoConnect = m_bAutoConnect;
        s.bStartIconic = m_bStartIconic;
        s.bAutoLogSave = m_bAutoLogSave;
        s.bHexDisp = m_bHexDisp;
        s.bLockSettings = m_bLockSettings;
        s.strBind = m_strBind;
        s.strLogMax = m_strLogMax;
        saved = SaveRelaySettings(m_context.iniPath, WindowRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}, s,
                                  m_strIpAddr);
        saveError = errno;
    }
    if (!saved) ReportSaveFailure(m_context.iniPath, saveError);
    OnBtnDisconnect();
    if (m_tray) m_tray->hide();
    // The person who answered はい is told in a box; a stop signal or the
    // session's end has no one to click it away.
    if (!saved && personAnswered && !m_context.headless)
        m_seam->ShowErrorBox(this, QString::fromUtf8("設定保存エラー"), Display(SystemErrorText(saveError)));
    QDialog::done(QDialog::Rejected);
    std::this_thread::sleep_for(kExitPause);
    if (m_onExit) m_onExit(saved ? kExitOk : kExitSaveFailed);
}

void CRelayDlg::ApplySettingsLock() {
    QWidget* keep[] = {m_template->Item(IDC_LOGLIST), m_template->Item(IDC_LOG_SAVE), m_template->Item(IDC_LOG_CLEAR)};
    for (QWidget* child : m_template->Children())
        if (std::find(std::begin(keep), std::end(keep), child) == std::end(keep)) child->setEnabled(false);
}

void CRelayDlg::ConnectSequence() {
    if (OpenComm()) {
        if (OpenNet()) {
            EnableItem(IDC_CONNECT, false);
            EnableItem(IDC_DISCONNECT, true);
        } else {
            CloseComm();
        }
    }
    emit relayStateChanged();
}

bool CRelayDlg::RelayUp() const { return m_port.bRun.load() && (m_pListenSocket || m_pLinks[0]); }

int CRelayDlg::LinkCount() const {
    return static_cast<int>(std::count_if(m_pLinks.begin(), m_pLinks.end(), [](const auto& l) { return l != nullptr; }));
}

void CRelayDlg::OnBtnConnect() {
    UpdateData(true);
    ConnectSequence();
    UpdateData(false);
}

void CRelayDlg::OnBtnDisconnect() {
    UpdateData(true);
    CloseNet();
    CloseComm();
    EnableItem(IDC_CONNECT, true);
    EnableItem(IDC_DISCONNECT, false);
    UpdateData(false);
    emit relayStateChanged();
}

void CRelayDlg::OnServer() {
    UpdateData(true);
    EnableItem(IDC_IPADDR, false);
    m_strIpAddr.clear();
    UpdateData(false);
}

void CRelayDlg::OnClient() {
    UpdateData(true);
    EnableItem(IDC_IPADDR, true);
    m_strIpAddr = m_strSavedIp;
    UpdateData(false);
}
