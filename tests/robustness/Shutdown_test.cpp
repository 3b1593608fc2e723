// The real program stopped by SIGTERM while bytes pour through it both ways,
// or while clients that never read have bytes waiting: it ends cleanly and
// soon, and leaves its settings file and its daily log whole.
#include "platform/Profile.h"
#include "support/Process.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// "YYYY/MM/DD hh:mm:ss " at the start of `line`.
bool StartsWithStamp(const std::string& line) {
    static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < sizeof kShape - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
}

// Writes the settings of a relay serving `pty` on a free TCP port, connecting
// at start, plus `extra` lines; gives the port, or 0 when that failed.
int WriteServerSettings(const std::string& iniPath, const PtyPair& pty, const std::string& extra = {}) {
    int tcp = 0;
    {
        TcpPeer probe;
        tcp = probe.Listen();
    }
    const bool written = WriteFileBytes(iniPath, "[COM]\r\nPORT=" + pty.slavePath() + "\r\n[TCPIP]\r\nPORT=" +
                                                     std::to_string(tcp) + "\r\n[START]\r\nCONECT=1\r\n" + extra);
    return written ? tcp : 0;
}

// What is wrong with a settings file's lines, or "": each line a "[section]" or
// a "key=value", each ended by CR LF.
std::string IniShapeProblem(const std::string& ini) {
    if (ini.size() < 2 || ini.compare(ini.size() - 2, 2, "\r\n") != 0) return "no CR LF at the end";
    std::size_t pos = 0;
    while (pos < ini.size()) {
        const std::size_t end = ini.find("\r\n", pos);
        const std::string line = ini.substr(pos, end - pos);
        pos = end + 2;
        if (line.find_first_of("\r\n") != std::string::npos) return "a stray line break in: " + line;
        const bool section = line.size() > 2 && line.front() == '[' && line.back() == ']';
        const bool pair = line.find('=') != std::string::npos && line.find('=') > 0;
        if (!section && !pair && !line.empty()) return "neither a section nor a key: " + line;
    }
    return {};
}

TEST(RobustShutdown, SigtermDuringHeavyTrafficEndsCleanlyWithWholeFiles) {
    TempDir dir;
    PtyPair pty;
    const std::string instance = "r" + std::to_string(getpid());
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    const int tcp = WriteServerSettings(iniPath, pty, "[DATA]\r\nLISTSAVE=1\r\n");
    ASSERT_GT(tcp, 0);
    ChildProcess relay({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(relay.WaitForOutput("接続 T=", 20000)) << relay.out() << relay.err();
    TcpPeer a, b;
    ASSERT_TRUE(a.Connect(tcp));
    ASSERT_TRUE(b.Connect(tcp));

    // Both ways at once, each on a thread of its own, until the relay is gone.
    std::atomic<bool> stop{false};
    std::vector<std::thread> traffic;
    traffic.emplace_back([&] {
        for (std::size_t off = 0; !stop; off += 32768) pty.Write(PatternBytes(32768, off), std::chrono::milliseconds(200));
    });
    traffic.emplace_back([&] {
        while (!stop) pty.Read(1 << 20, std::chrono::milliseconds(50));
    });
    traffic.emplace_back([&] {
        // A send fails once the relay has closed the connection.
        for (std::size_t off = 0; !stop && a.SendAll(PatternBytes(16384, off)); off += 16384) {
        }
    });
    for (TcpPeer* peer : {&a, &b})
        traffic.emplace_back([&, peer] {
            while (!stop) peer->Receive(1 << 20, 50);
        });
    EXPECT_TRUE(relay.WaitForOutput("->受 C=", 20000));
    EXPECT_TRUE(relay.WaitForOutput("->受 T=", 20000));
    // One more second of traffic, the relay's output read all along.
    relay.WaitForOutput("\x01", 1000);
    relay.Signal(SIGTERM);
    const int code = relay.Wait(30000);
    stop = true;
    for (auto& t : traffic) t.join();
    EXPECT_EQ(code, 0) << relay.err();
    EXPECT_NE(relay.out().find("切断 C="), std::string::npos);

    // The settings: every key there, with the values the relay ran with.
    const std::string ini = ReadFileBytes(iniPath);
    EXPECT_EQ(IniShapeProblem(ini), "") << ini;
    const std::pair<const char*, std::vector<const char*>> keys[] = {
        {"POS", {"XPOS", "YPOS", "WIDTH", "HEIGHT"}},
        {"COM", {"PORT", "BAUDRATE", "BYTESIZE", "PARITY", "STOPBIT", "XONOFF", "PARITYCHAR", "DTR", "RTS"}},
        {"TCPIP", {"PORT", "SRV_CLI"}},
        {"START", {"CONECT", "ICON"}},
        {"DATA", {"LISTSAVE", "DSPHEX"}},
        {"SETTING", {"DISABLE"}},
    };
    for (const auto& [section, names] : keys)
        for (const char* key : names)
            EXPECT_NE(ProfileGetString(section, key, "\x7f", 256, iniPath), "\x7f") << section << "/" << key << "\n" << ini;
    EXPECT_EQ(ProfileGetString("COM", "PORT", "", 256, iniPath), pty.slavePath());
    EXPECT_EQ(ProfileGetInt("TCPIP", "PORT", 0, iniPath), tcp);
    EXPECT_EQ(ProfileGetInt("START", "CONECT", 0, iniPath), 1);
    EXPECT_EQ(ProfileGetInt("DATA", "LISTSAVE", 0, iniPath), 1);

    // The daily log: every line stamped and ended by CR LF, none cut or joined.
    std::size_t lines = 0;
    std::string firstBad;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("Log" + instance))) {
        const std::string name = entry.path().filename();
        EXPECT_EQ(name.size(), 20u) << name;  // YYYYMMDD_Fenwick.log
        EXPECT_TRUE(name.ends_with("_Fenwick.log")) << name;
        const std::string log = ReadFileBytes(entry.path());
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
        for (std::size_t pos = 0; pos < log.size();) {
            std::size_t end = log.find("\r\n", pos);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(pos, end - pos);
            if (firstBad.empty() && (!StartsWithStamp(line) || line.find_first_of("\r\n") != std::string::npos))
                firstBad = "line " + std::to_string(lines) + ": " + line.substr(0, 60);
            ++lines;
            pos = end + 2;
        }
    }
    EXPECT_EQ(firstBad, "");
    EXPECT_GT(lines, 4u);
}

TEST(RobustShutdown, SigtermWithClientsThatNeverReadEndsAtOnce) {
    constexpr int kClients = 10;
    // Longest the exit may take: a relay that waited for its clients would take
    // seconds per client.
    constexpr int kExitBoundMs = 5000;
    TempDir dir;
    PtyPair pty;
    const std::string instance = "s" + std::to_string(getpid());
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    const int tcp = WriteServerSettings(iniPath, pty);
    ASSERT_GT(tcp, 0);
    ChildProcess relay({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(relay.WaitForOutput("接続 T=", 20000)) << relay.out() << relay.err();
    std::vector<TcpPeer> clients(kClients);
    for (auto& c : clients) {
        ASSERT_TRUE(c.ConnectNarrow(tcp));
        ASSERT_TRUE(relay.WaitForOutput("接続 T=127.0.0.1      (" + std::to_string(c.LocalPort()) + ")", 20000));
    }

    // More than the kernel holds for a client that does not read, less than
    // its queue could add: every client is left with bytes waiting.
    std::atomic<bool> fed{false}, written{true};
    std::thread feeder([&] {
        // Printable bytes: their log lines are no longer than they are.
        for (std::size_t off = 0; off < 160 * 1024 && written; off += 4096) {
            written = pty.Write(std::string(4096, static_cast<char>('a' + off / 4096 % 26)), std::chrono::milliseconds(10000));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fed = true;
    });
    // The relay's output is read all along, so that it never waits on it.
    for (int i = 0; i < 200 && !fed; ++i) relay.WaitForOutput("\x01", 100);
    feeder.join();
    EXPECT_TRUE(written);
    relay.WaitForOutput("\x01", 500);
    const std::size_t closedBefore = relay.out().find("切断 T=127.0.0.1");
    EXPECT_EQ(closedBefore, std::string::npos) << "a client was dropped before the signal";

    const auto start = std::chrono::steady_clock::now();
    relay.Signal(SIGTERM);
    const int code = relay.Wait(kExitBoundMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(code, 0) << "still running after " << kExitBoundMs << " ms\n" << relay.err();
    std::printf("exit after SIGTERM with %d clients that never read: %lld ms\n", kClients,
                static_cast<long long>(took.count()));
    for (auto& c : clients) {
        const std::string tag = "T=127.0.0.1      (" + std::to_string(c.LocalPort()) + ")";
        EXPECT_NE(relay.out().find("切断 " + tag), std::string::npos) << tag;
    }
    EXPECT_NE(relay.out().find("切断 C="), std::string::npos);
    const std::string ini = ReadFileBytes(iniPath);
    EXPECT_EQ(IniShapeProblem(ini), "") << ini;
    EXPECT_EQ(ProfileGetInt("TCPIP", "PORT", 0, iniPath), tcp);
    EXPECT_EQ(ProfileGetInt("START", "CONECT", 0, iniPath), 1);
    EXPECT_NE(ProfileGetString("POS", "XPOS", "\x7f", 256, iniPath), "\x7f") << ini;
}

}  // namespace
