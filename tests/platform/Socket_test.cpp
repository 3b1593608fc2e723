// TcpSocket over loopback: connecting, accepting, moving bytes both ways, the
// errors the relay reports, a send to a peer that has stopped reading, urgent
// bytes, and the address a server listens on.
#include "support/OpenFds.h"
#include "support/TcpPeer.h"
#include "platform/CompletionWait.h"
#include "platform/ConnectJob.h"
#include "platform/Socket.h"
#include "platform/SystemError.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <ostream>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
// Hang guard for anything that waits on the other end.
constexpr std::chrono::milliseconds kPatience{10000};
// Short enough for tests, long enough for loopback to connect.
constexpr std::chrono::milliseconds kTestStall{200};
// Pause between polls of a non-blocking socket.
constexpr std::chrono::milliseconds kPollPause{1};
// Size of one block in the bulk transfer tests.
constexpr int kChunk = 1 << 20;
// More than any loopback connection buffers, so that a sender has to wait.
constexpr int kManyChunks = 256;


// Row marker: the connect fails in the host lookup, with the resolver's reason.
constexpr int kLookupFailed = -1;
// Exit code of a child that could not set its scene up.
constexpr int kChildSkipped = 77;
// How long the parent waits for that child: far less than the resolver's 30 s.
constexpr int kChildPolls = 200;
constexpr std::chrono::milliseconds kChildPollPause{50};

// Every text the resolver gives for a failed lookup.
std::set<std::string> ResolverTexts() {
    std::set<std::string> texts;
    for (int code : {EAI_BADFLAGS, EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_FAMILY, EAI_SOCKTYPE,
                     EAI_SERVICE, EAI_ADDRFAMILY, EAI_MEMORY, EAI_OVERFLOW})
        texts.insert(gai_strerror(code));
    return texts;
}

// In a child process: a private mount namespace in which /etc/resolv.conf names
// a server on 127.0.0.2 that never answers, then a connect to a name bounded
// at one second. 0 when it ends with ETIMEDOUT, kChildSkipped when the scene
// cannot be set up here (no root, no namespaces, a resolver that asks no one).
int ConnectThroughSilentResolver() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kChildSkipped;
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return kChildSkipped;
    char conf[] = "/tmp/quillon-resolv-XXXXXX";
    const int fd = mkstemp(conf);
    const std::string text = "nameserver 127.0.0.2\noptions timeout:30 attempts:1\n";
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    const bool mounted = written && mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(conf);
    if (!mounted) return kChildSkipped;
    TcpSocket client;
    if (!client.Create(0, false)) return 1;
    if (client.Connect("quillon-hang.test", 4000, std::chrono::milliseconds{1000})) return 1;
    if (errno == ETIMEDOUT) return 0;
    return errno > kResolverErrnoBase ? kChildSkipped : 1;  // the resolver did not ask the silent server
}

// Bytes that do not repeat at block boundaries, so a lost or doubled block shows.
std::string Pattern(std::size_t offset, std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((offset + i) % 251);
    return s;
}

// Reads until `want` bytes have come, the peer has closed, `stop` is set or time runs out.
std::string ReadUpTo(TcpSocket& s, std::size_t want, const std::atomic<bool>* stop = nullptr) {
    std::string got;
    std::vector<char> buf(64 * 1024);
    const auto deadline = Clock::now() + kPatience;
    while (got.size() < want && Clock::now() < deadline && !(stop && *stop)) {
        const auto check = s.CheckReadable();
        if (check == TcpSocket::ReadCheck::Closed) break;
        if (check == TcpSocket::ReadCheck::Nothing) {
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        const int n = s.Receive(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return got;
}

// Reads everything until the peer closes.
std::string ReadToEnd(TcpSocket& s) { return ReadUpTo(s, std::string::npos); }

// Hands all of `data` to `s`, waiting for room as long as the hang guard
// allows; false when a send failed or the time ran out.
bool SendAll(TcpSocket& s, const std::string& data) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + kPatience;
    while (done < data.size() && Clock::now() < deadline) {
        const int n = s.Send(data.data() + done, static_cast<int>(data.size() - done));
        if (n < 0) return false;
        if (n == 0) std::this_thread::sleep_for(kPollPause);
        done += static_cast<std::size_t>(n);
    }
    return done == data.size();
}

// An integer socket option of `fd`, or -1 when it cannot be read.
int Option(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

class TcpSocketTest : public ::testing::Test {
protected:
    void SetUp() override { m_fdsBefore = OpenFdCount(); }
    void TearDown() override {
        m_server.Close();
        EXPECT_EQ(m_fdsBefore, OpenFdCount()) << "a descriptor was left open";
        EXPECT_EQ(0, ConnectThreads()) << "a connect's thread outlived its connect";
    }

    // Threads of this process that carry out a connect.
    static int ConnectThreads() {
        int n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            n += name == TcpConnectJob::kThreadName;
        }
        return n;
    }

    // Listens on a free port of every local address and returns that port.
    unsigned StartServer(int backlog = 5) {
        EXPECT_TRUE(m_server.Create(0, true)) << std::strerror(errno);
        EXPECT_TRUE(m_server.Listen(backlog)) << std::strerror(errno);
        unsigned port = 0;
        EXPECT_TRUE(m_server.GetSockName(nullptr, &port));
        EXPECT_NE(0u, port);
        return port;
    }

    // Takes the next connection off the server, waiting for it a bounded time.
    bool AcceptInto(TcpSocket& into) {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            if (m_server.Accept(into)) return true;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            std::this_thread::sleep_for(kPollPause);
        }
        return false;
    }

    // A client connected to the server and the server's end of it.
    void ConnectPair(TcpSocket& client, TcpSocket& accepted) {
        const unsigned port = StartServer();
        ASSERT_TRUE(client.Create(0, false)) << std::strerror(errno);
        ASSERT_TRUE(client.Connect(kLoopback, port, kPatience)) << std::strerror(errno);
        ASSERT_TRUE(AcceptInto(accepted));
    }

    // Waits a bounded time until `s` has `count` bytes pending.
    static bool WaitPending(TcpSocket& s, std::uint32_t count) {
        const auto deadline = Clock::now() + kPatience;
        std::uint32_t n = 0;
        while (Clock::now() < deadline) {
            if (s.PendingBytes(&n) && n >= count) return n == count;
            std::this_thread::sleep_for(kPollPause);
        }
        return false;
    }

    TcpSocket m_server;

private:
    std::size_t m_fdsBefore = 0;
};

TEST_F(TcpSocketTest, ConnectedPairCarriesBytesBothWays) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    const std::string up = "hello\r\n";
    const std::string down("\x00\xff\x1b" "down", 7);

    ASSERT_EQ(int(up.size()), client.Send(up.data(), int(up.size())));
    ASSERT_EQ(int(down.size()), accepted.Send(down.data(), int(down.size())));

    ASSERT_TRUE(WaitPending(accepted, std::uint32_t(up.size())));
    ASSERT_TRUE(WaitPending(client, std::uint32_t(down.size())));
    char buf[64] = {};
    ASSERT_EQ(int(up.size()), accepted.Receive(buf, sizeof buf));
    EXPECT_EQ(up, std::string(buf, up.size()));
    ASSERT_EQ(int(down.size()), client.Receive(buf, sizeof buf));
    EXPECT_EQ(down, std::string(buf, down.size()));
    // Nothing left: no error, no bytes.
    EXPECT_EQ(0, client.Receive(buf, sizeof buf));
}

TEST_F(TcpSocketTest, ReceiveTakesAtMostLenAndLeavesTheRestPending) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    ASSERT_EQ(10, client.Send("0123456789", 10));
    ASSERT_TRUE(WaitPending(accepted, 10));

    char buf[4] = {};
    ASSERT_EQ(4, accepted.Receive(buf, sizeof buf));
    EXPECT_EQ("0123", std::string(buf, 4));
    std::uint32_t left = 0;
    ASSERT_TRUE(accepted.PendingBytes(&left));
    EXPECT_EQ(6u, left);
}

TEST_F(TcpSocketTest, GetPeerNameGivesTheOtherEnd) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    unsigned serverPort = 0, clientPort = 0;
    ASSERT_TRUE(m_server.GetSockName(nullptr, &serverPort));
    ASSERT_TRUE(client.GetSockName(nullptr, &clientPort));

    std::string addr;
    unsigned port = 0;
    ASSERT_TRUE(accepted.GetPeerName(&addr, &port));
    EXPECT_EQ(kLoopback, addr);
    EXPECT_EQ(clientPort, port);
    ASSERT_TRUE(client.GetPeerName(&addr, &port));
    EXPECT_EQ(kLoopback, addr);
    EXPECT_EQ(serverPort, port);
}

TEST_F(TcpSocketTest, GetPeerNameOfAnUnconnectedSocketKeepsTheOutputs) {
    TcpSocket lone;
    ASSERT_TRUE(lone.Create(0, false));
    for (TcpSocket* s : {&lone, &m_server}) {  // m_server is not even open
        std::string addr = "kept";
        unsigned port = 77;
        EXPECT_FALSE(s->GetPeerName(&addr, &port));
        EXPECT_EQ("kept", addr);
        EXPECT_EQ(77u, port);
    }
}

// What the peer did before the one-byte peek.
enum class PeerDid { Nothing, Sent, Closed, SentThenClosed, Reset };

struct PeekCase {
    const char* name;
    PeerDid peer;
    TcpSocket::ReadCheck expected;
};

void PrintTo(const PeekCase& c, std::ostream* os) { *os << c.name; }

class TcpSocketPeekTest : public TcpSocketTest, public ::testing::WithParamInterface<PeekCase> {};

TEST_P(TcpSocketPeekTest, CheckReadableTellsDataFromClose) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    const PeerDid did = GetParam().peer;
    if (did == PeerDid::Sent || did == PeerDid::SentThenClosed) {
        ASSERT_EQ(1, client.Send("x", 1));
    }
    if (did == PeerDid::Closed || did == PeerDid::SentThenClosed) client.Close();
    if (did == PeerDid::Reset) client.Abort();

    // Give loopback a bounded time to deliver; "Nothing" must stay "Nothing".
    auto check = accepted.CheckReadable();
    for (int i = 0; i < 200 && check == TcpSocket::ReadCheck::Nothing && did != PeerDid::Nothing; ++i) {
        std::this_thread::sleep_for(kPollPause);
        check = accepted.CheckReadable();
    }
    EXPECT_EQ(GetParam().expected, check);
    // A peek never consumes: the same answer comes again.
    EXPECT_EQ(check, accepted.CheckReadable());
}

INSTANTIATE_TEST_SUITE_P(
    PeerActions, TcpSocketPeekTest,
    ::testing::Values(PeekCase{"Idle", PeerDid::Nothing, TcpSocket::ReadCheck::Nothing},
                      PeekCase{"Sent", PeerDid::Sent, TcpSocket::ReadCheck::Data},
                      PeekCase{"Closed", PeerDid::Closed, TcpSocket::ReadCheck::Closed},
                      // Bytes that came before the close are still data.
                      PeekCase{"SentThenClosed", PeerDid::SentThenClosed, TcpSocket::ReadCheck::Data},
                      PeekCase{"Reset", PeerDid::Reset, TcpSocket::ReadCheck::Failed}),
    [](const ::testing::TestParamInfo<PeekCase>& info) { return std::string(info.param.name); });

TEST_F(TcpSocketTest, AcceptTakesOneWaitingConnectionAtATime) {
    const unsigned port = StartServer();
    TcpSocket accepted;
    EXPECT_FALSE(m_server.Accept(accepted));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    EXPECT_FALSE(accepted.IsOpen());

    TcpSocket client;
    ASSERT_TRUE(client.Create(0, false));
    ASSERT_TRUE(client.Connect(kLoopback, port, kPatience));
    ASSERT_TRUE(AcceptInto(accepted));
    EXPECT_TRUE(accepted.IsOpen());

    TcpSocket second;
    EXPECT_FALSE(m_server.Accept(second));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

TEST_F(TcpSocketTest, ConnectOutcomes) {
    const unsigned listening = StartServer();
    // Bound but not listening: the kernel refuses connections to it.
    TcpSocket bound;
    ASSERT_TRUE(bound.Create(0, false));
    unsigned refusing = 0;
    ASSERT_TRUE(bound.GetSockName(nullptr, &refusing));

    struct Row {
        const char* host;
        long port;
        int err;  // 0: connects; kLookupFailed: the resolver's own reason
    };
    const std::vector<Row> rows = {
        {kLoopback, listening, 0},
        {"localhost", listening, 0},
        {kLoopback, refusing, ECONNREFUSED},
        {"999.1.1.1", listening, kLookupFailed},
        {"quillon-test.invalid", listening, kLookupFailed},  // a top-level domain that never resolves
        {kLoopback, 70000, EINVAL},
        {kLoopback, -1, EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host) + ":" + std::to_string(row.port));
        TcpSocket client;
        ASSERT_TRUE(client.Create(0, false));
        errno = 0;
        const bool ok = client.Connect(row.host, row.port, kPatience);
        EXPECT_EQ(row.err == 0, ok);
        TcpSocket accepted;
        if (ok) {
            EXPECT_TRUE(AcceptInto(accepted));
        } else if (row.err == kLookupFailed) {
            const std::string text = SystemErrorText(errno);
            EXPECT_TRUE(ResolverTexts().count(text)) << text;
        } else {
            EXPECT_EQ(row.err, errno) << std::strerror(errno);
        }
        EXPECT_TRUE(client.IsOpen()) << "the socket comes back whatever the outcome";
    }
}

TEST_F(TcpSocketTest, ConnectWakesItsWaitOnceItHasEnded) {
    // A wait that remembers how it ended and how often it was woken.
    class CountingWait : public CompletionWait {
    public:
        bool Wait(Clock::time_point deadline) override { return woken = m_inner.Wait(deadline); }
        void Wake() override {
            ++wakes;
            m_inner.Wake();
        }
        bool woken = false;
        std::atomic<int> wakes{0};

    private:
        BlockingWait m_inner;
    };
    const unsigned listening = StartServer();
    TcpSocket bound;
    ASSERT_TRUE(bound.Create(0, false));
    unsigned refusing = 0;
    ASSERT_TRUE(bound.GetSockName(nullptr, &refusing));
    const struct {
        const char* host;
        unsigned port;
        bool connects;
    } rows[] = {{kLoopback, listening, true}, {kLoopback, refusing, false}, {"quillon-test.invalid", listening, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.host) + ":" + std::to_string(row.port));
        TcpSocket client;
        ASSERT_TRUE(client.Create(0, false));
        CountingWait wait;
        EXPECT_EQ(row.connects, client.Connect(row.host, row.port, kPatience, wait));
        EXPECT_TRUE(wait.woken) << "the wait ran to its deadline";
        EXPECT_EQ(wait.wakes, 1);
        TcpSocket accepted;
        if (row.connects) {
            EXPECT_TRUE(AcceptInto(accepted));
        }
    }
}

TEST_F(TcpSocketTest, LookupThatNeverAnswersEndsWithTheConnectBound) {
    // The lookup runs in a child whose /etc/resolv.conf names a server that
    // takes every query and never answers (the resolver would wait 30 s).
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) _exit(ConnectThroughSilentResolver());
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < kChildPolls && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(kChildPollPause);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the connect waited for the resolver";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kChildSkipped) GTEST_SKIP() << "no private mount namespace or silent resolver here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the connect ended otherwise than by its bound";
}

TEST_F(TcpSocketTest, ConnectGivesUpAfterItsTimeout) {
    // With a backlog of 0 the kernel queues one connection and then drops the
    // SYNs of the next ones, so a later connect never completes by itself.
    const unsigned port = StartServer(0);
    std::vector<TcpSocket> clients(8);
    int err = 0;
    for (auto& c : clients) {
        ASSERT_TRUE(c.Create(0, false));
        if (!c.Connect(kLoopback, port, kTestStall)) {
            err = errno;
            break;
        }
    }
    EXPECT_EQ(ETIMEDOUT, err) << std::strerror(err);
}

TEST_F(TcpSocketTest, CreateFailures) {
    const unsigned busy = StartServer();
    struct Row {
        long port;
        bool forListening;
        int err;
    };
    const std::vector<Row> rows = {
        {70000, true, EINVAL},
        {-1, false, EINVAL},
        {long(busy), true, EADDRINUSE},  // SO_REUSEADDR does not share a listening port
        {long(busy), false, EADDRINUSE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.port) + (row.forListening ? " listening" : " plain"));
        TcpSocket s;
        errno = 0;
        EXPECT_FALSE(s.Create(row.port, row.forListening));
        EXPECT_EQ(row.err, errno) << std::strerror(errno);
        EXPECT_FALSE(s.IsOpen());
    }
}

TEST_F(TcpSocketTest, ServerRestartsOnItsPortWhileAConnectionIsInTimeWait) {
    const unsigned port = StartServer();
    {
        TcpSocket client, accepted;
        ASSERT_TRUE(client.Create(0, false));
        ASSERT_TRUE(client.Connect(kLoopback, port, kPatience));
        ASSERT_TRUE(AcceptInto(accepted));
        accepted.Close();  // the server's side closes first and is left in TIME_WAIT
        EXPECT_EQ("", ReadToEnd(client));
    }
    m_server.Close();

    TcpSocket plain;
    EXPECT_FALSE(plain.Create(port, false)) << "the port should still be held by TIME_WAIT";
    TcpSocket restarted;
    ASSERT_TRUE(restarted.Create(port, true)) << std::strerror(errno);
    EXPECT_TRUE(restarted.Listen(5)) << std::strerror(errno);
}

TEST_F(TcpSocketTest, SendToAReadingPeerCarriesEverythingInOrder) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    const std::size_t total = std::size_t(kChunk) * 16;
    const std::string data = Pattern(0, total);
    std::string got;
    std::thread reader([&] { got = ReadUpTo(accepted, total); });

    const bool sent = SendAll(client, data);
    reader.join();
    EXPECT_TRUE(sent) << std::strerror(errno);
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << total << " bytes, or other bytes";
}

TEST_F(TcpSocketTest, SendToAPeerThatStopsReadingTakesWhatFitsAndNeverWaits) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    // Sends until the kernel takes nothing more; a send that waited for room
    // would hang here, since nobody reads.
    std::size_t handedOver = 0;
    int result = -1;
    for (int i = 0; i < kManyChunks; ++i) {
        const std::string block = Pattern(handedOver, kChunk);
        result = client.Send(block.data(), kChunk);
        ASSERT_GE(result, 0) << std::strerror(errno);
        handedOver += std::size_t(result);
        if (result == 0) break;
    }
    EXPECT_EQ(0, result) << "the kernel never ran out of room";
    EXPECT_GT(handedOver, 0u);

    client.Close();
    const std::string got = ReadToEnd(accepted);
    EXPECT_EQ(got.size(), handedOver);
    EXPECT_TRUE(got == Pattern(0, got.size())) << "the bytes handed over came out changed";
}

TEST_F(TcpSocketTest, SendToAResetPeerFailsWithoutSigpipe) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    accepted.Abort();
    const std::string block(64 * 1024, 'x');
    int result = 0;
    // The first sends may still be accepted before the reset is seen.
    for (int i = 0; i < 100 && result != -1; ++i) {
        result = client.Send(block.data(), int(block.size()));
        if (result != -1) std::this_thread::sleep_for(kPollPause);
    }
    ASSERT_EQ(-1, result);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
    // Once the reset has been reported, sends fail with EPIPE, which would raise SIGPIPE.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, client.Send(block.data(), int(block.size())));
        EXPECT_EQ(EPIPE, errno) << std::strerror(errno);
    }
}

TEST_F(TcpSocketTest, UrgentBytesAreReadInTheStreamBothWays) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    // Accepted and made connections alike: the urgent byte is counted and read in its place.
    for (auto [from, to] : {std::pair{&client, &accepted}, std::pair{&accepted, &client}}) {
        ASSERT_EQ(1, from->Send("a", 1));
        ASSERT_EQ(1, send(from->fd(), "X", 1, MSG_OOB | MSG_NOSIGNAL)) << std::strerror(errno);
        ASSERT_EQ(2, from->Send("bc", 2));
        EXPECT_TRUE(WaitPending(*to, 4)) << "the pending count stopped at the urgent mark";
        EXPECT_EQ("aXbc", ReadUpTo(*to, 4));
    }
}

TEST_F(TcpSocketTest, EveryConnectionSendsAtOnceAndProbesAnIdlePeer) {
    TcpSocket client, accepted;
    ConnectPair(client, accepted);
    for (TcpSocket* s : {&client, &accepted}) {
        SCOPED_TRACE(s == &client ? "made" : "accepted");
        EXPECT_EQ(1, Option(s->fd(), SOL_SOCKET, SO_KEEPALIVE));
        EXPECT_EQ(1, Option(s->fd(), SOL_SOCKET, SO_OOBINLINE));
        EXPECT_EQ(1, Option(s->fd(), IPPROTO_TCP, TCP_NODELAY));
        EXPECT_EQ(60, Option(s->fd(), IPPROTO_TCP, TCP_KEEPIDLE));
        EXPECT_EQ(10, Option(s->fd(), IPPROTO_TCP, TCP_KEEPINTVL));
        EXPECT_EQ(3, Option(s->fd(), IPPROTO_TCP, TCP_KEEPCNT));
    }
}

TEST_F(TcpSocketTest, ServerOnOneAddressIsReachedThereOnly) {
    ASSERT_TRUE(m_server.Create(0, true, kLoopback)) << std::strerror(errno);
    ASSERT_TRUE(m_server.Listen(TcpSocket::kSystemBacklog)) << std::strerror(errno);
    std::string addr;
    unsigned port = 0;
    ASSERT_TRUE(m_server.GetSockName(&addr, &port));
    EXPECT_EQ(kLoopback, addr);

    const int there = ConnectRaw(kLoopback, port);
    EXPECT_GE(there, 0) << std::strerror(errno);
    if (there >= 0) close(there);
    const int elsewhere = ConnectRaw("127.0.0.2", port);
    EXPECT_LT(elsewhere, 0);
    EXPECT_EQ(ECONNREFUSED, errno) << std::strerror(errno);
    if (elsewhere >= 0) close(elsewhere);
}

TEST_F(TcpSocketTest, AddressesThatAreNotDottedIpv4AreRefused) {
    for (const char* bad : {"localhost", "127.1", "256.0.0.1", " 127.0.0.1", "127.0.0.1 ", "::1", "1.2.3.4.5"}) {
        SCOPED_TRACE(bad);
        TcpSocket s;
        errno = 0;
        EXPECT_FALSE(s.Create(0, true, bad));
        EXPECT_EQ(EINVAL, errno) << std::strerror(errno);
        EXPECT_FALSE(s.IsOpen());
    }
    // An address that is dotted IPv4 but not this machine's: bind() says so.
    TcpSocket foreign;
    EXPECT_FALSE(foreign.Create(0, true, "192.0.2.1"));
    EXPECT_EQ(EADDRNOTAVAIL, errno) << std::strerror(errno);
}

}  // namespace
