#pragma once
// The relay for benchmarks, with its window or without one: its settings file
// and log folder in a temporary folder of its own (the settings file is never
// written: it never connects nor saves; the log folder gets the daily log file
// when asked), and a seam that asks nothing and shows nothing.
//
// Without a window the relay runs on the benchmark's thread and copies its
// lines to standard output, as the service does. With one it runs on a thread
// of its own as the program runs it, and the window shows what it logs.
#include "relay/Relay.h"
#include "relay/RelayHost.h"
#include "ui/DialogSeam.h"
#include "ui/MyListBox.h"
#include "ui/QuillonDlg.h"

#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
    // Lines a window's relay logs in one go before the window takes them;
    // fewer than the list keeps, so that the window shows every one.
    static constexpr std::size_t kBatch = 100;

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
            m_relay = std::make_unique<Relay>(m_io, std::move(places));
            m_relay->SetDailyLog(dailyLog);
            return;
        }
        RelayRunStart start;
        start.iniPath = m_dir + "/Marletbench.ini";
        start.logDir = logDir;
        m_host = std::make_unique<RelayHost>(std::move(start));
        RelayContext context;
        context.instance = "bench";
        context.skipAutoConnect = true;
        m_dlg = std::make_unique<CRelayDlg>(context, *m_host, &m_seam);
        m_dlg->OnInitDialog();
        m_host->Post([dailyLog](RelayRun& run) { run.Core().SetDailyLog(dailyLog); });
        m_dlg->CatchUp();
    }
    ~BenchDialog() {
        m_dlg.reset();
        m_host.reset();
        m_relay.reset();
        std::filesystem::remove_all(m_dir);
    }
    BenchDialog(const BenchDialog&) = delete;
    BenchDialog& operator=(const BenchDialog&) = delete;

    // The window, or null without one.
    CRelayDlg* Window() { return m_dlg.get(); }
    // The relay's thread, or null without a window.
    RelayHost* Host() { return m_host.get(); }

    // Logs `line` as the relay logs its own. With a window the lines go to
    // the relay's thread kBatch at a time, and the window shows each batch
    // before this returns; Flush hands over the rest.
    void Log(LogLine line) {
        if (m_relay) return m_relay->Log(std::move(line));
        m_batch.push_back(std::move(line));
        if (m_batch.size() >= kBatch) Flush();
    }
    void Log(const std::string& line) { Log(LogLine(line)); }
    void Flush() {
        if (!m_dlg) return;
        m_host->Post([batch = std::move(m_batch)](RelayRun& run) {
            for (const LogLine& line : batch) run.Core().Log(line);
        });
        m_batch.clear();
        m_dlg->CatchUp();
    }
    // Adds `count` copies of `line` to the log.
    void Fill(const std::string& line, int count) {
        for (int i = 0; i < count; ++i) Log(line);
        Flush();
    }
    // Lines in the window's list, or in the history without a window.
    int ListCount() {
        Flush();
        return m_dlg ? m_dlg->m_listLog->GetCount() : m_relay->History().Count();
    }
    // Lines in the history (the window's, with one).
    int HistoryCount() {
        Flush();
        return m_dlg ? m_dlg->History().Count() : m_relay->History().Count();
    }

private:
    std::string m_dir;
    QuietSeam m_seam;
    asio::io_context m_io{1};  // the loop of a relay without a window (never run: nothing is connected)
    std::unique_ptr<Relay> m_relay;
    std::unique_ptr<RelayHost> m_host;
    std::unique_ptr<CRelayDlg> m_dlg;
    std::vector<LogLine> m_batch;  // logged with a window, not yet handed to its relay
};
