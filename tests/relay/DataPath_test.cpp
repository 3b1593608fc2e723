// Bytes through the relay, both ways, with the relay handling every event:
// a pseudo-terminal is the serial cable, sockets on 127.0.0.1 the network.
#include "platform/Messages.h"
#include "net/LinkSocket.h"
#include "support/PtyPair.h"
#include "relay/RelayFixture.h"

#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// How long the slow-port test keeps the port's far end from reading once the
// relay holds the network back, the resident growth it allows (a check that
// memory is bounded, not a measure), and its hang guard for the drain.
constexpr std::chrono::milliseconds kStall{3000};
constexpr long long kMostGrowth = 8 * 1024 * 1024;
constexpr int kDrainPatience = 120000;

// Resident memory of this process in bytes.
long long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// `n` bytes of text that count up ("00000000,00000001,..."), so that order
// shows, and each block's log line is no longer than the block.
std::string CountingText(std::size_t n) {
    std::string text;
    text.reserve(n + 16);
    char record[16];
    for (std::size_t i = 0; text.size() < n; ++i) {
        std::snprintf(record, sizeof record, "%08zu,", i);
        text += record;
    }
    text.resize(n);
    return text;
}

// `n` bytes of counting text written with the eleven letters from `zero` on,
// the last for the comma ("aaaaaaaak..." for 'a'), so that two senders' bytes
// can be told apart by case.
std::string LetteredText(std::size_t n, char zero) {
    std::string text = CountingText(n);
    for (char& c : text) c = static_cast<char>(c == ',' ? zero + 10 : zero + (c - '0'));
    return text;
}

class DataPathTest : public PtyRelayTest {
protected:
    // Connects a client (narrow: see TcpPeer::ConnectNarrow) and waits until
    // the relay has accepted it.
    void AddClient(TcpPeer& client, bool narrow = false) {
        int before = Slots();
        ASSERT_TRUE(narrow ? client.ConnectNarrow(m_tcp) : client.Connect(m_tcp));
        ASSERT_TRUE(PumpUntil([&] { return Slots() == before + 1; }));
    }
    // What reaches `peer` within `ms`, however slowly it trickles in.
    static std::string ReadFor(TcpPeer& peer, int ms) {
        std::string got;
        char buf[65536];
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            const ssize_t n = recv(peer.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            else QThread::msleep(1);
        }
        return got;
    }
};

TEST_F(DataPathTest, ServerCarriesBytesBothWaysWithSeveralClients) {
    StartRelay();
    TcpPeer a, b;
    AddClient(a);
    AddClient(b);
    ASSERT_TRUE(a.SendAll("AB\r\n"));
    EXPECT_EQ(ReadPtyPumping(4), "AB\r\n");
    const std::string aPort = std::to_string(a.LocalPort());
    ASSERT_TRUE(WaitForLine("送-> C="));
    EXPECT_EQ(HistoryStartingWith("->受 T=")[0], "->受 T=127.0.0.1      (" + aPort + ")AB<CR><LF>");
    EXPECT_EQ(HistoryStartingWith("送-> C=")[0], "送-> C=" + std::string(kBlank15) + PortText() + "AB<CR><LF>");

    ASSERT_TRUE(m_pty.Write(std::string("x\x02\x82\xa0", 4)));
    EXPECT_EQ(ReceivePumping(a, 4), std::string("x\x02\x82\xa0", 4));
    EXPECT_EQ(ReceivePumping(b, 4), std::string("x\x02\x82\xa0", 4));
    ASSERT_TRUE(PumpUntil([&] { return HistoryStartingWith("送-> T=").size() == 2; }));
    EXPECT_EQ(HistoryStartingWith("->受 C=")[0], "->受 C=" + std::string(kBlank15) + PortText() + "x<STX>あ");
    const auto sent = HistoryStartingWith("送-> T=");
    EXPECT_EQ(sent[0], "送-> T=127.0.0.1      (" + aPort + ")x<STX>あ");
    EXPECT_EQ(sent[1], "送-> T=127.0.0.1      (" + std::to_string(b.LocalPort()) + ")x<STX>あ");
}

TEST_F(DataPathTest, ClientModeCarriesBytesBothWaysWithHexDisplay) {
    TcpPeer server;
    const int port = server.Listen();
    StartRelay("[DATA]\r\nDSPHEX=1\r\n", port);
    TcpPeer link = AcceptPumping(server);
    ASSERT_GE(link.fd(), 0);
    ASSERT_TRUE(link.SendAll("A\r"));
    EXPECT_EQ(ReadPtyPumping(2), "A\r");
    ASSERT_TRUE(m_pty.Write("B"));
    EXPECT_EQ(ReceivePumping(link, 1), "B");
    ASSERT_TRUE(WaitForLine("送-> T="));
    const std::string p = "(" + std::to_string(port) + ")";
    EXPECT_EQ(HistoryStartingWith("->受 T=")[0], "->受 T=127.0.0.1      " + p + "<41><0d>");
    EXPECT_EQ(HistoryStartingWith("送-> T=")[0], "送-> T=127.0.0.1      " + p + "<42>");
}

TEST_F(DataPathTest, BurstWithShortGapsIsOneBlockAndOneLine) {
    StartRelay();
    TcpPeer a;
    AddClient(a);
    // On a busy machine the writer may sleep past the gather pause between
    // two bytes: the burst holds when one of a few tries shows it whole.
    constexpr int kTries = 5;
    std::vector<std::string> lines;
    std::string burst;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        m_relay->ClearHistory();
        burst.clear();
        for (int i = 0; i < 5; ++i) {
            burst += static_cast<char>('a' + (attempt * 5 + i) % 26);
            ASSERT_TRUE(m_pty.Write(burst.substr(burst.size() - 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        EXPECT_EQ(ReceivePumping(a, 5), burst);
        ASSERT_TRUE(WaitForLine("->受 C="));
        QTest::qWait(200);
        lines = HistoryStartingWith("->受 C=");
        if (lines.size() == 1) break;
    }
    EXPECT_EQ(lines, std::vector<std::string>{"->受 C=" + std::string(kBlank15) + PortText() + burst});
}

TEST_F(DataPathTest, MoreThanOneBlockWaitingIsSplitIntoPassesInOrder) {
    StartRelay();
    TcpPeer a;
    AddClient(a);
    const std::string data = PatternBytes(250000);
    std::thread writer([&] { m_pty.Write(data, std::chrono::milliseconds(20000)); });
    const std::string got = ReceivePumping(a, data.size(), 30000);
    writer.join();
    EXPECT_TRUE(got == data) << got.size();
    const auto blocks = HistoryStartingWith("->受 C=");
    EXPECT_GE(blocks.size(), 3u);
    for (const auto& line : blocks) EXPECT_LE(line.size(), 40 + 5 * 102400u);
}

TEST_F(DataPathTest, HandOffWithoutDataLogsNothing) {
    StartRelay();
    const std::size_t before = History().size();
    // A hand-off that carries neither bytes nor an error: a line change, or a
    // refused reopen attempt.
    m_relay->PostMessage(WM_COMM_DATA, reinterpret_cast<std::uintptr_t>(&RelayProbe::Port(*m_relay)), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(History().size(), before);
}

TEST_F(DataPathTest, UnpluggedPortIsReportedRetriedAndResumedSilently) {
    StartRelay();
    TcpPeer a;
    AddClient(a);
    m_pty.Unplug();
    ASSERT_TRUE(WaitForLine("*ER* C="));
    EXPECT_EQ(HistoryStartingWith("*ER* C=")[0].substr(0, 7 + 15 + PortText().size() + 17),
              "*ER* C=" + std::string(kBlank15) + PortText() + "RS232C Read Error");
    ASSERT_TRUE(PumpUntil([&] { return HistoryStartingWith("*ER* C=").size() >= 3; }, 5000));
    const auto errors = HistoryStartingWith("*ER* C=");
    EXPECT_EQ(errors[1], "*ER* C=" + std::string(kBlank15) + PortText() + "RS232C Open Error(No such file or directory)");
    m_pty.Replug();
    const std::size_t settled = HistoryStartingWith("*ER* C=").size();
    QTest::qWait(1500);
    EXPECT_LE(HistoryStartingWith("*ER* C=").size(), settled + 1);
    ASSERT_TRUE(m_pty.Write("back"));
    EXPECT_EQ(ReceivePumping(a, 4), "back");
    ASSERT_TRUE(a.SendAll("too"));
    EXPECT_EQ(ReadPtyPumping(3), "too");
    EXPECT_TRUE(m_relay->SerialOpen());
    EXPECT_EQ(HistoryStartingWith("接続 C=").size(), 1u);  // the silent reopen logs no connect line
}

TEST_F(DataPathTest, DisconnectWhileBytesKeepArrivingLogsNoError) {
    StartRelay();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            m_pty.Write("xxxxxxxx", std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    QTest::qWait(300);
    Disconnect();
    QTest::qWait(300);
    stop = true;
    writer.join();
    EXPECT_TRUE(HistoryStartingWith("*ER*").empty());
    EXPECT_FALSE(SerialOpen());
}

TEST_F(DataPathTest, ClientsThatStopReadingAreClosedAndTheOthersGetEveryByte) {
    constexpr int kStalled = 5;
    StartRelay();
    TcpPeer stalled[kStalled], a;
    for (auto& s : stalled) AddClient(s, true);
    AddClient(a);
    const std::string data = PatternBytes(8 * 1024 * 1024);
    std::thread writer([&] { m_pty.Write(data, std::chrono::milliseconds(60000)); });
    const std::string got = ReceivePumping(a, data.size(), 60000);
    writer.join();
    const auto at = std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
    EXPECT_TRUE(got == data) << got.size() << " bytes, first difference at " << at << ": got "
                             << ::testing::PrintToString(got.substr(std::max<long>(at - 8, 0), 24)) << " for "
                             << ::testing::PrintToString(data.substr(std::max<long>(at - 8, 0), 24));
    ASSERT_TRUE(PumpUntil([&] { return Slots() == 1; }, 15000)) << Slots();
    for (auto& s : stalled) {
        SCOPED_TRACE(s.LocalPort());
        const std::string tag = "T=127.0.0.1      (" + std::to_string(s.LocalPort()) + ")";
        // Among every line: on a busy machine more, smaller blocks push them out of the history.
        const auto errors = LoggedStartingWith("*ER* " + tag);
        ASSERT_EQ(errors.size(), 1u);
        const std::string reason = errors[0].substr(("*ER* " + tag).size());
        EXPECT_TRUE(reason == "No buffer space available" || reason == "Connection timed out") << reason;
        EXPECT_EQ(LoggedStartingWith("切断 " + tag).size(), 1u);
        // Whatever reached it is the stream's beginning, without a gap.
        const std::string prefix = ReadFor(s, 300);
        EXPECT_TRUE(prefix == data.substr(0, prefix.size()))
            << prefix.size() << " bytes, first difference at "
            << std::mismatch(prefix.begin(), prefix.end(), data.begin()).first - prefix.begin();
    }
}

TEST_F(DataPathTest, ClientThatPausesGetsAPrefixThenTheRestWhole) {
    constexpr std::size_t kHead = 4096;
    constexpr std::size_t kChunk = 16 * 1024;
    constexpr std::size_t kMostFed = 4 * 1024 * 1024;
    StartRelay();
    TcpPeer a;
    AddClient(a, true);
    const std::string data = PatternBytes(kMostFed);
    ASSERT_TRUE(m_pty.Write(std::string_view(data).substr(0, kHead)));
    const std::string head = ReceivePumping(a, kHead);
    ASSERT_TRUE(head == data.substr(0, kHead)) << head.size();

    // The client reads nothing for three seconds, less than the stall limit.
    // The device goes on until bytes wait in the client's queue (the kernel
    // holds no more), then a little longer, and stops well before the queue
    // could overflow.
    std::atomic<bool> queued{false};
    std::atomic<std::size_t> fed{kHead};
    std::thread feeder([&] {
        for (int after = 0; fed < kMostFed && after < 2;) {
            if (!m_pty.Write(std::string_view(data).substr(fed, kChunk))) return;
            fed += kChunk;
            after += queued ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    PumpUntil([&] {
        const auto links = m_relay->Links();
        if (!links.empty() && links[0].queued > 0) queued = true;
        return false;
    }, 3000);
    feeder.join();
    EXPECT_TRUE(queued) << "nothing ever waited in the queue";

    const std::string rest = ReceivePumping(a, fed - kHead);
    EXPECT_TRUE(rest == data.substr(kHead, fed - kHead)) << rest.size() << " of " << fed - kHead;
    EXPECT_TRUE(HistoryStartingWith("*ER* T=").empty());
    EXPECT_TRUE(HistoryStartingWith("切断 T=").empty());
    EXPECT_EQ(Slots(), 1);
}

TEST_F(DataPathTest, UrgentByteIsRelayedInItsPlaceAndHoldsUpNoOne) {
    StartRelay();
    TcpPeer urgent, other;
    AddClient(urgent);
    AddClient(other);
    ASSERT_TRUE(urgent.SendAll("a"));
    ASSERT_EQ(send(urgent.fd(), "X", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    ASSERT_TRUE(urgent.SendAll("bc\r\n"));
    EXPECT_EQ(ReadPtyPumping(6), "aXbc\r\n");
    ASSERT_TRUE(urgent.SendAll("more\r\n"));
    EXPECT_EQ(ReadPtyPumping(6), "more\r\n");

    // Another client's round trips go on as before: each well within a bound
    // that a relay stuck on the urgent mark (seconds per turn) would miss.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(other.SendAll("ping"));
        EXPECT_EQ(ReadPtyPumping(4, 2000), "ping");
        ASSERT_TRUE(m_pty.Write("pong"));
        EXPECT_EQ(ReceivePumping(other, 4, 2000), "pong");
        EXPECT_LT(t.elapsed(), 2000);
    }
}

TEST_F(DataPathTest, ClientThatHalfClosesGetsTheDevicesAnswerThenTheClose) {
    StartRelay();
    TcpPeer client;
    AddClient(client);
    ASSERT_TRUE(client.SendAll("cmd\r"));
    ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
    EXPECT_EQ(ReadPtyPumping(4), "cmd\r");
    ASSERT_TRUE(m_pty.Write("OK\r\n"));
    EXPECT_EQ(ReceivePumping(client, 4), "OK\r\n");
    EXPECT_TRUE(PumpUntil([&] { return client.WaitClosed(0); }));
    const std::string tag = "T=127.0.0.1      (" + std::to_string(client.LocalPort()) + ")";
    EXPECT_EQ(HistoryStartingWith("送-> " + tag), std::vector<std::string>{"送-> " + tag + "OK<CR><LF>"});
    EXPECT_EQ(HistoryStartingWith("切断 " + tag), std::vector<std::string>{"切断 " + tag});
    EXPECT_TRUE(HistoryStartingWith("*ER*").empty());
    EXPECT_EQ(Slots(), 0);
}

TEST_F(DataPathTest, SlowPortHoldsTheNetworkBackWithoutDroppingOrPilingUp) {
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    TcpPeer a;
    ASSERT_NO_FATAL_FAILURE(AddClient(a));
    const std::string data = CountingText(12 * kMiB);
    const long long before = ResidentBytes();
    std::atomic<bool> sendDone{false};
    bool sentAll = false;
    std::thread sender([&] {
        sentAll = a.SendAll(data);
        sendDone = true;
    });

    // The port's far end reads nothing: the relay fills the port's queue up to
    // its bound, then leaves the rest to TCP and goes on with the serial side.
    const CommHandle port = RelayProbe::Port(*m_relay).hComm.load();
    std::uint32_t mostQueued = 0;
    const auto noteQueued = [&] {
        std::uint32_t n = 0;
        if (SerialOutputQueued(port, &n)) mostQueued = std::max(mostQueued, n);
    };
    EXPECT_TRUE(PumpUntil([&] {
        noteQueued();
        return !RelayProbe::Gate(*m_relay).Held().empty();
    }, 20000)) << "the relay never held the network back";
    ASSERT_TRUE(m_pty.Write("ping"));
    std::string ping;
    PumpUntil([&] {
        noteQueued();
        ping += a.Receive(4 - ping.size(), 1);
        return ping.size() >= 4;
    });
    EXPECT_EQ(ping, "ping") << "the serial side stopped while the network was held";
    QElapsedTimer stall;
    stall.start();
    PumpUntil([&] {
        noteQueued();
        return stall.elapsed() > kStall.count();
    }, kStall.count() * 2);
    const long long grown = ResidentBytes() - before;
    std::cout << "[ FIGURES  ] slow port: resident memory grew by " << grown / 1024 << " KiB, at most "
              << mostQueued << " bytes waited for the port\n";
    EXPECT_LE(mostQueued, kCommQueue + 2 * kCommBlock);
    EXPECT_LT(grown, kMostGrowth);
    EXPECT_FALSE(sendDone) << "the relay took in everything";

    // The far end reads again: every byte comes, in order.
    QElapsedTimer drain;
    drain.start();
    std::atomic<bool> readDone{false};
    std::string got;
    std::thread reader([&] {
        got = m_pty.Read(data.size(), std::chrono::milliseconds(kDrainPatience));
        readDone = true;
    });
    PumpUntil([&] { return readDone.load(); }, kDrainPatience + 5000);
    std::cout << "[ FIGURES  ] slow port: 12 MiB drained in " << drain.elapsed() << " ms\n";
    reader.join();
    if (!sendDone) shutdown(a.fd(), SHUT_RDWR);  // a failed test must not hang in the send
    sender.join();
    EXPECT_TRUE(sentAll);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "first difference at " << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
    EXPECT_TRUE(HistoryStartingWith("*ER*").empty()) << HistoryStartingWith("*ER*")[0];
}

TEST_F(DataPathTest, ClientsHeldBackBySlowPortAreServedInTurn) {
    StartRelay();
    TcpPeer a, b;
    AddClient(a);
    AddClient(b);
    // Each client's bytes are letters of its own case, so that the port's
    // stream can be split again by sender.
    const std::string fromA = LetteredText(kMiB, 'a'), fromB = LetteredText(kMiB, 'A');
    std::atomic<int> sendsDone{0};
    std::thread senderA([&] { a.SendAll(fromA), ++sendsDone; });
    std::thread senderB([&] { b.SendAll(fromB), ++sendsDone; });
    EXPECT_TRUE(PumpUntil([&] { return RelayProbe::Gate(*m_relay).Held().size() == 2; }, 20000))
        << "the relay did not hold both clients back";
    const std::size_t heldAt = History().size();

    std::atomic<bool> readDone{false};
    std::string got;
    std::thread reader([&] {
        got = m_pty.Read(2 * kMiB, std::chrono::milliseconds(kDrainPatience));
        readDone = true;
    });
    PumpUntil([&] { return readDone.load(); }, kDrainPatience + 5000);
    reader.join();
    for (TcpPeer* peer : {&a, &b})
        if (sendsDone < 2) shutdown(peer->fd(), SHUT_RDWR);  // a failed test must not hang in the send
    senderA.join();
    senderB.join();
    std::string gotA, gotB;
    for (char c : got) (std::islower(static_cast<unsigned char>(c)) ? gotA : gotB) += c;
    EXPECT_TRUE(gotA == fromA) << gotA.size();
    EXPECT_TRUE(gotB == fromB) << gotB.size();

    // Once held, neither had to wait until the other was done.
    const std::string lineA = "->受 T=127.0.0.1      (" + std::to_string(a.LocalPort()) + ")";
    const std::string lineB = "->受 T=127.0.0.1      (" + std::to_string(b.LocalPort()) + ")";
    std::vector<char> turns;
    const auto lines = History();
    for (std::size_t i = heldAt; i < lines.size(); ++i) {
        if (lines[i].rfind(lineA, 0) == 0) turns.push_back('a');
        if (lines[i].rfind(lineB, 0) == 0) turns.push_back('b');
    }
    const auto firstA = std::find(turns.begin(), turns.end(), 'a'), lastA = std::find(turns.rbegin(), turns.rend(), 'a').base();
    const auto firstB = std::find(turns.begin(), turns.end(), 'b'), lastB = std::find(turns.rbegin(), turns.rend(), 'b').base();
    EXPECT_TRUE(firstB < lastA && firstA < lastB) << std::string(turns.begin(), turns.end());
}

TEST_F(DataPathTest, EightMebibytesEachWayArriveWholeAndInOrder) {
    StartRelay();
    TcpPeer a;
    AddClient(a);
    const std::string toSerial = PatternBytes(8 * 1024 * 1024, 7);
    const std::string toNet = PatternBytes(8 * 1024 * 1024, 11);
    std::string fromNet, fromPty;
    std::atomic<int> finished{0};
    // Writers and readers run on their own threads; the window thread only
    // handles the relay's events.
    std::thread netWriter([&] { a.SendAll(toSerial); });
    std::thread ptyWriter([&] { m_pty.Write(toNet, std::chrono::milliseconds(60000)); });
    std::thread netReader([&] {
        fromNet = a.Receive(toNet.size(), 60000);
        ++finished;
    });
    std::thread ptyReader([&] {
        fromPty = m_pty.Read(toSerial.size(), std::chrono::milliseconds(60000));
        ++finished;
    });
    PumpUntil([&] { return finished == 2; }, 65000);
    netWriter.join();
    ptyWriter.join();
    netReader.join();
    ptyReader.join();
    EXPECT_TRUE(fromPty == toSerial) << fromPty.size();
    EXPECT_TRUE(fromNet == toNet) << fromNet.size();
}

}  // namespace
