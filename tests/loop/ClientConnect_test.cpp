// A client connect on the event loop over loopback: its outcomes, its time
// bound (a connect or a lookup that never answers), and a connect cancelled
// or destroyed, which calls nobody.
#include "net/Connection.h"

#include "platform/SystemError.h"
#include "support/OpenFds.h"
#include "support/TcpPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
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
// How long a handler that must not be called is given to be called.
constexpr milliseconds kSettle{300};
// A connect bound the tests wait for.
constexpr milliseconds kShortBound{300};

// Exit code of a child that could not set its scene up.
constexpr int kChildSkipped = 77;
// How long the parent waits for that child: far less than the resolver's 30 s.
constexpr milliseconds kChildPatience{10000};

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

void Settle(asio::io_context& io, milliseconds time = kSettle) {
    RunUntil(io, [] { return false; }, time);
}

// Every text the resolver gives for a failed lookup.
std::set<std::string> ResolverTexts() {
    std::set<std::string> texts;
    for (int code : {EAI_BADFLAGS, EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_FAMILY, EAI_SOCKTYPE,
                     EAI_SERVICE, EAI_ADDRFAMILY, EAI_MEMORY, EAI_OVERFLOW})
        texts.insert(gai_strerror(code));
    return texts;
}

// A listener on 127.0.0.1 that never accepts, its backlog filled by other
// connects: the kernel drops the SYNs of a new connect, which then hangs, as
// a connect to a server that does not answer.
class FullBacklog {
public:
    FullBacklog() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(m_listener, 0) != 0) return;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &len);
        m_port = ntohs(at.sin_port);
        for (int i = 0; i < kMostFillers && !m_full; ++i) {
            const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_fillers.push_back(filler);
            connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at);
            pollfd p{filler, POLLOUT, 0};
            m_full = poll(&p, 1, static_cast<int>(kFillerPatience.count())) == 0;
        }
    }
    ~FullBacklog() {
        for (int fd : m_fillers) close(fd);
        if (m_listener >= 0) close(m_listener);
    }
    // Whether a new connect now hangs.
    bool Full() const { return m_full; }
    std::uint16_t Port() const { return m_port; }

private:
    // Most connects made to fill the backlog, and how long each may take.
    static constexpr int kMostFillers = 16;
    static constexpr milliseconds kFillerPatience{300};

    int m_listener = -1;
    std::vector<int> m_fillers;
    std::uint16_t m_port = 0;
    bool m_full = false;
};

// What a connect's handler was given.
struct Outcome {
    auto Handler() {
        return [this](std::error_code ec, asio::ip::tcp::socket s) {
            ++calls;
            error = ec;
            socket.emplace(std::move(s));
        };
    }
    int calls = 0;
    std::error_code error;
    std::optional<asio::ip::tcp::socket> socket;
};

class ClientConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop's own descriptors come with its first socket and stay until its end.
        asio::ip::tcp::socket(m_io).open(asio::ip::tcp::v4());
        m_fdsBefore = OpenFdCount();
    }
    void TearDown() override {
        m_outcome.socket.reset();
        m_connect.reset();
        Settle(m_io, milliseconds{20});
        EXPECT_EQ(m_fdsBefore, OpenFdCount()) << "a descriptor was left open";
    }

    void Connect(const std::string& host, std::uint16_t port, milliseconds bound = kPatience) {
        m_connect = std::make_unique<ClientConnect>(m_io, host, port, bound, m_outcome.Handler());
    }

    asio::io_context m_io;
    Outcome m_outcome;
    std::unique_ptr<ClientConnect> m_connect;

private:
    std::size_t m_fdsBefore = 0;
};

TEST_F(ClientConnectTest, Outcomes) {
    TcpPeer server;
    const auto listening = static_cast<std::uint16_t>(server.Listen());
    TcpPeer gone;
    const auto refusing = static_cast<std::uint16_t>(gone.Listen());
    gone.Close();

    // Row marker: the lookup fails, with the resolver's own reason.
    const std::errc kLookupFailed{};
    const struct {
        const char* host;
        std::uint16_t port;
        std::errc error;  // {}: connects
        bool lookupFails;
    } rows[] = {
        {"127.0.0.1", listening, {}, false},
        {"localhost", listening, {}, false},
        {"127.0.0.1", refusing, std::errc::connection_refused, false},
        {"localhost", refusing, std::errc::connection_refused, false},
        {"999.1.1.1", listening, kLookupFailed, true},
        {"quillon-test.invalid", listening, kLookupFailed, true},  // a top-level domain that never resolves
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.host) + ":" + std::to_string(row.port));
        m_outcome = {};
        Connect(row.host, row.port);
        ASSERT_TRUE(RunUntil(m_io, [&] { return m_outcome.calls > 0; }));
        Settle(m_io, milliseconds{20});
        EXPECT_EQ(m_outcome.calls, 1);
        if (row.lookupFails) {
            const std::string text = SystemErrorText(m_outcome.error);
            EXPECT_TRUE(ResolverTexts().count(text)) << text;
        } else if (row.error != std::errc{}) {
            EXPECT_TRUE(m_outcome.error == row.error) << m_outcome.error.message();
        } else {
            ASSERT_FALSE(m_outcome.error) << m_outcome.error.message();
            std::error_code ec;
            EXPECT_EQ(m_outcome.socket->remote_endpoint(ec).port(), listening);
            TcpPeer accepted = server.Accept(static_cast<int>(kPatience.count()));
            EXPECT_GE(accepted.fd(), 0);
            EXPECT_EQ(accepted.LocalPort(), listening);
        }
        if (m_outcome.error) EXPECT_FALSE(m_outcome.socket->is_open());
    }
}

TEST_F(ClientConnectTest, AConnectThatIsNotAnsweredEndsWithItsBound) {
    FullBacklog server;
    ASSERT_TRUE(server.Full()) << "the backlog never filled";
    const auto started = Clock::now();
    Connect("127.0.0.1", server.Port(), kShortBound);
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_outcome.calls > 0; }));
    EXPECT_GE(Clock::now() - started, kShortBound);
    EXPECT_TRUE(m_outcome.error == std::errc::timed_out) << m_outcome.error.message();
    Settle(m_io);
    EXPECT_EQ(m_outcome.calls, 1);
}

// How a connect under way is given up.
enum class GiveUp { Cancel, Destroy };

struct GiveUpCase {
    const char* name;
    GiveUp how;
    bool lookup;  // the connect is still looking the host up
};

void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.name; }

class ClientConnectGiveUpTest : public ClientConnectTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(ClientConnectGiveUpTest, AConnectGivenUpCallsNobody) {
    const GiveUpCase& row = GetParam();
    FullBacklog server;
    ASSERT_TRUE(server.Full()) << "the backlog never filled";
    Connect(row.lookup ? "quillon-test.invalid" : "127.0.0.1", server.Port(), kShortBound);
    // A connect is under way after a turn of the loop; a lookup from the start.
    if (!row.lookup) Settle(m_io, milliseconds{10});
    if (row.how == GiveUp::Cancel) m_connect->Cancel();
    else m_connect.reset();
    // Past the bound: a connect left running would call its handler now.
    Settle(m_io, 2 * kShortBound);
    EXPECT_EQ(m_outcome.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ClientConnectGiveUpTest,
    ::testing::Values(GiveUpCase{"CancelWhileConnecting", GiveUp::Cancel, false},
                      GiveUpCase{"DestroyWhileConnecting", GiveUp::Destroy, false},
                      GiveUpCase{"CancelWhileLookingUp", GiveUp::Cancel, true},
                      GiveUpCase{"DestroyWhileLookingUp", GiveUp::Destroy, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientConnectTest, TheOwnerMayDestroyTheConnectFromInsideItsHandler) {
    TcpPeer server;
    const auto port = static_cast<std::uint16_t>(server.Listen());
    int calls = 0;
    std::optional<asio::ip::tcp::socket> connected;
    m_connect = std::make_unique<ClientConnect>(m_io, "127.0.0.1", port, kPatience,
                                                [&](std::error_code ec, asio::ip::tcp::socket s) {
                                                    ++calls;
                                                    EXPECT_FALSE(ec) << ec.message();
                                                    m_connect.reset();
                                                    connected.emplace(std::move(s));
                                                });
    ASSERT_TRUE(RunUntil(m_io, [&] { return calls > 0; }));
    Settle(m_io);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(connected && connected->is_open());
}

// In a child process: a private mount namespace in which /etc/resolv.conf
// names a server on 127.0.0.2 that never answers, then a connect to a name
// bounded at one second. 0 when it ends with ETIMEDOUT, kChildSkipped when the
// scene cannot be set up here (no root, no namespaces, a resolver that asks
// no one). It leaves without tearing the loop down, which would wait for the
// resolver's thread.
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
    auto* io = new asio::io_context;
    Outcome outcome;
    ClientConnect connect(*io, "quillon-hang.test", 4000, milliseconds{1000}, outcome.Handler());
    if (!RunUntil(*io, [&] { return outcome.calls > 0; }, milliseconds{5000})) return 1;
    if (outcome.error == std::errc::timed_out) return 0;
    // The resolver did not ask the silent server.
    return outcome.error.category() == asio::error::get_addrinfo_category() ? kChildSkipped : 1;
}

TEST_F(ClientConnectTest, ALookupThatNeverAnswersEndsWithTheConnectsBound) {
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) _exit(ConnectThroughSilentResolver());
    int status = 0;
    pid_t done = 0;
    const auto deadline = Clock::now() + kChildPatience;
    while (done == 0 && Clock::now() < deadline) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(milliseconds{50});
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

}  // namespace
