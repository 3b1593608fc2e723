#include "Desktop.h"

#include <QApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Pause between two looks at a helper that is ending.
constexpr std::chrono::milliseconds kReapPoll{10};
// Pause between two looks for a modal box of the test process.
constexpr int kModalPollMs = 10;
// Pause between two looks at the tray while a click on its icon is answered.
constexpr int kTrayPollMs = 20;
// Time for a click on the tray icon to be answered before the test looks
// whether the icon was docked anew (the click then went to the old one).
constexpr int kTrayAnswerMs = 1000;
// How long one look waits for the window manager to take a new window.
constexpr int kManageProbeMs = 300;
// The screen of the test's X server: big enough for the relay's window, its
// boxes and the panel.
constexpr char kScreenGeometry[] = "1280x1024x24";

// A tint2 panel with nothing but a tray, along the bottom of the screen.
constexpr char kTrayPanelConfig[] =
    "panel_items = S\n"
    "panel_position = bottom center horizontal\n"
    "panel_size = 100% 32\n"
    "panel_background_id = 0\n"
    "systray_padding = 2 2 4\n"
    "systray_icon_size = 24\n"
    "systray_sort = ascending\n";

// A tint2 panel with nothing but a taskbar, along the top of the screen: its
// buttons are plain red fields of a fixed width, whatever their window's state.
constexpr char kTaskbarPanelConfig[] =
    "rounded = 0\n"
    "border_width = 0\n"
    "background_color = #ff0000 100\n"
    "border_color = #ff0000 100\n"
    "panel_items = T\n"
    "panel_position = top left horizontal\n"
    "panel_size = 100% 30\n"
    "panel_padding = 0 0 0\n"
    "panel_background_id = 0\n"
    "taskbar_mode = single_desktop\n"
    "taskbar_padding = 0 0 0\n"
    "task_text = 1\n"
    "task_icon = 0\n"
    "task_maximum_size = 200 30\n"
    "task_padding = 0 0 0\n"
    "task_background_id = 1\n"
    "task_active_background_id = 1\n"
    "task_iconified_background_id = 1\n"
    "mouse_left = toggle_iconify\n";
// The taskbar's first button (root coordinates) and the colour it is drawn in.
constexpr QRect kFirstTaskButton(0, 0, 200, 30);
constexpr QRgb kTaskButtonRgb = 0xffff0000;

std::string g_testDisplay;

// Reads the display number Xvfb writes to `fd` once it takes connections.
std::optional<int> ReadDisplayNumber(int fd, int ms) {
    std::string text;
    QElapsedTimer t;
    t.start();
    while (text.find('\n') == std::string::npos) {
        const int left = ms - static_cast<int>(t.elapsed());
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[32];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // the server ended before it was ready
        text.append(buf, static_cast<std::size_t>(n));
    }
    return std::atoi(text.c_str());
}

}  // namespace

const std::string& TestDisplay() { return g_testDisplay; }

void SetTestDisplay(const std::string& display) { g_testDisplay = display; }

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const Env& env, const std::string& logPath,
                                     int passFd)
    : m_logPath(logPath) {
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid != 0) {
        if (m_pid > 0) ::setpgid(m_pid, m_pid);  // also here: no race with Stop
        return;
    }
    ::setpgid(0, 0);
    // A test program that dies (killed by a timeout, a broken pipe) takes its
    // helpers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(125);
    const int devNull = ::open("/dev/null", O_RDONLY);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (devNull < 0 || log < 0) _exit(126);
    ::dup2(devNull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (passFd >= 0) {
        ::dup2(passFd, 3);  // the copy does not close on exec
        if (passFd == 3) ::fcntl(3, F_SETFD, 0);
    }
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
}

bool BackgroundProcess::Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
    ::kill(-m_pid, SIGKILL);  // whatever it left behind in its group
    m_pid = -1;
    return false;
}

void BackgroundProcess::Stop(int ms) {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    QElapsedTimer t;
    t.start();
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) != m_pid) {
        if (t.elapsed() > ms) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kReapPoll);
    }
    ::kill(-m_pid, SIGKILL);
    m_pid = -1;
}

std::string BackgroundProcess::Log() const { return ReadFileBytes(m_logPath); }

bool VirtualScreen::Start(std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe for Xvfb";
        return false;
    }
    m_server = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", kScreenGeometry, "-nolisten", "tcp",
                                 "-noreset"},
        BackgroundProcess::Env{}, m_logDir.file("Xvfb.log"), fds[1]);
    ::close(fds[1]);
    const std::optional<int> number = ReadDisplayNumber(fds[0], kDesktopStartMs);
    ::close(fds[0]);
    if (!number) {
        why = "Xvfb did not start: " + m_server->Log();
        Stop();
        return false;
    }
    m_display = ":" + std::to_string(*number);
    return true;
}

void VirtualScreen::Stop() {
    m_server.reset();
    m_display.clear();
}

void DesktopTest::TearDown() {
    // Watches of this test end with it: their actions refer to its objects.
    for (QPointer<QTimer>& timer : m_modalTimers) delete timer.data();
    m_modalTimers.clear();
    m_taskbar.reset();
    m_tray.reset();
    m_wm.reset();
    m_x.reset();
}

XProbe& DesktopTest::X() {
    if (!m_x) m_x = std::make_unique<XProbe>(TestDisplay());
    return *m_x;
}

BackgroundProcess::Env DesktopTest::HelperEnv() const {
    // The helpers keep their configuration and caches in the test's folder,
    // never in the home folder of whoever runs the tests.
    const std::string home = m_desktopDir.path();
    return {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_CACHE_HOME", home + "/cache"},
            {"XDG_DATA_HOME", home + "/data"}, {"DISPLAY", TestDisplay()}};
}

void DesktopTest::StartWindowManager() {
    m_wm = std::make_unique<BackgroundProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, HelperEnv(),
                                               m_desktopDir.file("openbox.log"));
    ASSERT_TRUE(PumpUntil([&] { return X().WindowManagerRunning() || !m_wm->Running(); }, kDesktopStartMs));
    ASSERT_TRUE(m_wm->Running()) << "openbox ended: " << m_wm->Log();
    ASSERT_TRUE(PumpUntil([&] { return X().ManagesANewWindow(kManageProbeMs); }, kDesktopStartMs))
        << "openbox does not manage windows: " << m_wm->Log();
}

void DesktopTest::StartTray() {
    const std::string config = m_desktopDir.file("tint2rc");
    ASSERT_TRUE(WriteFileBytes(config, kTrayPanelConfig));
    m_tray = std::make_unique<BackgroundProcess>(std::vector<std::string>{"tint2", "-c", config}, HelperEnv(),
                                                 m_desktopDir.file("tint2.log"));
    ASSERT_TRUE(PumpUntil([&] { return X().TrayRunning() || !m_tray->Running(); }, kDesktopStartMs));
    ASSERT_TRUE(m_tray->Running()) << "tint2 ended: " << m_tray->Log();
}

void DesktopTest::StartTaskbar() {
    const std::string config = m_desktopDir.file("tint2rc-taskbar");
    ASSERT_TRUE(WriteFileBytes(config, kTaskbarPanelConfig));
    m_taskbar = std::make_unique<BackgroundProcess>(std::vector<std::string>{"tint2", "-c", config}, HelperEnv(),
                                                    m_desktopDir.file("tint2-taskbar.log"));
    ASSERT_TRUE(m_taskbar->Running()) << "tint2 ended: " << m_taskbar->Log();
}

bool DesktopTest::TaskbarShowsATask() {
    // A pixel of the button's edge: its text never reaches there.
    const QPoint edge = kFirstTaskButton.topLeft() + QPoint(1, 1);
    const QImage pixel = QGuiApplication::primaryScreen()->grabWindow(0, edge.x(), edge.y(), 1, 1).toImage();
    return !pixel.isNull() && pixel.pixel(0, 0) == kTaskButtonRgb;
}

QPoint DesktopTest::FirstTaskButton() { return kFirstTaskButton.center(); }

void DesktopTest::StopWindowManager() { m_wm.reset(); }

void DesktopTest::StopTray() { m_tray.reset(); }

std::optional<XWindow> DesktopTest::WaitForWindow(const std::string& title, int ms, XWindow except) {
    std::optional<XWindow> found;
    PumpUntil([&] {
        for (XWindow w : X().FindWindows(title))
            if (w != except && !found) found = w;
        return found.has_value();
    }, ms);
    return found;
}

bool DesktopTest::WaitUntilFramed(XWindow window, int ms) {
    return PumpUntil([&] { return X().Framed(window) && X().Viewable(window); }, ms);
}

bool DesktopTest::WaitUntilGone(const std::string& title, int ms) {
    return PumpUntil([&] { return X().FindWindows(title).empty(); }, ms);
}

void DesktopTest::OnNextModal(std::function<void(QWidget* box)> act, int ms) {
    QPointer<QWidget> before = QApplication::activeModalWidget();
    auto found = std::make_shared<QPointer<QWidget>>();
    auto* poll = new QTimer(qApp);
    auto* watchdog = new QTimer(qApp);
    m_modalTimers.emplace_back(poll);
    m_modalTimers.emplace_back(watchdog);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, before, found, act] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || box == before || !box->isVisible()) return;
        *found = box;
        poll->stop();
        act(box);
    });
    // Closes the box this watch found, or the first new one, if it is still
    // open; a box of a later step is never touched.
    watchdog->setSingleShot(true);
    QObject::connect(watchdog, &QTimer::timeout, watchdog, [poll, before, found] {
        if (poll->isActive()) {
            poll->stop();
            QWidget* box = QApplication::activeModalWidget();
            if (box && box != before) box->close();
        } else if (*found && (*found)->isVisible()) {
            (*found)->close();
        }
    });
    poll->start(kModalPollMs);
    watchdog->start(ms);
}

bool DesktopTest::AnswerBox(const std::string& title, const char* key, int ms, XWindow except) {
    QElapsedTimer t;
    t.start();
    const std::optional<XWindow> box = WaitForWindow(title, ms, except);
    return box && PressInBox(*box, key, t, ms);
}

std::optional<XWindow> DesktopTest::WaitForExitQuestion(int ms) {
    std::optional<XWindow> found;
    PumpUntil([&] {
        const std::vector<XWindow> icons = X().TrayIcons();
        for (XWindow w : X().FindWindows(kExitQuestionTitle))
            if (!found && X().Title(w) == kExitQuestionTitle && std::find(icons.begin(), icons.end(), w) == icons.end())
                found = w;
        return found.has_value();
    }, ms);
    return found;
}

bool DesktopTest::AnswerExitQuestion(const char* key, int ms) {
    QElapsedTimer t;
    t.start();
    const std::optional<XWindow> box = WaitForExitQuestion(ms);
    return box && PressInBox(*box, key, t, ms);
}

bool DesktopTest::PressInBox(XWindow box, const char* key, const QElapsedTimer& t, int ms) {
    // The box takes the focus a moment after it shows, later still under a
    // window manager; a key before that goes to another window.
    const int left = std::max(ms - static_cast<int>(t.elapsed()), 0);
    if (!PumpUntil([&] { return X().HasFocus(box) || !X().Viewable(box); }, left)) return false;
    X().Key(key);
    return PumpUntil([&] { return !X().Viewable(box); }, std::max(ms - static_cast<int>(t.elapsed()), 0));
}

bool DesktopTest::ClickTrayIcon(int button, const std::function<bool()>& acted, int ms) {
    QElapsedTimer t;
    t.start();
    XWindow clicked = 0;
    while (t.elapsed() <= ms) {
        const std::vector<XWindow> icons = X().TrayIcons();
        if (icons.empty() || icons.front() == clicked) {
            if (acted()) return true;
            Pump(kTrayPollMs);
            continue;
        }
        clicked = icons.front();
        const QPoint middle = X().ClientRect(clicked).center();
        X().Click(middle.x(), middle.y(), button);
        if (PumpUntil(acted, kTrayAnswerMs)) return true;
    }
    return acted();
}

std::unique_ptr<ChildProcess> DesktopTest::StartQuillon(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{QuillonBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, cwd);
}

QImage DesktopTest::Picture(XWindow window) {
    return QGuiApplication::primaryScreen()->grabWindow(static_cast<WId>(window)).toImage();
}

std::string UniqueInstance(const char* tag) {
    static int counter = 0;
    return std::string(tag) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}
