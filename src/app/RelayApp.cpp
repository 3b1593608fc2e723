#include "app/RelayApp.h"

#include "app/Instance.h"
#include "app/QtMessages.h"
#include "app/RelaySupervisor.h"
#include "app/StatusText.h"
#include "platform/Profile.h"
#include "platform/ServiceNotify.h"
#include "settings/RelaySettings.h"
#include "ui/QtJapanese.h"
#include "ui/QuillonDlg.h"
#include "ui/WindowWait.h"

#include <QApplication>
#include <QPixmap>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

CRelayApp theApp;

namespace {

// SIGINT and SIGTERM (a service stop, a logout, kill) are the はい answer
// without a question: the handler only writes to a pipe that the window's
// thread watches.
int s_signalPipe[2] = {-1, -1};

void OnStopSignal(int signo) {
    const char byte = static_cast<char>(signo);
    (void)!write(s_signalPipe[1], &byte, 1);
}

// Catches SIGINT and SIGTERM from now on; they are acted on once the window
// watches the pipe, so a signal during start-up is not lost.
bool CatchStopSignals() {
    if (pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

// Runs `stop` on the window's thread when a stop signal came.
void WatchStopSignals(CRelayDlg& dlg, const std::function<void()>& stop) {
    auto* notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, &dlg);
    QObject::connect(notifier, &QSocketNotifier::activated, &dlg, [stop] {
        char buf[16];
        while (read(s_signalPipe[0], buf, sizeof buf) > 0) {
        }
        stop();
    });
}

bool NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A window can be shown: there is a display, or a Qt platform was chosen on
// purpose (QT_QPA_PLATFORM=offscreen runs the window without a screen).
bool CanShowWindow() {
    return NonEmptyEnv("DISPLAY") || NonEmptyEnv("WAYLAND_DISPLAY") || NonEmptyEnv("QT_QPA_PLATFORM");
}

// Says on standard error when the settings file exists but cannot be read;
// the relay then starts with the defaults. A missing file is the first start.
void ReportSettingsFile(const std::string& iniPath) {
    if (const int err = ProfileReadProblem(iniPath))
        std::fprintf(stderr, "%s\n", SettingsUnreadableLine(iniPath, err).c_str());
}

// A supervisor that keeps a relay without a window up, its pauses run on `timer`.
std::unique_ptr<RelaySupervisor> Supervise(CRelayDlg& dlg, QTimer& timer) {
    timer.setSingleShot(true);
    RelaySupervisor::Hooks hooks{
        [&dlg] { return dlg.RelayUp(); },
        [&dlg] { dlg.OnBtnConnect(); },
        [&timer](std::chrono::milliseconds pause) { timer.start(pause); },
        [&timer] { timer.stop(); },
    };
    auto supervisor = std::make_unique<RelaySupervisor>(std::move(hooks));
    RelaySupervisor* s = supervisor.get();
    QObject::connect(&timer, &QTimer::timeout, &dlg, [s] { s->OnPauseOver(); });
    QObject::connect(&dlg, &CRelayDlg::relayStateChanged, &dlg, [s] { s->OnRelayStateChanged(); });
    // The connect at start has already happened: judge its outcome now.
    s->OnRelayStateChanged();
    return supervisor;
}

// The service manager's status line as things stand.
std::string StatusNow(CRelayDlg& dlg, const RelaySupervisor* supervisor) {
    return ServiceStatusText(dlg.RelayUp(), dlg.LinkCount(), supervisor ? supervisor->Pause() : std::nullopt);
}

// Tells the service manager that the relay runs, and keeps its status line
// current (after the supervisor has decided on its next pause).
void KeepServiceInformed(CRelayDlg& dlg, const RelaySupervisor* supervisor) {
    QObject::connect(&dlg, &CRelayDlg::relayStateChanged, &dlg,
                     [&dlg, supervisor] { NotifyServiceStatus(StatusNow(dlg, supervisor)); });
    NotifyServiceReady(StatusNow(dlg, supervisor));
}

}  // namespace

int CRelayApp::InitInstance(int argc, char** argv, const RelayOptions& options) {
    std::string fromArgs = InstanceFromArgs(options.args);
    if (auto problem = InstanceStringProblem(fromArgs)) {
        std::fprintf(stderr, "quillon: %s\n", problem->c_str());
        return 2;
    }
    auto dir = CurrentDirectory();
    if (!dir) {
        std::perror("quillon: cannot read the current directory");
        return 2;
    }
    InstanceChoice choice = ChooseInstance(fromArgs);
    m_strInstance = choice.instance;
    m_hMutex = choice.markerFd;
    InstancePaths paths = BuildInstancePaths(*dir, m_strInstance);
    m_strIniPath = paths.iniPath;
    m_strLogDir = paths.logDir;
    // An existing folder is the normal case; a failure shows later as a daily
    // log file that cannot be opened.
    mkdir(m_strLogDir.c_str(), 0777);

    const bool snapshot = !options.snapshotPath.empty();
    const bool headless = options.headless || (!snapshot && !CanShowWindow());
    if (!snapshot && !CatchStopSignals()) {
        std::perror("quillon: cannot catch SIGINT and SIGTERM");
        return 1;
    }
    // Once these lines are out, a stop signal is the はい answer.
    ReportSettingsFile(m_strIniPath);
    if (headless)
        std::fprintf(stderr, "%s\n", StartLine(m_strInstance, m_strIniPath, LoadRelaySettings(m_strIniPath)).c_str());
    // Qt ends the process at start when it finds no display, unless told first.
    if (headless || snapshot) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    KeepQtMessagesOffStandardError();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Without a display no box is ever shown; with one, a missing translation
    // only leaves Qt's own texts in English.
    if (!headless) InstallQtJapanese();

    std::unique_ptr<DialogSeam> seam = headless ? std::make_unique<HeadlessSeam>() : std::make_unique<DialogSeam>();
    RelayContext context{m_strInstance, m_strIniPath, m_strLogDir, headless, snapshot};
    context.stopFd = s_signalPipe[0];
    CRelayDlg dlg(context, seam.get());
    dlg.m_onExit = [](int code) { QCoreApplication::exit(code); };
    dlg.OnInitDialog();
    if (snapshot) {
        if (!dlg.grab().save(QString::fromStdString(options.snapshotPath), "PNG")) {
            std::fprintf(stderr, "quillon: cannot write %s\n", options.snapshotPath.c_str());
            return 1;
        }
        return 0;
    }
    QTimer retryTimer;
    // A failed start-up never showed the settings: a connect would use empty fields.
    std::unique_ptr<RelaySupervisor> supervisor =
        headless && !dlg.StartupFailed() ? Supervise(dlg, retryTimer) : nullptr;
    const std::function<void()> stopNow = [&dlg, &supervisor] {
        if (supervisor) supervisor->Stop();
        NotifyServiceStopping();
        dlg.ExitProgram();
    };
    // A client connect under way holds the relay: the stop waits until it has
    // ended (its wait object goes), so that the exit never runs inside it.
    const std::function<void()> stop = [&dlg, stopNow] {
        if (WindowWait* wait = WindowWait::Current())
            QObject::connect(wait, &QObject::destroyed, &dlg, stopNow, Qt::QueuedConnection);
        else
            stopNow();
    };
    WatchStopSignals(dlg, stop);
    // The session manager's request to save before the session ends: the
    // はい path at once, as for a logout's SIGTERM.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &dlg, [stop](QSessionManager&) { stop(); },
                     Qt::DirectConnection);
    KeepServiceInformed(dlg, supervisor.get());
    if (!headless) dlg.show();
    return QApplication::exec();
}
