#pragma once
// A relay with its files in a temporary folder, driven as its owner drives
// it, and an observer that records every line it logs. Tests of the data
// paths, the connections and the faults run on it without a window.
#include "platform/Codepage.h"
#include "relay/Relay.h"
#include "settings/RelaySettings.h"
#include "support/PtyPair.h"
#include "support/RelayWaits.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <asio/io_context.hpp>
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
    static SerialChannel& Serial(Relay& relay) { return relay.m_serial; }
    static DailyLog& Daily(Relay& relay) { return relay.m_log.Daily(); }
    // The connections held back while the port cannot take more, oldest first.
    static const std::deque<std::uint64_t>& Held(Relay& relay) { return relay.m_held; }
    // The identity of the connection in `slot`, or 0 when the slot is free.
    static std::uint64_t LinkId(Relay& relay, int slot) { return relay.m_links[slot] ? relay.m_links[slot]->id : 0; }
};

// Records every line a relay logs.
class LineRecorder final : public RelayObserver {
public:
    explicit LineRecorder(std::vector<LogLine>& lines) : m_lines(lines) {}
    void OnLine(const LogLine& line) override { m_lines.push_back(line); }

private:
    std::vector<LogLine>& m_lines;
};

class RelayTest : public ::testing::Test, public RelayWaits {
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
        m_logged.clear();
        m_relay = std::make_unique<Relay>(m_io, std::move(places), &m_recorder);
        m_relay->Apply(AsShownInWindow(LoadRelaySettings(m_iniPath)));
        return *m_relay;
    }
    void TearDown() override {
        m_relay.reset();
        m_io.restart();
        m_io.poll();
    }

    // Connects, and waits for a client's connect to end.
    bool Connect() {
        m_relay->Connect();
        PumpUntil([&] { return !m_relay->Connecting(); }, static_cast<int>(m_connectTimeout.count()) + 5000);
        return m_relay->Up();
    }
    void Disconnect() { m_relay->Disconnect(); }
    int Slots() { return m_relay->LinkCount(); }
    bool SerialOpen() { return RelayProbe::Serial(*m_relay).Running() && !RelayProbe::Serial(*m_relay).Reopening(); }
    std::string Ini() { return ReadFileBytes(m_iniPath); }

    const LogHistory& WatchedHistory() override { return m_relay->History(); }
    void Turn(int ms) override {
        m_io.restart();
        m_io.run_for(std::chrono::milliseconds(ms));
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
    TempDir m_dir;
    std::string m_iniPath;
    std::string m_logDir;
    std::chrono::milliseconds m_connectTimeout = kConnectTimeout;
    asio::io_context m_io{1};
    std::vector<LogLine> m_logged;  // every line logged, in order
    LineRecorder m_recorder{m_logged};
    std::unique_ptr<Relay> m_relay;
};

// A relay on a pseudo-terminal pair (behind a link of the test's own, which an
// unplug takes away) as a TCP server on a free port, or a client of a given one.
class PtyRelayTest : public RelayTest {
protected:
    // Starts the relay with `extra` lines after its [TCPIP] port (as a client
    // of port `clientOf` when not 0) and connects it.
    void StartRelay(const std::string& extra = {}, int clientOf = 0) {
        m_tcp = clientOf ? clientOf : FreePort();
        std::string ini = "[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(m_tcp) + "\r\n";
        if (clientOf) ini += "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n";
        Start(ini + extra);
        Connect();
        ASSERT_TRUE(SerialOpen()) << ::testing::PrintToString(History());
    }
    // Reads `n` bytes from `peer` while the relay handles events.
    std::string ReceivePumping(TcpPeer& peer, std::size_t n, int ms = 10000) {
        std::string got;
        PumpUntil([&] {
            got += peer.Receive(n - got.size(), 1);
            return got.size() >= n;
        }, ms);
        return got;
    }
    // Reads `n` bytes from the pty's far end while the relay handles events.
    std::string ReadPtyPumping(std::size_t n, int ms = 10000) {
        std::string got;
        PumpUntil([&] {
            got += m_pty.Read(n - got.size(), std::chrono::milliseconds(1));
            return got.size() >= n;
        }, ms);
        return got;
    }
    // The port's name as the log lines show it.
    std::string PortText() { return "(" + m_pty.portPath() + ")"; }

    PtyPair m_pty{PtyPair::Link::Symlink};
    int m_tcp = 0;
};
