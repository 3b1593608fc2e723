#pragma once
// A main window on the offscreen platform with its files in a temporary folder,
// over a relay on a thread of its own as the program hands it one.
#include "platform/Codepage.h"
#include "relay/RelayHost.h"
#include "support/FakeSeam.h"
#include "support/RelayWaits.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"
#include "ui/DialogTemplate.h"
#include "ui/MyListBox.h"
#include "ui/QuillonDlg.h"
#include "ui/Resource.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

// The fifteen blanks of a log line's address field when there is no address.
inline constexpr char kBlank15[] = "               ";

class RelayDlgTest : public ::testing::Test, public RelayWaits {
protected:
    // Makes the relay and the window for instance `instance`, after `ini` (if
    // any) was written as its settings file, and runs the window's
    // initialisation. A window and relay made before go first.
    CRelayDlg& Start(const std::string& ini = {}, const std::string& instance = "1") {
        Stop();
        m_context.instance = instance;
        m_start.iniPath = m_dir.file("Marlet" + instance + ".ini");
        m_start.logDir = m_dir.file("Log" + instance);
        mkdir(m_start.logDir.c_str(), 0777);
        if (!ini.empty()) WriteFileBytes(m_start.iniPath, ini);
        m_host = std::make_unique<RelayHost>(m_start);
        m_dlg = std::make_unique<CRelayDlg>(m_context, *m_host, &m_seam);
        m_dlg->m_onExit = [this](int code) { m_exitCode = code; };
        m_dlg->OnInitDialog();
        return *m_dlg;
    }
    // Ends the window, then its relay.
    void Stop() {
        m_dlg.reset();
        m_host.reset();
        QCoreApplication::processEvents();
    }
    void TearDown() override { Stop(); }

    // Logs `line` on the relay's thread, as the relay logs its own.
    void Log(const std::string& line) {
        m_host->Post([line](RelayRun& run) { run.Core().Log(line); });
    }
    // Lets the relay carry out what was sent to it and shows what it told.
    void CatchUp() { m_dlg->CatchUp(); }

    QLineEdit* Edit(int id) { return m_dlg->Template().Edit(id); }
    QComboBox* Combo(int id) { return m_dlg->Template().Combo(id); }
    QAbstractButton* Button(int id) { return m_dlg->Template().Button(id); }
    bool Enabled(int id) { return m_dlg->Template().Item(id)->isEnabled(); }
    std::string Ini() { return ReadFileBytes(m_start.iniPath); }

    // Lines of the log list as shown (UTF-8).
    std::vector<std::string> ListLines() {
        std::vector<std::string> lines;
        for (int i = 0; i < m_dlg->m_listLog->GetCount(); ++i)
            lines.push_back(m_dlg->m_listLog->DisplayText(i).toStdString());
        return lines;
    }
    const LogHistory& WatchedHistory() override { return m_dlg->History(); }
    void Turn(int ms) override { QCoreApplication::processEvents(QEventLoop::AllEvents, ms); }

    TempDir m_dir;
    FakeSeam m_seam;
    RelayContext m_context;
    RelayRunStart m_start;  // the relay's files and its connect bound
    std::unique_ptr<RelayHost> m_host;
    std::unique_ptr<CRelayDlg> m_dlg;
    int m_exitCode = -1;
};
