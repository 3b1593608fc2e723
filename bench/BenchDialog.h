#pragma once
// The relay for benchmarks, with its window or without one: its settings file
// and log folder in a temporary folder of its own (the settings file is never
// written: it never connects nor saves; the log folder gets the daily log file
// when asked), and a seam that asks nothing and shows nothing.
#include "relay/Relay.h"
#include "ui/DialogSeam.h"
#include "ui/MyListBox.h"
#include "ui/QuillonDlg.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <unistd.h>

// A seam that asks nothing and shows nothing.
class QuietSeam : public DialogSeam {
public:
    int AskYesNoCancel(QWidget*, const QString&, const QString&) override { return IDCANCEL; }
    void ShowErrorBox(QWidget*, const QString&, const QString&) override {}
    QString AskSaveLogPath(QWidget*) override { return {}; }
    bool TrayAvailable() override { return false; }
};

// A relay in a temporary folder removed again at the end: without a window
// (its lines copied to standard output) or with one (its lines in the list).
class BenchDialog {
public:
    explicit BenchDialog(bool headless, bool dailyLog = false) {
        char pattern[] = "/tmp/quillon-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        m_dir = pattern;
        const std::string logDir = m_dir + "/Logbench";
        if (dailyLog && mkdir(logDir.c_str(), 0700) != 0) std::abort();
        if (headless) {
            RelayPlaces places;
            places.logDir = logDir;
            places.copyLogToStdout = true;
            m_relay = std::make_unique<Relay>(std::move(places));
        } else {
            RelayContext context;
            context.instance = "bench";
            context.iniPath = m_dir + "/Marletbench.ini";
            context.logDir = logDir;
            context.skipAutoConnect = true;
            m_dlg = std::make_unique<CRelayDlg>(context, &m_seam);
            m_dlg->OnInitDialog();
        }
        Core().SetDailyLog(dailyLog);
    }
    ~BenchDialog() {
        m_dlg.reset();
        m_relay.reset();
        std::filesystem::remove_all(m_dir);
    }
    BenchDialog(const BenchDialog&) = delete;
    BenchDialog& operator=(const BenchDialog&) = delete;

    // The relay, of the window or on its own.
    Relay& Core() { return m_dlg ? m_dlg->Core() : *m_relay; }
    // The window, or null without one.
    CRelayDlg* Window() { return m_dlg.get(); }

    // Adds `count` copies of `line` to the log.
    void Fill(const std::string& line, int count) {
        for (int i = 0; i < count; ++i) Core().Log(line);
    }
    // Lines in the window's list, or in the history without a window.
    int ListCount() { return m_dlg ? m_dlg->m_listLog->GetCount() : Core().History().Count(); }

private:
    std::string m_dir;
    QuietSeam m_seam;
    std::unique_ptr<Relay> m_relay;
    std::unique_ptr<CRelayDlg> m_dlg;
};
