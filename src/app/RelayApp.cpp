#include "app/RelayApp.h"

#include "app/Instance.h"
#include "ui/QtJapanese.h"
#include "ui/QuillonDlg.h"

#include <QApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

CRelayApp theApp;

namespace {

// SIGINT and SIGTERM of a relay without a display are the はい answer: the
// handler only writes to a pipe that the window's thread watches.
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

// Runs the はい answer on the window's thread when a stop signal came.
void WatchStopSignals(CRelayDlg& dlg) {
    auto* notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, &dlg);
    QObject::connect(notifier, &QSocketNotifier::activated, &dlg, [&dlg] {
        char buf[16];
        while (read(s_signalPipe[0], buf, sizeof buf) > 0) {
        }
        dlg.ExitProgram();
    });
}

bool HasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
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
    const bool headless = options.headless || (!snapshot && !HasDisplay());
    // Qt ends the process at start when it finds no display, unless told first.
    if (headless || snapshot) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (headless && !CatchStopSignals()) {
        std::perror("quillon: cannot catch SIGINT and SIGTERM");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Without a display no box is ever shown; with one, a missing translation
    // only leaves Qt's own texts in English.
    if (!headless) InstallQtJapanese();

    std::unique_ptr<DialogSeam> seam = headless ? std::make_unique<HeadlessSeam>() : std::make_unique<DialogSeam>();
    RelayContext context{m_strInstance, m_strIniPath, m_strLogDir, headless, snapshot};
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
    if (headless) {
        WatchStopSignals(dlg);
    } else {
        dlg.show();
    }
    return QApplication::exec();
}
