#pragma once
// The relay's main window: a view of one relay that it is handed, which runs
// on a thread of its own. It shows the settings in its controls and hands them
// to the relay when the person connects, sends the output lines and the
// display toggles to it as they are clicked, shows every line it logs in the
// list, blinks the tray icon with its traffic, and asks the exit question.
//
// Commands go to the relay's thread without waiting; what the relay tells
// comes back through a RelayBridge, in its order. The window waits for the
// relay only for a short answer (the stop's outcome), never the other way
// round: a busy list, a box or a dragged window never holds up relayed bytes.
#include "log/LogHistory.h"
#include "log/LogLine.h"
#include "relay/Relay.h"
#include "settings/RelaySettings.h"
#include "ui/DialogSeam.h"
#include "ui/RelayBridge.h"

#include <QDialog>
#include <QIcon>
#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CMyListBox;
class DialogTemplate;
class QLineEdit;
class QTimer;
class RelayHost;
class WindowPlacement;

// What the window needs to know of its instance.
struct RelayContext {
    std::string instance;          // the instance string, as given
    bool skipAutoConnect = false;  // a snapshot of the window: never connect
};

class CRelayDlg : public QDialog {
    Q_OBJECT
public:
    // A window for the relay of `relay`, which outlives it; it starts the
    // relay's life in OnInitDialog.
    CRelayDlg(RelayContext context, RelayHost& relay, DialogSeam* seam, QWidget* parent = nullptr);
    ~CRelayDlg() override;

    // Runs the window's initialisation (once, before it is first shown).
    bool OnInitDialog();
    // Keeps the window hidden while it starts hidden in the tray.
    void setVisible(bool visible) override;

    // The relay this window shows.
    RelayHost& Host() { return m_host; }
    // The relay's state as the window last heard it.
    const RelayView& State() const { return m_state; }
    // The lines the list shows, whole: what "LOG保存" writes.
    const LogHistory& History() const { return m_history; }
    // A client connect is under way: every control is disabled, the cursor busy.
    bool ConnectWaiting() const { return m_waiting; }
    // Lines the list has shown since the window was made (a window that
    // falls behind skips those its list would push out unseen).
    std::uint64_t LinesShown() const { return m_linesShown; }
    // Waits until the relay has carried out every command sent so far, and
    // shows what it told meanwhile.
    void CatchUp();

    // Posts a message of the window's own (the tray icon's) to its thread.
    void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);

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

    // Tray icon: one step of its picture for each of `blocks` blocks of traffic.
    void BlinkTrayIcon(int blocks = 1);

    // The exit question and its answers.
    void OnCancel();
    // The はい answer: the relay saves the settings and disconnects, and the
    // window ends with status 0, or 1 when the settings could not be saved
    // (said on standard error, and in a box when `personAnswered`). Stop
    // signals and the session's end call it too, without asking, also while
    // a client connect waits (the stop gives it up).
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
    void OnRelayStep(RelayStep step, const RelayView& state);
    void OnRelayState(const RelayView& state);
    void ApplySettingsLock();
    // While a client connect waits: a busy cursor and every control disabled.
    void ShowConnectWait(bool waiting);
    // The いいえ answer with a tray: the window goes, the tray icon brings it back.
    void HideInTray();
    // Brings a window hidden in the tray back, minimized, once the tray is gone.
    void WatchTrayWhileHidden();

    RelayContext m_context;
    RelayHost& m_host;
    DialogSeam* m_seam;
    std::unique_ptr<DialogTemplate> m_template;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    // The window's outer rectangle as the settings keep it (a child object).
    WindowPlacement* m_placement = nullptr;
    // What the relay tells, on the window's thread; goes first of all.
    std::unique_ptr<RelayBridge> m_bridge;
    RelayView m_state;               // the relay's state as last told
    LogHistory m_history;            // the lines the list shows, whole
    std::uint64_t m_linesShown = 0;  // lines shown since the start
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
    bool m_waiting = false;           // a client connect waits
    bool m_askAfterWait = false;      // a close request gave the connect up: the question follows its end
    bool m_lockAfterConnect = false;  // the lock holds again once the connect at start has ended
    QTimer* m_trayWatch = nullptr;
    // Per edit: the text last shown and the bytes it came from, so that a value
    // the user did not touch is saved back byte for byte.
    std::map<QLineEdit*, std::pair<QString, std::string>> m_shownText;
};
