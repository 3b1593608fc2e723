#pragma once
// A relay with its files in a temporary folder, driven as its owner drives
// it, and an observer that records every line it logs. Tests of the data
// paths, the connections and the faults run on it without a window.
#include "platform/Codepage.h"
#include "relay/Relay.h"
#include "settings/RelaySettings.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// The fifteen blanks of a log line's address field when there is no address.
inline constexpr char kBlank15[] = "               ";

// What tests look at inside a relay.
class RelayProbe {
public:
    static CommPort& Port(Relay& relay) { return relay.m_port; }
    static CommBacklogGate& Gate(Relay& relay) { return relay.m_backlogGate; }
    static DailyLog& Daily(Relay& relay) { return relay.m_log.Daily(); }
    // The identity of the connection in `slot`, or 0 when the slot is free.
    static std::uintptr_t LinkId(Relay& relay, int slot) {
        return relay.m_links[slot] ? relay.m_links[slot]->socket.Id() : 0;
    }
};

class RelayTest : public ::testing::Test {
protected:
    // Makes the relay of instance `instance` with the settings of `ini` (if
    // any, written as its settings file first), as a relay without a window
    // reads them.
    Relay& Start(const std::string& ini = {}, const std::string& instance = "1") {
        m_relay.reset();
        m_iniPath = m_dir.file("Marlet" + instance + ".ini");
        m_logDir = m_dir.file("Log" + instance);
        mkdir(m_logDir.c_str(), 0777);
        if (!ini.empty()) WriteFileBytes(m_iniPath, ini);
        RelayPlaces places;
        places.logDir = m_logDir;
        places.connectTimeout = m_connectTimeout;
        places.connectWait = m_connectWait;
        m_relay = std::make_unique<Relay>(std::move(places));
        m_logged.clear();
        QObject::connect(m_relay.get(), &Relay::lineLogged, m_relay.get(),
                         [this](const LogLine& line) { m_logged.push_back(line); });
        m_relay->Apply(AsShownInWindow(LoadRelaySettings(m_iniPath)));
        return *m_relay;
    }
    void TearDown() override {
        m_relay.reset();
        QCoreApplication::processEvents();
    }

    bool Connect() { return m_relay->Connect(); }
    void Disconnect() { m_relay->Disconnect(); }
    int Slots() { return m_relay->LinkCount(); }
    bool SerialOpen() { return RelayProbe::Port(*m_relay).bOpen.load() != 0; }
    std::string Ini() { return ReadFileBytes(m_iniPath); }

    // Every line of the history, whole, as UTF-8.
    std::vector<std::string> History() {
        std::vector<std::string> lines;
        for (const LogEntry* e = m_relay->History().Head(); e; e = e->pNext) lines.push_back(Cp932ToUtf8(e->Text()));
        return lines;
    }
    // History lines that start with `prefix` (UTF-8), as UTF-8. Only those
    // are rendered and converted: a data line can be half a megabyte long.
    std::vector<std::string> HistoryStartingWith(const std::string& prefix) {
        const std::string raw = Utf8ToCp932(prefix);
        std::vector<std::string> found;
        for (const LogEntry* e = m_relay->History().Head(); e; e = e->pNext)
            if (e->line.Prefix(raw.size()) == raw) found.push_back(Cp932ToUtf8(e->Text()));
        return found;
    }
    // Every line logged since the start (not only the history's newest 200)
    // that starts with `prefix` (UTF-8), whole, as UTF-8.
    std::vector<std::string> LoggedStartingWith(const std::string& prefix) {
        const std::string raw = Utf8ToCp932(prefix);
        std::vector<std::string> found;
        for (const LogLine& line : m_logged)
            if (line.Prefix(raw.size()) == raw) found.push_back(Cp932ToUtf8(line.Text()));
        return found;
    }
    // Every line logged since the start, as a window's list shows it: its
    // first 256 bytes, as UTF-8.
    std::vector<std::string> ShownLines() {
        std::vector<std::string> lines;
        for (const LogLine& line : m_logged) {
            const std::string shown = line.Prefix(256);
            lines.push_back(Cp932ToUtf8(std::string(shown.c_str())));
        }
        return lines;
    }
    // Pumps events until a history line starts with `prefix`.
    bool WaitForLine(const std::string& prefix, int ms = 5000) {
        return PumpUntil([&] { return !HistoryStartingWith(prefix).empty(); }, ms);
    }
    // Takes a connection on `server` while the relay goes on handling events.
    TcpPeer AcceptPumping(TcpPeer& server, int ms = 5000) {
        TcpPeer accepted;
        PumpUntil([&] {
            accepted = server.Accept(0);
            return accepted.fd() >= 0;
        }, ms);
        return accepted;
    }
    // A TCP port on 127.0.0.1 that was free a moment ago.
    static int FreePort() {
        TcpPeer probe;
        return probe.Listen();
    }
    // Runs the event loop until `done` holds or `ms` have passed.
    template <class Pred>
    bool PumpUntil(Pred done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        // `done` may have side effects (take a connection): one call per round.
        for (;;) {
            if (done()) return true;
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Leave the core to the relay's other threads and the test's peers.
            QThread::usleep(200);
        }
    }

    TempDir m_dir;
    std::string m_iniPath;
    std::string m_logDir;
    std::chrono::milliseconds m_connectTimeout = kConnectTimeout;
    std::function<std::unique_ptr<CompletionWait>()> m_connectWait;
    std::unique_ptr<Relay> m_relay;
    std::vector<LogLine> m_logged;  // every line logged, in order
};
