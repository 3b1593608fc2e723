#pragma once
// The relay's real main window in the test process, on the test's X server:
// made, initialised and shown as the program does it, over a relay on a
// thread of its own, its files in a temporary folder, its boxes answered by
// a FakeSeam.
#include "Desktop.h"
#include "relay/RelayHost.h"
#include "support/FakeSeam.h"
#include "ui/QuillonDlg.h"

#include <QWindow>
#include <memory>
#include <string>
#include <sys/stat.h>

class DesktopDialogTest : public DesktopTest {
protected:
    // Writes `ini` (when not empty) as the settings file of `instance` (a
    // fresh one when empty), makes the window, runs its initialisation and
    // shows it (start-hidden settings keep it hidden, as in the program). A
    // window and relay made before go first.
    CRelayDlg& StartDialog(const std::string& ini = {}, const std::string& instance = {}) {
        StopDialog();
        m_exitCode = -1;
        m_context.instance = instance.empty() ? UniqueInstance("dlg") : instance;
        m_start.iniPath = m_dir.file("Marlet" + m_context.instance + ".ini");
        m_start.logDir = m_dir.file("Log" + m_context.instance);
        ::mkdir(m_start.logDir.c_str(), 0777);
        if (!ini.empty()) WriteFileBytes(m_start.iniPath, ini);
        m_host = std::make_unique<RelayHost>(m_start);
        m_dlg = std::make_unique<CRelayDlg>(m_context, *m_host, &m_seam);
        m_dlg->m_onExit = [this](int code) { m_exitCode = code; };
        m_dlg->OnInitDialog();
        m_dlg->show();
        return *m_dlg;
    }

    // The X window of a shown widget of this process.
    static XWindow WindowOf(QWidget* widget) { return static_cast<XWindow>(widget->winId()); }

    // The window on the screen: viewable, and framed when a window manager runs.
    bool WaitUntilOnScreen(QWidget* widget, bool framed, int ms = 10000) {
        return PumpUntil([&] {
            const XWindow w = WindowOf(widget);
            return X().Viewable(w) && (!framed || X().Framed(w)) && widget->windowHandle()->isExposed();
        }, ms);
    }

    // The settings file as it is now.
    std::string Ini() { return ReadFileBytes(m_start.iniPath); }

    // Ends the window, then its relay.
    void StopDialog() {
        m_dlg.reset();
        m_host.reset();
        QCoreApplication::processEvents();
    }

    void TearDown() override {
        // The window goes before the window manager and the tray it lives in.
        StopDialog();
        DesktopTest::TearDown();
    }

    TempDir m_dir;
    FakeSeam m_seam;
    RelayContext m_context;
    RelayRunStart m_start;  // the relay's files and its connect bound
    std::unique_ptr<RelayHost> m_host;
    std::unique_ptr<CRelayDlg> m_dlg;
    int m_exitCode = -1;
};
