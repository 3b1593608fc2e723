// The window's start: the application object, the main window and its relay,
// and the stop signals and the session's end taken as the はい answer.
#include "ui/WindowMain.h"

#include "platform/StandardError.h"
#include "ui/DialogSeam.h"
#include "ui/QtJapanese.h"
#include "ui/QuillonDlg.h"
#include "ui/WindowWait.h"

#include <QApplication>
#include <QPixmap>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace {

// Runs `stop` on the window's thread when a stop signal came.
void WatchStopSignals(int stopFd, CRelayDlg& dlg, const std::function<void()>& stop) {
    if (stopFd < 0) return;
    auto* notifier = new QSocketNotifier(stopFd, QSocketNotifier::Read, &dlg);
    QObject::connect(notifier, &QSocketNotifier::activated, &dlg, [stopFd, stop] {
        char buf[16];
        while (read(stopFd, buf, sizeof buf) > 0) {
        }
        stop();
    });
}

}  // namespace

extern "C" int quillon_window_main(const WindowStart* start) {
    const bool snapshot = !start->snapshotPath.empty();
    // A picture of the window needs no screen.
    if (snapshot) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = start->argc;
    QApplication app(argc, start->argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // A missing translation only leaves Qt's own texts in English.
    if (!snapshot) InstallQtJapanese();

    DialogSeam seam;
    RelayContext context;
    context.instance = start->instance;
    context.iniPath = start->iniPath;
    context.logDir = start->logDir;
    context.skipAutoConnect = snapshot;
    context.overrides = start->overrides;
    context.beforeSave = start->beforeSave;
    CRelayDlg dlg(context, &seam);
    dlg.m_onExit = [](int code) { QCoreApplication::exit(code); };
    dlg.OnInitDialog();
    if (snapshot) {
        if (!dlg.grab().save(QString::fromStdString(start->snapshotPath), "PNG")) {
            SayOnStandardError("quillon: cannot write " + start->snapshotPath);
            return 1;
        }
        return 0;
    }
    const std::function<void()> stopNow = [&dlg] { dlg.ExitProgram(); };
    // A client connect under way is given up at once (its error line follows);
    // the exit runs once the connect has returned, never inside it.
    const std::function<void()> stop = [&dlg, stopNow] {
        if (WindowWait* wait = WindowWait::Current()) {
            QObject::connect(wait, &QObject::destroyed, &dlg, stopNow, Qt::QueuedConnection);
            wait->Cancel();
        } else {
            stopNow();
        }
    };
    WatchStopSignals(start->stopFd, dlg, stop);
    // The session manager's request to save before the session ends: the
    // はい path at once, as for a logout's SIGTERM.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &dlg, [stop](QSessionManager&) { stop(); },
                     Qt::DirectConnection);
    dlg.show();
    return QApplication::exec();
}
