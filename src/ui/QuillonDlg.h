#pragma once
// The relay's main window: the settings in its controls, the serial channel,
// the listening socket and the connection table, the trace log and the tray
// icon. Every event of the relay is handled here, on the window's thread.
#include "log/DailyLog.h"
#include "log/LogHistory.h"
#include "net/LinkSocket.h"
#include "platform/MessageWindow.h"
#include "serial/CommBacklogGate.h"
#include "serial/CommPort.h"
#include "ui/DialogSeam.h"

#include <QDialog>
#include <QIcon>
#include <QSystemTrayIcon>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CListenSocket;
class CLinkSocket;
class CMyListBox;
class DialogTemplate;
class QLineEdit;
class WindowPlacement;
class StdoutLog;

inline constexpr int MAX_LINKS = 100;

// What the window needs to know of its instance.
struct RelayContext {
    std::string instance;  // the instance string, as given
    std::string iniPath;   // the settings file
    std::string logDir;    // the log folder
    bool headless = false;          // no display: hidden, log lines on standard output
    bool skipAutoConnect = false;   // a snapshot of the window: never connect
    // Bound of a client connect, host lookup included (tests shorten it; at least a second).
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    // Readable once a stop was asked for (-1: none): a client connect without
    // a window gives up then instead of sitting out its bound.
    int stopFd = -1;
};

class CRelayDlg : public QDialog, public MessageWindow {
    Q_OBJECT
public:
    CRelayDlg(RelayContext context, DialogSeam* seam, QWidget* parent = nullptr);
    ~CRelayDlg() override;

    // Runs the window's initialisation (once, before it is first shown).
    bool OnInitDialog();
    // Keeps the window hidden while it starts hidden or runs without a display.
    void setVisible(bool visible) override;
    // Moves the settings between the controls and the fields: TRUE copies the
    // controls into the fields, FALSE shows the fields in the controls.
    bool UpdateData(bool bSaveAndValidate = true);

    void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override;

    // Called with the exit code once the はい answer has closed everything.
    std::function<void(int)> m_onExit;

    // Trace log.
    void AddLog(const char* pszLine, int nLen);
    void AddLog(const std::string& line) { AddLog(line.c_str(), static_cast<int>(line.size())); }
    // A line whose data is rendered where it is shown, stored or written.
    void AddLog(LogLine line);
    void ShowError(const QString& strCaption, const char* pszMessage);
    std::string LastErrorText();
    void OnLogSave();
    void OnLogClear();

    // Connection life cycle.
    void OnBtnConnect();
    void OnBtnDisconnect();
    void OnServer();
    void OnClient();

    // Serial channel.
    bool OpenComm();
    void CloseComm();
    // `logged`, when given, is the block as its lines already keep it, so
    // that all lines of a block share one copy of its bytes.
    void SendToComm(const char* data, int len, std::shared_ptr<const LogData> logged = nullptr);
    void OnDtr();
    void OnRts();

    // Network.
    bool OpenNet();
    void CloseNet();
    void SendToNet(const unsigned char* data, int len, std::shared_ptr<const LogData> logged = nullptr);
    std::string PeerPortText(CLinkSocket* socket);

    // Tray icon.
    void BlinkTrayIcon();

    // Up: the serial port is open (or being reopened) and the network side
    // listens or is connected.
    bool RelayUp() const;
    // Connections in the table.
    int LinkCount() const;

    // The exit question and its answers.
    void OnCancel();
    // The はい answer: saves the settings, disconnects and ends with status 0,
    // or 1 when the settings could not be saved (said on standard error, and in
    // a box when `personAnswered` and there is a window). Stop signals and the
    // session's end call it too, without asking.
    void ExitProgram(bool personAnswered = false);

    // Fields bound to the controls (code page 932 bytes for texts).
    CMyListBox* m_listLog = nullptr;
    std::string m_strByteSize;
    int m_nParity = -1;
    int m_nStopBit = -1;
    int m_nXonXoff = -1;
    std::string m_strIpAddr;
    std::string m_strParityChar;
    std::string m_strPortName;
    std::string m_strTcpPort;
    int m_bStartIconic = 0;
    int m_bCts = 0;
    int m_bDsr = 0;
    int m_bDtr = 0;
    int m_bRing = 0;
    int m_bRlsd = 0;
    int m_bRts = 0;
    std::string m_strBaudRate;
    int m_bHexDisp = 0;
    int m_bAutoConnect = 0;
    int m_bAutoLogSave = 0;

    char m_szTitle[256] = {};
    char m_szTip[64] = {};  // the tray tip: the title cut to 63 bytes
    int m_nBlink = 0;
    int m_bShown = 0;
    CommPort m_port;
    // Holds network reads back while the port has too much output waiting.
    CommBacklogGate m_backlogGate{this};
    std::string m_strSavedIp;
    std::unique_ptr<CListenSocket> m_pListenSocket;
    std::array<std::unique_ptr<CLinkSocket>, MAX_LINKS> m_pLinks;
    int m_bLockSettings = 0;
    LogHistory m_history;
    DailyLog m_dailyLog;  // the daily log file ("自動的にLOG保存")
    // Optional settings keys, kept as read so that they are written back only
    // where the file has them.
    std::optional<std::string> m_strBind;    // TCPIP BIND
    std::optional<std::string> m_strLogMax;  // DATA LOGMAX

    DialogTemplate& Template() { return *m_template; }
    // The tray icon; none without a display.
    QSystemTrayIcon* Tray() { return m_tray.get(); }
    bool StartupFailed() const { return m_bStartupFailed; }

signals:
    // The relay went up or down, or a connection came or went; emitted once
    // the handler that changed it has finished its lines.
    void relayStateChanged();

protected:
    void customEvent(QEvent* event) override;
    void accept() override;
    void reject() override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Handlers of the private messages.
    long OnSockAccept(std::uintptr_t wParam, std::intptr_t lParam);
    long OnSockReceive(std::uintptr_t wParam, std::intptr_t lParam);
    long OnSockClose(std::uintptr_t wParam, std::intptr_t lParam);
    long OnCommData(std::uintptr_t wParam, std::intptr_t lParam);
    long OnTrayNotify(std::uintptr_t wParam, std::intptr_t lParam);

    void WireControls();
    void SetupTrayIcon();
    void PlaceWindow(int x, int y, int width, int height);
    void ApplySettingsLock();
    void ConnectSequence();
    void ShowAbout();
    // Points the daily file at the log folder and, without a display, starts
    // the copy of the log on standard output; called once, by the constructor.
    void StartLogSinks();
    // Adds a line to the list and the history, and copies it to standard output.
    void ShowLogLine(const LogLine& line, std::time_t now);
    // Appends a line to the daily file when that is on; returns the file's error lines.
    std::vector<std::string> WriteDailyLog(const LogLine& line, std::time_t now);
    void EnableItem(int id, bool enable);
    bool IsServerSelected() const;
    void ReadModemStatus();
    int FindLink(std::uintptr_t id) const;
    int TcpPortNumber() const;
    bool ConnectClient(CLinkSocket& link, int port);

    void ExchangeText(bool save, QLineEdit* edit, std::string& value);

    RelayContext m_context;
    DialogSeam* m_seam;
    std::unique_ptr<DialogTemplate> m_template;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    // The window's outer rectangle as the settings keep it (a child object).
    WindowPlacement* m_placement = nullptr;
    std::unique_ptr<StdoutLog> m_stdoutLog;  // the copy of the log on standard output, headless only
    QIcon m_hTrayIcon[2];
    // Work area of the network side, made once: the bytes of one read.
    std::unique_ptr<char[]> m_receiveArea;
    bool m_bStartupFailed = false;
    bool m_bExiting = false;
    // Per edit: the text last shown and the bytes it came from, so that a value
    // the user did not touch is saved back byte for byte.
    std::map<QLineEdit*, std::pair<QString, std::string>> m_shownText;
};
