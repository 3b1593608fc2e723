#pragma once
// A real X desktop for the tests of this folder. Each test program starts its
// own Xvfb on a display number the server picks itself (desktop_main.cpp, before
// the QApplication, which runs on the xcb platform of that display), and each
// test adds what it needs on top: a window manager (openbox), a panel with a
// tray (tint2), the relay program as a child, or windows of its own process.
// Everything a test starts is stopped when the test ends.
#include "support/Process.h"
#include "support/TempDir.h"
#include "XProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QThread>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Longest wait of the desktop helpers for the X server, the window manager or
// the tray to come up; generous, since tests run on a loaded machine.
inline constexpr int kDesktopStartMs = 15000;

// Longest wait for a relay under test to end once asked to (signal or はい).
inline constexpr int kExitMs = 20000;

// The caption of the relay's exit question: the application's name.
inline constexpr char kExitQuestionTitle[] = "quillon";

// A helper program that runs in the background (the X server, the window
// manager, the panel) in its own process group, with its output in a log file.
class BackgroundProcess {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    // Starts `args[0]`, looked up in PATH, with `env` added to the environment.
    // `passFd`, when not -1, is handed to the program as its descriptor 3.
    BackgroundProcess(const std::vector<std::string>& args, const Env& env, const std::string& logPath,
                      int passFd = -1);
    ~BackgroundProcess() { Stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // False once the program has ended (it is then reaped).
    bool Running();
    // Ends the program and everything it started: SIGTERM to its process
    // group, SIGKILL when it is still there after `ms`; always reaps it.
    void Stop(int ms = 3000);
    // What the program printed so far.
    std::string Log() const;

private:
    pid_t m_pid = -1;
    std::string m_logPath;
};

// Xvfb on a free display: it chooses the number itself (-displayfd), so that
// parallel tests and other X servers on the machine never collide.
class VirtualScreen {
public:
    // Starts the server and waits until it takes connections; false with the
    // reason in `why` when it cannot start.
    bool Start(std::string& why);
    void Stop();
    // ":N", or empty before Start.
    const std::string& Display() const { return m_display; }

private:
    TempDir m_logDir;
    std::unique_ptr<BackgroundProcess> m_server;
    std::string m_display;
};

// The display of this test program's X server (DISPLAY after the start);
// set once by the test program's main.
const std::string& TestDisplay();
void SetTestDisplay(const std::string& display);

// Fixture of a test on the real desktop: the test program's X server, plus
// what the test starts through it.
class DesktopTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts openbox and waits until it manages windows (fails the test when
    // it does not come up).
    void StartWindowManager();
    // Starts tint2 (a panel whose only item is a tray) and waits until the
    // tray takes icons. Start the window manager first.
    void StartTray();
    // Starts a second tint2 along the top of the screen whose only item is a
    // taskbar, a button per window (the first one at FirstTaskButton). A left
    // click on a button activates its window, or minimizes it when it is the
    // one the window manager names active.
    void StartTaskbar();
    // Whether the taskbar shows its first button.
    bool TaskbarShowsATask();
    // The middle of the taskbar's first button, in root coordinates.
    static QPoint FirstTaskButton();
    // Ends the window manager; the windows it framed go back to the root.
    void StopWindowManager();
    // Ends the panel with the tray, as a person who closes it (or a panel
    // that crashes): the icons in it lose their place.
    void StopTray();

    // The X server as a client of its own sees it.
    XProbe& X();

    // Runs this process's Qt events until `done` holds or `ms` have passed;
    // `done` is called once per round.
    template <class Pred>
    bool PumpUntil(Pred done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            if (done()) return true;
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
    }
    // Lets `ms` pass while this process's Qt events run.
    void Pump(int ms) {
        PumpUntil([] { return false; }, ms);
    }

    // The first viewable window whose title holds `title`, other than
    // `except` (the main window, whose title a box may share), waiting up to `ms`.
    std::optional<XWindow> WaitForWindow(const std::string& title, int ms = 10000, XWindow except = 0);
    // Waits until the window manager has framed `window` (its parent is a frame,
    // not the root) and the window is viewable.
    bool WaitUntilFramed(XWindow window, int ms = 10000);
    // Waits until no viewable window's title holds `title` any more.
    bool WaitUntilGone(const std::string& title, int ms = 10000);

    // Waits for a box whose title holds `title`, presses `key` (an X keysym
    // name) once the box has the keyboard focus, and waits until the box is
    // gone; true when it went. `except` is a window of the same title that is
    // not the box.
    bool AnswerBox(const std::string& title, const char* key, int ms = 10000, XWindow except = 0);
    // The relay's exit question on the screen, waiting up to `ms`: the window
    // captioned kExitQuestionTitle and nothing more (the relay's tray icon
    // bears the application's name too, as part of its title).
    std::optional<XWindow> WaitForExitQuestion(int ms = 10000);
    // Answers the exit question with `key`, as AnswerBox does.
    bool AnswerExitQuestion(const char* key, int ms = 10000);

    // Arms a watch for the next modal box of this process (a QMessageBox, a
    // QFileDialog) and returns at once: once the box shows, `act` gets it
    // and is expected to close it. A box still open `ms` later is closed, so
    // that a test never hangs in a box's event loop. Arm it before the call
    // that opens the box, which runs until the box is closed.
    void OnNextModal(std::function<void(QWidget* box)> act, int ms = 10000);

    // Clicks `button` on the tray's icon (the only one there) as a person
    // does, until `acted` holds or `ms` have passed; true when it held. At
    // start Qt may dock its icon into tint2 twice (tint2 drops the first
    // window, at times with an X error in its log, and Qt docks a new one): a
    // click that went to the window on its way out is made again on the new
    // one. A click on an icon that stayed in place is never repeated.
    bool ClickTrayIcon(int button, const std::function<bool()>& acted, int ms = 10000);

    // The relay program in `cwd` with `args`, on this desktop.
    std::unique_ptr<ChildProcess> StartQuillon(const std::vector<std::string>& args, const std::string& cwd);
    // A picture of `window` as the X server holds it (its own pixels, no frame).
    QImage Picture(XWindow window);

    // Logs, configuration and home folder of the helper programs.
    TempDir m_desktopDir;

private:
    BackgroundProcess::Env HelperEnv() const;
    // Presses `key` once `box` has the keyboard focus and waits until the box
    // is gone, all within `ms` of `t`'s start.
    bool PressInBox(XWindow box, const char* key, const QElapsedTimer& t, int ms);
    std::vector<QPointer<QTimer>> m_modalTimers;
    std::unique_ptr<XProbe> m_x;
    std::unique_ptr<BackgroundProcess> m_wm;
    std::unique_ptr<BackgroundProcess> m_tray;
    std::unique_ptr<BackgroundProcess> m_taskbar;
};

// A unique instance string, so that no two tests (nor a relay running on this
// machine) share an instance marker.
std::string UniqueInstance(const char* tag);
