// One connection on the event loop over loopback, with the loop turned in
// bounded steps on the test's thread: bytes both ways, reads the owner asks
// for, the queue (its bound, stall, hold and failures), urgent bytes, the
// linger after the peer's close, the peer's acknowledgement, and a
// connection destroyed by its owner from inside its own events.
#include "net/Connection.h"

#include "support/OpenFds.h"
#include "support/TcpPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hang guard for anything that waits on the other end.
constexpr milliseconds kPatience{10000};
// Longest single turn of the loop.
constexpr milliseconds kTurn{5};
// How long an event that must not come is given to come.
constexpr milliseconds kSettle{200};
// Bound of a queue that the tests never fill.
constexpr std::size_t kRoomyQueue = 64 << 20;
// Size of the blocks the queue tests send.
constexpr std::size_t kBlock = 16 * 1024;
// A stall limit no test should reach, and one a test waits for.
constexpr milliseconds kNoStall{60000};
constexpr milliseconds kTestStall{200};
// The sender's smallest kernel buffer, so that bytes soon wait in the queue.
// (The peer keeps its own: with a window smaller than a segment, loopback TCP
// falls back on probes that back off for seconds.)
constexpr int kTinyBuffer = 4096;

// Bytes that do not repeat at block boundaries, so a lost or doubled block shows.
std::string Pattern(std::size_t offset, std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((offset + i) % 251);
    return s;
}

SharedBytes Bytes(const std::string& s) {
    return std::make_shared<const std::vector<unsigned char>>(s.begin(), s.end());
}

// Turns `io` until `done` holds or `patience` has passed; gives done().
template <typename Pred>
bool RunUntil(asio::io_context& io, Pred done, milliseconds patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!done() && Clock::now() < deadline) {
        io.restart();
        if (io.run_for(kTurn) == 0) std::this_thread::sleep_for(milliseconds{1});
    }
    return done();
}

// Turns `io` for `time`, giving an event that must not come its chance.
void Settle(asio::io_context& io, milliseconds time = kSettle) {
    RunUntil(io, [] { return false; }, time);
}

// An integer socket option of `fd`, or -1 when it cannot be read.
int Option(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// Everything a connection told its owner.
struct Recorder {
    Connection::Events Events() {
        Connection::Events e;
        e.onData = [this](const unsigned char* data, std::size_t n) {
            received.append(reinterpret_cast<const char*>(data), n);
            ++dataCalls;
        };
        e.onPeerClosed = [this] { ++peerClosed; };
        e.onEnded = [this](CloseReason reason, std::error_code ec) {
            ended.push_back({reason, ec});
            endedInsideSend = endedInsideSend || sending;
        };
        e.onAcknowledged = [this](std::uint64_t acked) { acknowledged.push_back(acked); };
        e.untilDeviceQuiet = [this] { return untilQuiet ? untilQuiet() : milliseconds::zero(); };
        return e;
    }
    // Sends `s` as the owner does, noting that an end told meanwhile came from inside Send.
    bool Send(Connection& c, const std::string& s) {
        sending = true;
        const bool taken = c.Send(Bytes(s));
        sending = false;
        return taken;
    }

    struct End {
        CloseReason reason;
        std::error_code ec;
    };
    std::string received;
    int dataCalls = 0;
    int peerClosed = 0;
    std::vector<End> ended;
    std::vector<std::uint64_t> acknowledged;
    std::function<milliseconds()> untilQuiet;
    bool sending = false;
    bool endedInsideSend = false;
};

// Reads a peer on a thread of its own, from `delay` on, `chunk` bytes at a
// time with `pace` between reads, until stopped or the hang guard runs out.
class Reader {
public:
    Reader(TcpPeer& peer, milliseconds delay, std::size_t chunk = 65536, milliseconds pace = milliseconds{0})
        : m_thread([this, &peer, delay, chunk, pace] { Run(peer, delay, chunk, pace); }) {}
    ~Reader() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::string Got() {
        std::lock_guard lock(m_mutex);
        return m_got;
    }

private:
    void Run(TcpPeer& peer, milliseconds delay, std::size_t chunk, milliseconds pace) {
        const auto start = Clock::now() + delay;
        while (!m_stop && Clock::now() < start) std::this_thread::sleep_for(milliseconds{1});
        const auto deadline = Clock::now() + 3 * kPatience;
        while (!m_stop && Clock::now() < deadline) {
            const std::string got = peer.Receive(chunk, 1);
            {
                std::lock_guard lock(m_mutex);
                m_got += got;
            }
            if (pace.count() > 0) std::this_thread::sleep_for(pace);
        }
    }

    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_got;
    std::thread m_thread;
};

// Which side of the connection the relay's end is.
enum class Side { Accepted, Made };

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop's own descriptors come with its first socket and stay until its end.
        asio::ip::tcp::socket(m_io).open(asio::ip::tcp::v4());
        m_fdsBefore = OpenFdCount();
    }
    void TearDown() override {
        m_connection.reset();
        Settle(m_io, milliseconds{20});
        EXPECT_EQ(m_fdsBefore, OpenFdCount()) << "a descriptor was left open";
    }

    // The relay's end of a connection with `peer`, accepted from it (a
    // narrow peer: a 4 KiB receive window) or made to it.
    asio::ip::tcp::socket Pair(TcpPeer& peer, Side side = Side::Accepted, bool narrow = false) {
        if (side == Side::Made) {
            TcpPeer server;
            const int port = server.Listen();
            asio::ip::tcp::socket s(m_io);
            s.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
            peer = server.Accept(static_cast<int>(kPatience.count()));
            return s;
        }
        asio::ip::tcp::acceptor acceptor(m_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        const int port = acceptor.local_endpoint().port();
        EXPECT_TRUE(narrow ? peer.ConnectNarrow(port) : peer.Connect(port));
        return acceptor.accept();
    }

    // A connection on `socket` that tells m_events.
    Connection& Open(asio::ip::tcp::socket socket, std::size_t queueBytes = kRoomyQueue) {
        m_connection = std::make_unique<Connection>(std::move(socket), queueBytes, m_events.Events());
        return *m_connection;
    }

    // Sends blocks of the pattern after those taken so far until `count` were
    // taken or one was refused, letting the loop turn between them; the number taken.
    int SendBlocks(int count) {
        for (int i = 0; i < count; ++i) {
            m_io.restart();
            m_io.poll();
            if (!m_connection || !m_events.Send(*m_connection, Pattern(m_sent, kBlock))) return i;
            m_sent += kBlock;
        }
        return count;
    }

    // Whether onEnded came, once and with `reason`.
    bool EndedOnceWith(CloseReason reason) const {
        return m_events.ended.size() == 1 && m_events.ended[0].reason == reason;
    }

    asio::io_context m_io;
    Recorder m_events;
    std::unique_ptr<Connection> m_connection;
    std::size_t m_sent = 0;  // bytes of the pattern the connection took

private:
    std::size_t m_fdsBefore = 0;
};

// ---- Either side

class ConnectionSideTest : public ConnectionTest, public ::testing::WithParamInterface<Side> {};

TEST_P(ConnectionSideTest, BytesCrossBothWaysAndAreCounted) {
    TcpPeer peer;
    Connection& c = Open(Pair(peer, GetParam()));
    EXPECT_EQ(c.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(static_cast<int>(c.PeerPort()), peer.LocalPort());
    const auto opened = c.LastActivity();

    const std::string up("hello\r\n\x00\xff", 9);
    ASSERT_TRUE(peer.SendAll(up));
    c.Read(64);
    EXPECT_TRUE(c.Reading());
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_events.received.size() >= up.size(); }));
    EXPECT_EQ(m_events.received, up);
    EXPECT_FALSE(c.Reading());
    EXPECT_GT(c.LastActivity(), opened);

    const std::string down("\x1b" "down\x00", 6);
    ASSERT_TRUE(c.Send(Bytes(down)));
    // A part of a shared block: only its own bytes go.
    const SharedBytes shared = Bytes("--part--");
    ASSERT_TRUE(c.Send(shared, 2, 4));
    EXPECT_EQ(c.Taken(), down.size() + 4);
    std::string got;
    ASSERT_TRUE(RunUntil(m_io, [&] {
        got += peer.ReceiveFor(0);
        return got.size() >= down.size() + 4;
    }));
    EXPECT_EQ(got, down + "part");
    EXPECT_EQ(c.Written(), c.Taken());
    EXPECT_EQ(c.Queued(), 0u);
    EXPECT_EQ(c.Reason(), CloseReason::None);
    EXPECT_TRUE(m_events.ended.empty());
}

TEST_P(ConnectionSideTest, EveryConnectionSendsAtOnceProbesAnIdlePeerAndStaysInTheProcess) {
    TcpPeer peer;
    asio::ip::tcp::socket socket = Pair(peer, GetParam());
    const int fd = socket.native_handle();
    Open(std::move(socket));
    EXPECT_EQ(1, Option(fd, SOL_SOCKET, SO_OOBINLINE));
    EXPECT_EQ(1, Option(fd, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, Option(fd, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(60, Option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(10, Option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(3, Option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a program the relay starts would inherit the connection";
}

TEST_P(ConnectionSideTest, ThePeerIsKnownAfterItReset) {
    TcpPeer peer;
    Connection& c = Open(Pair(peer, GetParam()));
    const int peerPort = peer.LocalPort();
    peer.Reset();
    c.Read(16);
    ASSERT_TRUE(RunUntil(m_io, [&] { return !m_events.ended.empty(); }));
    EXPECT_TRUE(EndedOnceWith(CloseReason::Reset));
    EXPECT_TRUE(m_events.ended[0].ec == std::errc::connection_reset) << m_events.ended[0].ec.message();
    EXPECT_EQ(c.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(static_cast<int>(c.PeerPort()), peerPort);
    EXPECT_EQ(c.Reason(), CloseReason::Reset);
}

INSTANTIATE_TEST_SUITE_P(AcceptedOrMade, ConnectionSideTest, ::testing::Values(Side::Accepted, Side::Made),
                         [](const auto& info) { return info.param == Side::Accepted ? "Accepted" : "Made"; });

// ---- Reading

TEST_F(ConnectionTest, NothingIsReadUntilTheOwnerAsksAgain) {
    TcpPeer peer;
    Connection& c = Open(Pair(peer));
    ASSERT_TRUE(peer.SendAll("abcdef"));
    c.Read(2);
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_events.dataCalls == 1; }));
    EXPECT_EQ(m_events.received, "ab");
    Settle(m_io);
    EXPECT_EQ(m_events.dataCalls, 1) << "bytes were read that the owner did not ask for";
    c.Read(100);
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_events.dataCalls == 2; }));
    EXPECT_EQ(m_events.received, "abcdef");
}

TEST_F(ConnectionTest, EveryByteComesBeforeThePeersClose) {
    constexpr std::size_t kSmallBlock = 4096;
    TcpPeer peer;
    asio::ip::tcp::socket socket = Pair(peer, Side::Made);
    // The owner reads one small block per call, asking for the next from inside onData.
    Connection::Events events = m_events.Events();
    events.onData = [&, record = events.onData](const unsigned char* data, std::size_t n) {
        m_connection->Read(kSmallBlock);
        // The bytes handed over stay as they were while the next read is asked.
        record(data, n);
    };
    m_connection = std::make_unique<Connection>(std::move(socket), kRoomyQueue, events);
    m_connection->SetLingerAfterPeerClose(false);
    const std::string sent = Pattern(0, 150000);
    std::thread sender([&] {
        peer.SendAll(sent);
        peer.Close();
    });
    m_connection->Read(kSmallBlock);
    const bool ended = RunUntil(m_io, [&] { return !m_events.ended.empty(); });
    sender.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(m_events.received == sent) << "read " << m_events.received.size() << " of " << sent.size()
                                        << " bytes before the close";
    EXPECT_TRUE(EndedOnceWith(CloseReason::PeerClosed));
    EXPECT_FALSE(m_events.ended[0].ec);
    EXPECT_EQ(m_events.peerClosed, 0) << "without the linger the close is the end";
    Settle(m_io);
    EXPECT_EQ(m_events.ended.size(), 1u);
}

TEST_F(ConnectionTest, UrgentBytesAreReadInTheirPlace) {
    TcpPeer peer;
    Connection& c = Open(Pair(peer));
    ASSERT_TRUE(peer.SendAll("a"));
    ASSERT_EQ(1, send(peer.fd(), "X", 1, MSG_OOB | MSG_NOSIGNAL));
    ASSERT_TRUE(peer.SendAll("bc"));
    // A read stops at the urgent mark: the owner reads on until the four bytes came.
    ASSERT_TRUE(RunUntil(m_io, [&] {
        c.Read(64);
        return m_events.received.size() >= 4;
    }));
    EXPECT_EQ(m_events.received, "aXbc");
}

// How the peer ends its side, and what the owner hears.
struct PeerEndCase {
    const char* name;
    void (*end)(TcpPeer& peer);
    int peerClosed;            // onPeerClosed calls
    CloseReason reason;        // the one onEnded
    bool readsWhatComesAfter;  // the peer still reads
};

void PrintTo(const PeerEndCase& c, std::ostream* os) { *os << c.name; }

class ConnectionPeerEndTest : public ConnectionTest, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(ConnectionPeerEndTest, ThePeersEndIsToldOnce) {
    const PeerEndCase& row = GetParam();
    TcpPeer peer;
    Connection& c = Open(Pair(peer));
    row.end(peer);
    c.Read(64);
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_events.peerClosed + m_events.ended.size() > 0; }));
    // Asking again after the end reads nothing and tells nothing.
    c.Read(64);
    if (row.readsWhatComesAfter) ASSERT_TRUE(c.Send(Bytes("late")));
    // The device is quiet: the linger ends within its wait.
    ASSERT_TRUE(RunUntil(m_io, [&] { return !m_events.ended.empty(); }));
    Settle(m_io);
    EXPECT_EQ(m_events.peerClosed, row.peerClosed);
    EXPECT_TRUE(EndedOnceWith(row.reason)) << m_events.ended.size();
    EXPECT_EQ(m_events.dataCalls, 0);
    EXPECT_EQ(c.PeerClosed(), row.peerClosed > 0);
    if (row.readsWhatComesAfter) EXPECT_EQ(peer.Receive(4, static_cast<int>(kPatience.count())), "late");
}

INSTANTIATE_TEST_SUITE_P(
    HowThePeerEnds, ConnectionPeerEndTest,
    ::testing::Values(PeerEndCase{"Close", [](TcpPeer& p) { p.Close(); }, 1, CloseReason::PeerClosed, false},
                      PeerEndCase{"HalfClose", [](TcpPeer& p) { ASSERT_EQ(shutdown(p.fd(), SHUT_WR), 0); }, 1,
                                  CloseReason::PeerClosed, true},
                      PeerEndCase{"Reset", [](TcpPeer& p) { p.Reset(); }, 0, CloseReason::Reset, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The queue

class ConnectionQueueTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        asio::ip::tcp::socket socket = Pair(m_peer);
        socket.set_option(asio::socket_base::send_buffer_size(kTinyBuffer));
        m_socket.emplace(std::move(socket));
    }
    Connection& OpenQueue(std::size_t queueBytes, milliseconds stall) {
        Connection& c = Open(std::move(*m_socket), queueBytes);
        c.SetStallLimit(stall);
        return c;
    }

    void TearDown() override {
        m_socket.reset();
        m_peer.Close();
        ConnectionTest::TearDown();
    }

    TcpPeer m_peer;
    std::optional<asio::ip::tcp::socket> m_socket;
};

TEST_F(ConnectionQueueTest, WaitingBytesGoOutInOrderOnceThePeerReadsAgain) {
    Connection& c = OpenQueue(64 * kBlock, kNoStall);
    // Nobody reads: every send returns at once, and bytes pile up in the queue.
    ASSERT_EQ(SendBlocks(40), 40);
    EXPECT_GT(c.Queued(), 0u);
    EXPECT_LT(c.Written(), c.Taken());

    Reader reader(m_peer, milliseconds{0});
    EXPECT_TRUE(RunUntil(m_io, [&] { return reader.Got().size() >= m_sent; }))
        << reader.Got().size() << " of " << m_sent;
    // Sends after the pause go behind the bytes still waiting.
    ASSERT_EQ(SendBlocks(10), 10);
    EXPECT_TRUE(RunUntil(m_io, [&] { return reader.Got().size() >= m_sent; }));
    reader.Stop();
    EXPECT_TRUE(reader.Got() == Pattern(0, m_sent)) << reader.Got().size() << " of " << m_sent;
    EXPECT_EQ(c.Queued(), 0u);
    EXPECT_EQ(c.Written(), m_sent);
    EXPECT_EQ(c.Taken(), m_sent);
    EXPECT_TRUE(m_events.ended.empty());
}

// How a queue comes to fail.
struct QueueFailureCase {
    const char* name;
    std::size_t queueBytes;
    milliseconds stall;
    bool held;
    std::errc error;
};

void PrintTo(const QueueFailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectionQueueFailureTest : public ConnectionQueueTest,
                                   public ::testing::WithParamInterface<QueueFailureCase> {};

TEST_P(ConnectionQueueFailureTest, AFailedQueueDropsItsBytesRefusesMoreAndEndsOnce) {
    const QueueFailureCase& row = GetParam();
    Connection& c = OpenQueue(row.queueBytes, row.stall);
    c.Hold(row.held);
    // The peer never reads. To stall, the sending stops once bytes wait.
    const bool overflow = row.error == std::errc::no_buffer_space;
    bool full = false;
    for (int i = 0; i < 256 && !full; ++i) {
        full = SendBlocks(1) == 0;
        if (!full && !overflow) full = !RunUntil(m_io, [&] { return c.Queued() == 0; }, milliseconds{50});
    }
    ASSERT_TRUE(full) << "the queue never filled";
    if (overflow) EXPECT_EQ(c.Queued(), 0u) << "a refused block left the queue as it was";

    ASSERT_TRUE(RunUntil(m_io, [&] { return !m_events.ended.empty(); }));
    Settle(m_io);
    EXPECT_TRUE(EndedOnceWith(CloseReason::SendFailed));
    EXPECT_TRUE(m_events.ended[0].ec == row.error) << m_events.ended[0].ec.message();
    EXPECT_FALSE(m_events.endedInsideSend) << "the end was told from inside Send";
    EXPECT_EQ(c.Queued(), 0u);
    EXPECT_FALSE(c.Send(Bytes("x"))) << "a byte that fits was taken after the failure: a gap in the stream";
    EXPECT_FALSE(c.Acknowledged());

    // What the peer gets is a prefix of what the connection took, with no gap.
    c.Close();
    const std::string got = m_peer.Receive(m_sent + kBlock, static_cast<int>(kPatience.count()));
    EXPECT_LE(got.size(), m_sent);
    EXPECT_TRUE(got == Pattern(0, got.size())) << "the peer got other bytes than a prefix";
    if (row.held) EXPECT_EQ(got, "") << "bytes went out while held";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ConnectionQueueFailureTest,
    ::testing::Values(QueueFailureCase{"Overflow", 4 * kBlock, kNoStall, false, std::errc::no_buffer_space},
                      QueueFailureCase{"Stall", 64 * kBlock, kTestStall, false, std::errc::timed_out},
                      QueueFailureCase{"HeldOverflow", 4 * kBlock, kTestStall, true, std::errc::no_buffer_space}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionQueueTest, AReaderThatKeepsTakingBytesIsNeverStalled) {
    // The stall clock counts from the last byte that went, not from the first
    // that waited: the reader takes about two and a half seconds over all,
    // never pausing for long (the peer's kernel opens its window each 64 KiB
    // or so read).
    Connection& c = OpenQueue(128 * kBlock, milliseconds{1500});
    ASSERT_EQ(SendBlocks(64), 64);
    Reader slow(m_peer, milliseconds{0}, kBlock, milliseconds{40});
    EXPECT_TRUE(RunUntil(m_io, [&] { return slow.Got().size() >= m_sent || !m_events.ended.empty(); }));
    slow.Stop();
    EXPECT_TRUE(m_events.ended.empty()) << "failed with " << m_events.ended[0].ec.message();
    EXPECT_TRUE(slow.Got() == Pattern(0, m_sent)) << slow.Got().size() << " of " << m_sent;
    EXPECT_EQ(c.Written(), m_sent);
}

TEST_F(ConnectionQueueTest, APeerThatResetsWhileBytesWaitFailsTheQueue) {
    Connection& c = OpenQueue(64 * kBlock, kNoStall);
    ASSERT_EQ(SendBlocks(20), 20);
    ASSERT_GT(c.Queued(), 0u);
    m_peer.Reset();
    ASSERT_TRUE(RunUntil(m_io, [&] { return !m_events.ended.empty(); }));
    Settle(m_io);
    ASSERT_TRUE(EndedOnceWith(CloseReason::SendFailed));
    const std::error_code ec = m_events.ended[0].ec;
    EXPECT_TRUE(ec == std::errc::connection_reset || ec == std::errc::broken_pipe) << ec.message();
    EXPECT_FALSE(c.Send(Bytes("x")));
}

TEST_F(ConnectionQueueTest, AHeldQueueKeepsEveryBlockWithoutAStallAndLetsThemGoInOrder) {
    Connection& c = OpenQueue(8 * kBlock, kTestStall);
    Reader reader(m_peer, milliseconds{0});
    c.Hold(true);
    EXPECT_TRUE(c.Held());
    ASSERT_EQ(SendBlocks(4), 4);
    EXPECT_EQ(c.Queued(), 4 * kBlock) << "the socket was written to while held";
    // Past the stall limit: a held queue waits for its peer's word, not for room.
    Settle(m_io, 2 * kTestStall);
    EXPECT_TRUE(m_events.ended.empty());
    EXPECT_TRUE(reader.Got().empty());
    EXPECT_EQ(c.Written(), 0u);

    c.Hold(false);
    EXPECT_TRUE(RunUntil(m_io, [&] { return reader.Got().size() >= m_sent; }))
        << reader.Got().size() << " of " << m_sent;
    ASSERT_EQ(SendBlocks(2), 2);
    EXPECT_TRUE(RunUntil(m_io, [&] { return reader.Got().size() >= m_sent; }));
    reader.Stop();
    EXPECT_TRUE(reader.Got() == Pattern(0, m_sent)) << reader.Got().size() << " of " << m_sent;
    EXPECT_TRUE(m_events.ended.empty());
}

// ---- After the peer's close

// How the device answers a command whose sender half-closed: parts sent by
// the owner at their times after the peer's close, the device talking
// until `busyUntil` (a reading pass gathers its bytes meanwhile).
struct LateAnswer {
    const char* name;
    std::vector<std::pair<milliseconds, std::string>> parts;
    milliseconds busyUntil;
    bool held;         // the peer asked us to stop sending before its close
    std::string gets;  // what the peer receives before the close
};

void PrintTo(const LateAnswer& a, std::ostream* os) { *os << a.name; }

class ConnectionLateAnswerTest : public ConnectionTest, public ::testing::WithParamInterface<LateAnswer> {};

TEST_P(ConnectionLateAnswerTest, AHalfClosedPeerGetsTheAnswerWholeThenTheClose) {
    const LateAnswer& a = GetParam();
    TcpPeer peer;
    Connection& c = Open(Pair(peer));
    c.Hold(a.held);
    ASSERT_TRUE(peer.SendAll("DUMP\r"));
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    ASSERT_TRUE(RunUntil(m_io, [&] {
        c.Read(64);
        return m_events.peerClosed == 1;
    }));
    EXPECT_EQ(m_events.received, "DUMP\r");
    const auto closedAt = Clock::now();
    // As the relay counts it: quiet once kHalfCloseWait passed since the device's last byte.
    m_events.untilQuiet = [&] {
        const auto lastByte = std::min(Clock::now(), closedAt + a.busyUntil);
        const auto left = std::chrono::ceil<milliseconds>(lastByte + kHalfCloseWait - Clock::now());
        return a.busyUntil > milliseconds::zero() ? std::max(left, milliseconds::zero()) : milliseconds::zero();
    };

    std::size_t next = 0;
    std::string got;
    const bool ended = RunUntil(m_io, [&] {
        for (; next < a.parts.size() && Clock::now() >= closedAt + a.parts[next].first; ++next)
            EXPECT_TRUE(c.Send(Bytes(a.parts[next].second))) << "part " << next << " came after the end";
        got += peer.ReceiveFor(0);
        return !m_events.ended.empty();
    });
    ASSERT_TRUE(ended) << "the connection stayed";
    EXPECT_EQ(next, a.parts.size()) << "the connection ended before the answer was whole";
    EXPECT_TRUE(EndedOnceWith(CloseReason::PeerClosed));
    // The owner closes it: the peer has its answer and sees the end.
    m_connection.reset();
    got += peer.ReceiveFor(0);
    EXPECT_TRUE(peer.WaitClosed(static_cast<int>(kPatience.count())));
    EXPECT_EQ(got, a.gets);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectionLateAnswerTest,
    ::testing::Values(
        // The device thinks a while before it answers.
        LateAnswer{"LateStart", {{milliseconds{500}, "late answer"}}, milliseconds{0}, false, "late answer"},
        // It pauses inside its answer, each pause shorter than the linger, all longer.
        LateAnswer{"PausesInside",
                   {{milliseconds{0}, "one,"}, {milliseconds{500}, "two,"}, {milliseconds{1000}, "three,"},
                    {milliseconds{1500}, "four"}},
                   milliseconds{0}, false, "one,two,three,four"},
        // Its reading pass gathers for longer than the linger: the answer comes after it.
        LateAnswer{"LongPass", {{milliseconds{1500}, "gathered"}}, milliseconds{1500}, false, "gathered"},
        // A peer that asked us to wait and then closed never lets the answer go.
        LateAnswer{"Held", {{milliseconds{0}, "held back"}}, milliseconds{0}, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, APeerThatClosedIsFoundAtTheNextSendAsAReset) {
    TcpPeer peer;
    Connection& c = Open(Pair(peer));
    // The device goes on talking: the linger never runs out.
    m_events.untilQuiet = [] { return milliseconds{500}; };
    peer.Close();
    ASSERT_TRUE(RunUntil(m_io, [&] {
        c.Read(64);
        return m_events.peerClosed == 1;
    }));
    // Its kernel answers the first block with a reset; a later send meets it.
    auto lastSend = Clock::now() - milliseconds{20};
    ASSERT_TRUE(RunUntil(m_io, [&] {
        if (Clock::now() - lastSend >= milliseconds{20} && m_events.ended.empty()) {
            m_events.Send(c, "L000001\r\n");
            lastSend = Clock::now();
        }
        return !m_events.ended.empty();
    }));
    Settle(m_io);
    ASSERT_TRUE(EndedOnceWith(CloseReason::Reset)) << "ended otherwise than as a reset";
    const std::error_code ec = m_events.ended[0].ec;
    EXPECT_TRUE(ec == std::errc::connection_reset || ec == std::errc::broken_pipe) << ec.message();
    EXPECT_FALSE(c.Acknowledged());
}

// Whether the peer, half-closed and not reading, takes what it was sent in the end.
struct AckWaitCase {
    const char* name;
    bool peerReads;
};

void PrintTo(const AckWaitCase& c, std::ostream* os) { *os << c.name; }

class ConnectionAckWaitTest : public ConnectionTest, public ::testing::WithParamInterface<AckWaitCase> {};

TEST_P(ConnectionAckWaitTest, TheLingerWaitsForThePeersAcknowledgementAStallLimitAtMost) {
    // A peer's window of 4 KiB: what it was sent waits in our kernel, unacknowledged.
    constexpr std::size_t kAnswer = 8 * 1024;
    TcpPeer peer;
    Connection& c = Open(Pair(peer, Side::Accepted, true));
    c.SetStallLimit(GetParam().peerReads ? kNoStall : milliseconds{300});
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    ASSERT_TRUE(RunUntil(m_io, [&] {
        c.Read(64);
        return m_events.peerClosed == 1;
    }));
    ASSERT_TRUE(c.Send(Bytes(Pattern(0, kAnswer))));
    // The device is quiet and the queue sent, but the bytes are not taken yet.
    Settle(m_io, kHalfCloseWait + milliseconds{100});
    ASSERT_EQ(c.Queued(), 0u);
    ASSERT_LT(*c.Acknowledged(), c.Taken());
    if (GetParam().peerReads) {
        EXPECT_TRUE(m_events.ended.empty()) << "ended while the peer had not taken the answer";
        const std::string got = peer.Receive(kAnswer, static_cast<int>(kPatience.count()));
        EXPECT_TRUE(got == Pattern(0, kAnswer)) << got.size();
    }
    ASSERT_TRUE(RunUntil(m_io, [&] { return !m_events.ended.empty(); }));
    EXPECT_TRUE(EndedOnceWith(CloseReason::PeerClosed));
    if (GetParam().peerReads) EXPECT_EQ(*c.Acknowledged(), c.Taken());
}

INSTANTIATE_TEST_SUITE_P(PeerReadsOrNot, ConnectionAckWaitTest,
                         ::testing::Values(AckWaitCase{"PeerReads", true}, AckWaitCase{"PeerNeverReads", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, TheAcknowledgementFollowsWhatThePeerTook) {
    constexpr std::size_t kMany = 256 * 1024;
    TcpPeer peer;
    Connection& c = Open(Pair(peer, Side::Accepted, true));
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    ASSERT_TRUE(RunUntil(m_io, [&] {
        c.Read(64);
        return m_events.peerClosed == 1;
    }));
    // The device keeps the linger going; the peer takes nothing yet.
    m_events.untilQuiet = [] { return milliseconds{500}; };
    ASSERT_TRUE(c.Send(Bytes(Pattern(0, kMany))));
    c.WatchAcknowledgement();
    Settle(m_io);
    ASSERT_TRUE(c.Acknowledged());
    EXPECT_LT(*c.Acknowledged(), c.Taken());
    for (std::uint64_t acked : m_events.acknowledged) EXPECT_LT(acked, c.Taken());

    Reader reader(peer, milliseconds{0});
    ASSERT_TRUE(RunUntil(m_io, [&] {
        return !m_events.acknowledged.empty() && m_events.acknowledged.back() == kMany;
    }));
    EXPECT_TRUE(std::is_sorted(m_events.acknowledged.begin(), m_events.acknowledged.end()));
    const std::size_t told = m_events.acknowledged.size();
    Settle(m_io);
    EXPECT_EQ(m_events.acknowledged.size(), told) << "told again once everything was acknowledged";
    EXPECT_EQ(*c.Acknowledged(), kMany);
    reader.Stop();
    EXPECT_TRUE(reader.Got() == Pattern(0, kMany));
    EXPECT_TRUE(m_events.ended.empty());
}

TEST_F(ConnectionTest, AResetFoundWhileWatchingTheAcknowledgementEndsTheConnection) {
    TcpPeer peer;
    Connection& c = Open(Pair(peer, Side::Accepted, true));
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    ASSERT_TRUE(RunUntil(m_io, [&] {
        c.Read(64);
        return m_events.peerClosed == 1;
    }));
    m_events.untilQuiet = [] { return milliseconds{500}; };
    ASSERT_TRUE(c.Send(Bytes(Pattern(0, 64 * 1024))));
    c.WatchAcknowledgement();
    Settle(m_io, milliseconds{50});
    peer.Reset();
    ASSERT_TRUE(RunUntil(m_io, [&] { return !m_events.ended.empty(); }));
    Settle(m_io);
    EXPECT_TRUE(EndedOnceWith(CloseReason::Reset));
    EXPECT_FALSE(c.Acknowledged());
}

// ---- The owner's end of it

class ConnectionGoneTest : public ConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionGoneTest, NothingIsToldOfAClosedConnection) {
    const bool destroy = GetParam();
    TcpPeer peer;
    Connection& c = Open(Pair(peer));
    c.SetStallLimit(milliseconds{50});
    m_events.untilQuiet = [] { return milliseconds{30}; };
    // A read, a queue, a stall clock, a linger and a watch under way.
    ASSERT_TRUE(peer.SendAll("abc"));
    c.Read(2);
    c.Hold(false);
    ASSERT_TRUE(c.Send(Bytes(Pattern(0, 8 << 20))));
    c.WatchAcknowledgement();
    if (destroy) m_connection.reset();
    else c.Close();
    peer.Close();
    // New sockets take the freed descriptor numbers and see their connect
    // refused, so a wait left behind on one of those numbers would fire.
    TcpPeer gone;
    const int refusing = gone.Listen();
    gone.Close();
    std::vector<TcpPeer> late(4);
    for (auto& s : late) s.Connect(refusing);
    Settle(m_io);
    EXPECT_EQ(m_events.dataCalls, 0);
    EXPECT_EQ(m_events.peerClosed, 0);
    EXPECT_TRUE(m_events.ended.empty());
    EXPECT_TRUE(m_events.acknowledged.empty());
    if (!destroy) {
        EXPECT_EQ(c.Reason(), CloseReason::Local);
        EXPECT_FALSE(c.Send(Bytes("x")));
    }
}

INSTANTIATE_TEST_SUITE_P(CloseOrDestroy, ConnectionGoneTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Destroyed" : "Closed"; });

// An event of a connection, and how to bring it about.
enum class Event { Data, PeerClosed, EndedBySendFailure, EndedByReset, Acknowledged };

class ConnectionSelfDestroyTest : public ConnectionTest, public ::testing::WithParamInterface<Event> {};

TEST_P(ConnectionSelfDestroyTest, TheOwnerMayDestroyTheConnectionFromInsideItsEvent) {
    const Event event = GetParam();
    TcpPeer peer;
    asio::ip::tcp::socket socket = Pair(peer);
    socket.set_option(asio::socket_base::send_buffer_size(kTinyBuffer));
    int told = 0;
    // Each event destroys the connection, with more under way: a read asked
    // again, bytes queued, a watch running.
    const auto destroy = [&] {
        ++told;
        m_connection->Read(64);
        m_connection->Send(Bytes(Pattern(0, kBlock)));
        m_connection->WatchAcknowledgement();
        m_connection.reset();
    };
    Connection::Events events;
    events.onData = [&](const unsigned char*, std::size_t) { destroy(); };
    events.onPeerClosed = [&] { destroy(); };
    events.onEnded = [&](CloseReason, std::error_code) { destroy(); };
    events.onAcknowledged = [&](std::uint64_t) { destroy(); };
    events.untilDeviceQuiet = [] { return milliseconds{500}; };
    m_connection = std::make_unique<Connection>(std::move(socket), 4 * kBlock, events);
    Connection& c = *m_connection;

    switch (event) {
    case Event::Data:
        ASSERT_TRUE(peer.SendAll("abc"));
        c.Read(64);
        break;
    case Event::PeerClosed:
        ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
        c.Read(64);
        break;
    case Event::EndedBySendFailure:
        for (int i = 0; i < 64 && c.Send(Bytes(Pattern(0, kBlock))); ++i) {
        }
        break;
    case Event::EndedByReset:
        c.Read(64);
        peer.Reset();
        break;
    case Event::Acknowledged:
        ASSERT_TRUE(c.Send(Bytes("acknowledge me")));
        c.WatchAcknowledgement();
        break;
    }
    ASSERT_TRUE(RunUntil(m_io, [&] { return told > 0; }));
    // Whatever was under way ends without touching the connection that is gone.
    Settle(m_io);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(m_connection, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Events, ConnectionSelfDestroyTest,
                         ::testing::Values(Event::Data, Event::PeerClosed, Event::EndedBySendFailure,
                                           Event::EndedByReset, Event::Acknowledged),
                         [](const auto& info) {
                             switch (info.param) {
                             case Event::Data: return "Data";
                             case Event::PeerClosed: return "PeerClosed";
                             case Event::EndedBySendFailure: return "EndedBySendFailure";
                             case Event::EndedByReset: return "EndedByReset";
                             case Event::Acknowledged: return "Acknowledged";
                             }
                             return "";
                         });

}  // namespace
