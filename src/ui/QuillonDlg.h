#pragma once
// The relay's main window: a view of one Relay. It shows the settings in its
// controls and hands them to the relay when the person connects, pushes the
// output lines and the display toggles to it as they are clicked, shows every
// line it logs in the list, blinks the tray icon with its traffic, and asks
// the exit question.
#include "log/LogLine.h"
#include "platform/MessageWindow.h"
#include "relay/Relay.h"
#include "settings/RelaySettings.h"
#include "ui/DialogSeam.h"

#include <QDialog>
#include <QIcon>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CMyListBox;
class DialogTemplate;
class QLineEdit;
class QTimer;
class WindowPlacement;

// What the window needs to know of its instance.
struct RelayContext {
    std::string instance;  // the instance string, as given
    std::string iniPath;   // the settings file
    std::string logDir;    // the log folder
    bool skipAutoConnect = false;  // a snapshot of the window: never connect
    // Bound of a client connect, host lookup included (tests shorten it; at least a second).
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    // Settings given on the command line, over those of the file (may be null).
    std::function<void(RelaySettings&)> overrides;
    // Makes room for the settings file before it is saved (may be null).
    std::function<void()> beforeSave;
};

class CRelayDlg : public QDialog, public MessageWindow {
    Q_OBJECT
public:
    CRelayDlg(RelayContext context, DialogSeam* seam, QWidget* parent = nullptr);
    ~CRelayDlg() override;

    // Runs the window's initialisation (once, before it is first shown).
    bool OnInitDialog();
    // Keeps the window hidden while it starts hidden in the tray.
    void setVisible(bool visible) override;

    // The relay this window shows.
    Relay& Core() { return *m_relay; }

    // Posts a message of the window's own (the tray icon's) to its thread.
    void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override;

    // Called with the exit code once the はい answer has closed everything.
    std::function<void(int)> m_onExit;

    // Trace log buttons and the error box.
    void OnLogSave();
    void OnLogClear();
    void ShowError(const QString& strCaption, const char* pszMessage);

    // Connection life cycle: the buttons and the mode radios.
    void OnBtnConnect();
    void OnBtnDisconnect();
    void OnServer();
    void OnClient();
    // The output line check boxes.
    void OnDtr();
    void OnRts();

    // Tray icon.
    void BlinkTrayIcon();

    // The exit question and its answers.
    void OnCancel();
    // The はい answer: saves the settings, disconnects and ends with status 0,
    // or 1 when the settings could not be saved (said on standard error, and in
    // a box when `personAnswered`). Stop signals and the session's end call it
    // too, without asking.
    void ExitProgram(bool personAnswered = false);

    // The settings as the controls hold them (POS as the window stands).
    RelaySettings SettingsFromControls();

    CMyListBox* m_listLog = nullptr;
    char m_szTitle[256] = {};
    char m_szTip[64] = {};  // the tray tip: the title cut to 63 bytes
    int m_nBlink = 0;
    int m_bShown = 0;
    std::string m_strSavedIp;  // the client address read at start; the client radio puts it back

    DialogTemplate& Template() { return *m_template; }
    // The tray icon.
    QSystemTrayIcon* Tray() { return m_tray.get(); }
    bool StartupFailed() const { return m_bStartupFailed; }

protected:
    void customEvent(QEvent* event) override;
    void accept() override;
    void reject() override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnTrayNotify(std::intptr_t lParam);
    void WireControls();
    void WireRelay();
    void SetupTrayIcon();
    void PlaceWindow(int x, int y, int width, int height);
    void ShowAbout();
    // Shows a logged line in the list (its first 256 bytes; the newest 200).
    void ShowLogLine(const LogLine& line);
    // Shows `s` in the controls.
    void ShowSettings(const RelaySettings& s);
    void ShowModemLines(std::uint32_t bits);
    bool IsServerSelected() const;
    void ExchangeText(bool save, QLineEdit* edit, std::string& value);

    // Which controls are enabled: from the relay's state, the settings lock
    // (until the relay's own steps set a control again) and a connect wait.
    void RefreshControls();
    bool StateEnabled(int id) const;
    void OnRelayStep(RelayStep step);
    void ApplySettingsLock();
    // While a client connect waits: a busy cursor and every control disabled.
    void ShowConnectWait(bool waiting);
    // The いいえ answer with a tray: the window goes, the tray icon brings it back.
    void HideInTray();
    // Brings a window hidden in the tray back, minimized, once the tray is gone.
    void WatchTrayWhileHidden();

    RelayContext m_context;
    DialogSeam* m_seam;
    std::unique_ptr<DialogTemplate> m_template;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    // The window's outer rectangle as the settings keep it (a child object).
    WindowPlacement* m_placement = nullptr;
    std::unique_ptr<Relay> m_relay;
    QIcon m_hTrayIcon[2];
    // The settings as loaded (and shown): what the controls do not hold is saved from here.
    RelaySettings m_loaded;
    bool m_bStartupFailed = false;
    bool m_bExiting = false;
    bool m_bStartIconic = false;
    bool m_bLockSettings = false;
    // The lock holds every control but the log's; a step of the relay that
    // sets a group of controls frees that group from it.
    bool m_locked = false;
    unsigned m_lockFreed = 0;
    bool m_waiting = false;  // a client connect waits
    QTimer* m_trayWatch = nullptr;
    // Per edit: the text last shown and the bytes it came from, so that a value
    // the user did not touch is saved back byte for byte.
    std::map<QLineEdit*, std::pair<QString, std::string>> m_shownText;
};
