// The window's start: the application object and the main window over the
// relay it is handed, and the stop signals and the session's end taken as
// the はい answer.
#include "ui/WindowMain.h"

#include "platform/StandardError.h"
#include "platform/StopSignals.h"
#include "ui/DialogSeam.h"
#include "ui/QtJapanese.h"
#include "ui/QtMessages.h"
#include "ui/QuillonDlg.h"

#include <QApplication>
#include <QPixmap>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Runs `stop` on the window's thread when a stop signal came.
void CallOnStopSignals(int stopFd, CRelayDlg& dlg, const std::function<void()>& stop) {
    if (stopFd < 0) return;
    auto* notifier = new QSocketNotifier(stopFd, QSocketNotifier::Read, &dlg);
    QObject::connect(notifier, &QSocketNotifier::activated, &dlg, [stop] {
        DrainStopSignals();
        stop();
    });
}

}  // namespace

extern "C" int quillon_window_main(const WindowStart* start) {
    const bool snapshot = !start->snapshotPath.empty();
    // A picture of the window needs no screen.
    if (snapshot) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Standard error carries the program's own lines only.
    KeepQtMessagesOffStandardError();
    int argc = start->argc;
    QApplication app(argc, start->argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // A missing translation only leaves Qt's own texts in English.
    if (!snapshot) InstallQtJapanese();

    DialogSeam seam;
    RelayContext context;
    context.instance = start->instance;
    context.skipAutoConnect = snapshot;
    CRelayDlg dlg(context, *start->relay, &seam);
    dlg.m_onExit = [](int code) { QCoreApplication::exit(code); };
    dlg.OnInitDialog();
    if (snapshot) {
        if (!dlg.grab().save(QString::fromStdString(start->snapshotPath), "PNG")) {
            SayOnStandardError("quillon: cannot write " + start->snapshotPath);
            return 1;
        }
        return 0;
    }
    // A client connect under way is given up by the stop (its error line follows).
    const std::function<void()> stop = [&dlg] { dlg.ExitProgram(); };
    CallOnStopSignals(start->stopFd, dlg, stop);
    // The session manager's request to save before the session ends: the
    // はい path at once, as for a logout's SIGTERM.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &dlg, [stop](QSessionManager&) { stop(); },
                     Qt::DirectConnection);
    dlg.show();
    return QApplication::exec();
}
