#pragma once
// The relay's main window for benchmarks: its settings file and log folder in
// a temporary folder of its own (the settings file is never written: it never
// connects nor saves; the log folder gets the daily log file when asked), and
// a seam that asks nothing and shows nothing.
#include "ui/DialogSeam.h"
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

// A main window, initialised, in a temporary folder removed again at the end.
class BenchDialog {
public:
    explicit BenchDialog(bool headless, bool dailyLog = false) {
        char pattern[] = "/tmp/quillon-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        m_dir = pattern;
        const std::string logDir = m_dir + "/Logbench";
        if (dailyLog && mkdir(logDir.c_str(), 0700) != 0) std::abort();
        RelayContext context{"bench", m_dir + "/Marletbench.ini", logDir, headless, true};
        m_dlg = std::make_unique<CRelayDlg>(context, &m_seam);
        m_dlg->OnInitDialog();
        m_dlg->m_bAutoLogSave = dailyLog ? 1 : 0;
    }
    ~BenchDialog() {
        m_dlg.reset();
        std::filesystem::remove_all(m_dir);
    }
    BenchDialog(const BenchDialog&) = delete;
    BenchDialog& operator=(const BenchDialog&) = delete;

    CRelayDlg& operator*() { return *m_dlg; }
    CRelayDlg* operator->() { return m_dlg.get(); }

    // Adds `count` copies of `line` to the log.
    void Fill(const std::string& line, int count) {
        for (int i = 0; i < count; ++i) m_dlg->AddLog(line);
    }

private:
    std::string m_dir;
    QuietSeam m_seam;
    std::unique_ptr<CRelayDlg> m_dlg;
};
