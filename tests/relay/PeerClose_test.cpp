// How connections end: a client that half-closes gets the device's answer
// whole, one that simply closes while the device talks ends with its close
// line alone, and a server's close in client mode is followed by the
// reconnect at once.
#include "relay/RelayFixture.h"
#include "support/Stopwatch.h"
#include "support/PtyPair.h"

#include "support/Stopwatch.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

class PeerCloseTest : public PtyRelayTest {
protected:
    void AddClient(TcpPeer& client) {
        const int before = Slots();
        ASSERT_TRUE(client.Connect(m_tcp));
        ASSERT_TRUE(PumpUntil([&] { return Slots() == before + 1; }));
    }
};

TEST_F(PeerCloseTest, AHalfClosedClientGetsALongAnswerWhole) {
    constexpr std::size_t kAnswer = 1 << 20;
    StartRelay();
    TcpPeer client;
    AddClient(client);
    ASSERT_TRUE(client.SendAll("dump\r"));
    ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
    ASSERT_EQ(ReadPtyPumping(5), "dump\r");
    // The device answers at its own pace, longer than the relay's linger.
    std::string answer(kAnswer, '\0');
    for (std::size_t i = 0; i < kAnswer; ++i) answer[i] = static_cast<char>('a' + i % 26);
    std::thread device([&] {
        for (std::size_t at = 0; at < kAnswer; at += 64 * 1024) {
            if (!m_pty.Write(answer.substr(at, 64 * 1024), std::chrono::seconds(10))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string got;
    const bool closed = PumpUntil([&] {
        got += client.ReceiveFor(0);
        return client.WaitClosed(0);
    }, 30000);
    device.join();
    got += client.ReceiveFor(0);
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_EQ(got.size(), kAnswer);
    EXPECT_TRUE(got == answer) << "the answer arrived cut or changed";
    EXPECT_TRUE(HistoryStartingWith("*ER*").empty());
}

// How a device answers a command: after `delay`, `chunks` pieces of
// `chunkBytes`, `pause` apart.
struct SlowAnswer {
    const char* name;
    std::chrono::milliseconds delay;
    std::size_t chunks;
    std::size_t chunkBytes;
    std::chrono::milliseconds pause;
};

void PrintTo(const SlowAnswer& a, std::ostream* os) { *os << a.name; }

class HalfCloseAnswerTest : public PeerCloseTest, public ::testing::WithParamInterface<SlowAnswer> {};

TEST_P(HalfCloseAnswerTest, AHalfClosedClientGetsASlowLateOrPausedAnswerWhole) {
    const SlowAnswer& a = GetParam();
    StartRelay();
    TcpPeer client;
    AddClient(client);
    ASSERT_TRUE(client.SendAll("DUMP\r"));
    ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
    ASSERT_EQ(ReadPtyPumping(5), "DUMP\r");
    const std::string answer = PatternBytes(a.chunks * a.chunkBytes);
    std::thread device([&] {
        std::this_thread::sleep_for(a.delay);
        for (std::size_t i = 0; i < a.chunks; ++i) {
            if (i > 0) std::this_thread::sleep_for(a.pause);
            if (!m_pty.Write(answer.substr(i * a.chunkBytes, a.chunkBytes), std::chrono::seconds(10))) return;
        }
    });
    std::string got;
    const bool closed = PumpUntil([&] {
        got += client.ReceiveFor(0);
        return client.WaitClosed(0);
    }, 30000);
    device.join();
    got += client.ReceiveFor(0);
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer) << "the answer arrived cut or changed";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HalfCloseAnswerTest,
    ::testing::Values(
        // 960 bytes at 960 bytes a second: reading passes of a second each.
        SlowAnswer{"Trickle", std::chrono::milliseconds(0), 40, 24, std::chrono::milliseconds(25)},
        // The device thinks for longer than a quick linger before it answers.
        SlowAnswer{"LateStart", std::chrono::milliseconds(600), 4, 64 * 1024, std::chrono::milliseconds(50)},
        // ... or pauses in the middle of its answer.
        SlowAnswer{"PauseInside", std::chrono::milliseconds(0), 2, 256 * 1024, std::chrono::milliseconds(700)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerCloseTest, BlocksForAClosedClientAreLoggedAsSentOnlyWhenItTookThem) {
    StartRelay();
    std::atomic<bool> stop{false}, talking{true};
    // A device that talks all the time: numbered lines, a pass every few of them.
    std::thread device([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "L%06d\r\n", i);
            if (talking) m_pty.Write(line, std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TcpPeer client;
        AddClient(client);
        const std::string tag = "送-> T=127.0.0.1      (" + std::to_string(client.LocalPort()) + ")";
        // A polling client: it asks, reads a while and closes; the device
        // pauses around the close, and what it says next meets a closed socket.
        ASSERT_TRUE(client.SendAll("?\r"));
        std::string got;
        PumpUntil([&] {
            got += client.ReceiveFor(0);
            return false;
        }, 300);
        talking = false;
        PumpUntil([&] {
            got += client.ReceiveFor(0);
            return false;
        }, 1500);
        got += client.ReceiveFor(0);
        client.Close();
        talking = true;
        // The relay learns of the close from its next send, and ends the connection at once.
        EXPECT_TRUE(PumpUntil([&] { return Slots() == 0; }, 5000));
        for (const std::string& line : LoggedStartingWith(tag)) {
            const std::string data = line.substr(tag.size());
            // Every number the log says was sent, the client got.
            for (std::size_t at = data.find("L0"); at != std::string::npos; at = data.find("L0", at + 1))
                EXPECT_NE(got.find(data.substr(at, 7)), std::string::npos) << "logged as sent, never received: " << line;
        }
    }
    stop = true;
    device.join();
    EXPECT_TRUE(HistoryStartingWith("*ER* T=").empty());
}

TEST_F(PeerCloseTest, ClosedConnectionsTakeNoPlaceFromNewOnes) {
    StartRelay();
    // Twice as many polling clients as places: each closes before the next comes.
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE(wave);
        std::vector<TcpPeer> clients(kMaxLinks);
        for (auto& c : clients) ASSERT_TRUE(c.Connect(m_tcp));
        ASSERT_TRUE(PumpUntil([&] { return LoggedStartingWith("接続 T=127.0.0.1").size() >= (wave + 1u) * kMaxLinks; }, 20000));
        for (auto& c : clients) {
            ASSERT_TRUE(c.SendAll("?\r"));
            if (wave == 0) ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);  // half-closed: still waits for an answer
            else c.Close();
        }
        PumpUntil([] { return false; }, 200);
    }
    // The next one is served at once, not refused.
    TcpPeer late;
    ASSERT_TRUE(late.Connect(m_tcp));
    ASSERT_TRUE(m_pty.Write("for the late one\n"));
    EXPECT_TRUE(PumpUntil([&] { return late.ReceiveFor(0).find("for the late one") != std::string::npos; }, 10000));
    EXPECT_TRUE(LoggedStartingWith("*ER* T=").empty()) << LoggedStartingWith("*ER* T=")[0];
}

TEST_F(PeerCloseTest, AClientThatClosesWhileTheDeviceTalksEndsWithItsCloseLineAlone) {
    StartRelay();
    std::atomic<bool> stop{false}, talking{true};
    std::thread device([&] {
        // A line now and then, with pauses that end the relay's reading passes.
        for (int i = 0; i < 1000 && !stop; ++i) {
            if (talking) m_pty.Write("0123456789abcdef0123456789abcdef\r\n", std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TcpPeer client;
        AddClient(client);
        const std::string tag = "T=127.0.0.1      (" + std::to_string(client.LocalPort()) + ")";
        ASSERT_TRUE(PumpUntil([&] { return !HistoryStartingWith("送-> " + tag).empty(); }));
        // It reads all it was sent and closes in order; the device goes on
        // talking, and the relay's next blocks meet a socket that is gone.
        talking = false;
        Wait(100);
        client.ReceiveFor(0);
        client.Close();
        talking = true;
        ASSERT_TRUE(PumpUntil([&] { return Slots() == 0; }, 10000));
        EXPECT_EQ(HistoryStartingWith("切断 " + tag).size(), 1u);
        const auto errors = HistoryStartingWith("*ER* " + tag);
        EXPECT_TRUE(errors.empty()) << errors[0];
    }
    stop = true;
    device.join();
}

TEST_F(PeerCloseTest, TheServersCloseIsFollowedByTheReconnectAtOnce) {
    TcpPeer server;
    const int tcp = server.Listen();
    StartRelay({}, tcp);
    TcpPeer current = AcceptPumping(server);
    ASSERT_GE(current.fd(), 0);
    // The quickest of three: a relay that lingers on the server's close
    // (half a second) never comes back sooner.
    std::int64_t quickest = -1;
    for (int round = 0; round < 3; ++round) {
        Stopwatch t;
        t.start();
        current.Close();
        current = AcceptPumping(server);
        ASSERT_GE(current.fd(), 0) << "no reconnect";
        quickest = quickest < 0 ? t.elapsed() : std::min(quickest, t.elapsed());
    }
    EXPECT_LT(quickest, 400);
    EXPECT_TRUE(HistoryStartingWith("*ER*").empty());
}

TEST_F(PeerCloseTest, ClientBytesSentWhileThePortIsGoneArriveWholeOnceItReturns) {
    StartRelay();
    TcpPeer client;
    AddClient(client);
    m_pty.Unplug();
    ASSERT_TRUE(WaitForLine("*ER* C="));
    std::string sent;
    for (int i = 0; i < 200; ++i) sent += "block " + std::to_string(i) + "\n";
    ASSERT_TRUE(client.SendAll(sent));
    Wait(1500);  // the relay reopens the port meanwhile, and fails
    m_pty.Replug();
    EXPECT_EQ(ReadPtyPumping(sent.size()), sent);
}

TEST_F(PeerCloseTest, ClientBytesSentWhileThePortIsGoneLongAreDroppedWithOneLine) {
    StartRelay();
    TcpPeer client;
    AddClient(client);
    m_pty.Unplug();
    ASSERT_TRUE(WaitForLine("*ER* C="));
    // Held a while for a quick replug, then read, logged and dropped.
    ASSERT_TRUE(client.SendAll("early\n"));
    ASSERT_TRUE(PumpUntil([&] { return !LoggedStartingWith("->受 T=").empty(); }, 15000));
    ASSERT_TRUE(client.SendAll("late!\n"));
    ASSERT_TRUE(PumpUntil([&] { return LoggedStartingWith("->受 T=").size() == 2; }));
    m_pty.Replug();
    const std::string dropped = "*ER* C=" + std::string(kBlank15) + PortText() +
                                "RS232C Write Error(ポートが5秒を超えて使えないため、12 バイトを書き込まずに捨てました)";
    ASSERT_TRUE(PumpUntil([&] { return !LoggedStartingWith(dropped).empty(); }, 15000)) << ::testing::PrintToString(History());
    EXPECT_EQ(LoggedStartingWith("*ER* C=" + std::string(kBlank15) + PortText() + "RS232C Write Error").size(), 1u);
    // Nothing of it runs on the device after its return; what comes now does.
    ASSERT_TRUE(client.SendAll("now\n"));
    EXPECT_EQ(ReadPtyPumping(4), "now\n");
    EXPECT_TRUE(LoggedStartingWith("送-> C=").size() == 1);
}

TEST_F(PeerCloseTest, AllowServesAListedAddressAndClosesAnotherBeforeAByteCrosses) {
    StartRelay("ALLOW=127.0.0.1\r\n");
    TcpPeer listed;
    AddClient(listed);
    // From 127.0.0.2, twice: closed at once, one line for the address.
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(m_tcp));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        TcpPeer other(fd);
        ASSERT_TRUE(m_pty.Write("for the listed one\n"));
        EXPECT_TRUE(PumpUntil([&] { return other.WaitClosed(0); })) << "the other address was served";
        EXPECT_EQ(other.ReceiveFor(0), "") << "bytes crossed to a refused connection";
    }
    EXPECT_EQ(Slots(), 1);
    const auto refused = HistoryStartingWith("*ER* T=127.0.0.2");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].substr(refused[0].find(')') + 1), "Permission denied");
    EXPECT_TRUE(PumpUntil([&] { return listed.ReceiveFor(0).find("for the listed one") != std::string::npos; }));
}

}  // namespace
