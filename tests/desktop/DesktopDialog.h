#pragma once
// The relay's real main window in the test process, on the test's X server:
// made, initialised and shown as the program does it, its files in a
// temporary folder, its boxes answered by a FakeSeam.
#include "Desktop.h"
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
    // window made before goes first.
    CRelayDlg& StartDialog(const std::string& ini = {}, const std::string& instance = {}) {
        m_dlg.reset();
        m_exitCode = -1;
        m_context.instance = instance.empty() ? UniqueInstance("dlg") : instance;
        m_context.iniPath = m_dir.file("Marlet" + m_context.instance + ".ini");
        m_context.logDir = m_dir.file("Log" + m_context.instance);
        ::mkdir(m_context.logDir.c_str(), 0777);
        if (!ini.empty()) WriteFileBytes(m_context.iniPath, ini);
        m_dlg = std::make_unique<CRelayDlg>(m_context, &m_seam);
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
    std::string Ini() { return ReadFileBytes(m_context.iniPath); }

    void TearDown() override {
        // The window goes before the window manager and the tray it lives in.
        m_dlg.reset();
        QCoreApplication::processEvents();
        DesktopTest::TearDown();
    }

    TempDir m_dir;
    FakeSeam m_seam;
    RelayContext m_context;
    std::unique_ptr<CRelayDlg> m_dlg;
    int m_exitCode = -1;
};
