// The listening socket on the event loop over loopback: one connection per
// Accept, the address it listens on, its errors, a restart beside TIME_WAIT,
// the pause when the process is out of descriptors, and nothing told after
// its close.
#include "net/Connection.h"

#include "support/OpenFds.h"
#include "support/TcpPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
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
constexpr milliseconds kSettle{200};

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

// CPU time this process has used.
milliseconds CpuTime() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto total = [](const timeval& t) {
        return milliseconds{t.tv_sec * 1000 + t.tv_usec / 1000};
    };
    return total(use.ru_utime) + total(use.ru_stime);
}

// What Accept handed over, call by call.
struct Accepted {
    auto Handler() {
        return [this](std::error_code ec, asio::ip::tcp::socket socket) {
            errors.push_back(ec);
            if (!ec) sockets.push_back(std::move(socket));
        };
    }
    std::vector<std::error_code> errors;  // one per call: empty for a connection
    std::vector<asio::ip::tcp::socket> sockets;
};

// The process out of descriptors for its scope: the soft limit just above
// those open, and every one left under it taken; both given back at its end.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lower = m_saved;
        lower.rlim_cur = OpenFdCount() + kHeadroom;
        setrlimit(RLIMIT_NOFILE, &lower);
        for (int i = 0; i < kMostFillers; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                m_usedUp = errno == EMFILE;
                break;
            }
            m_fillers.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : m_fillers) close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool UsedUp() const { return m_usedUp; }

private:
    // Descriptors allowed above those open, and most taken to use them up.
    static constexpr std::size_t kHeadroom = 8;
    static constexpr int kMostFillers = 64;

    rlimit m_saved{};
    std::vector<int> m_fillers;
    bool m_usedUp = false;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop's own descriptors come with its first socket and stay until its end.
        asio::ip::tcp::socket(m_io).open(asio::ip::tcp::v4());
        m_fdsBefore = OpenFdCount();
    }
    void TearDown() override {
        m_accepted.sockets.clear();
        m_listener.reset();
        Settle(m_io, milliseconds{20});
        EXPECT_EQ(m_fdsBefore, OpenFdCount()) << "a descriptor was left open";
    }

    // A listener on a free port of 127.0.0.1; its port.
    int Listen() {
        m_listener.emplace(m_io);
        const std::error_code ec = m_listener->Listen(0, "127.0.0.1");
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_NE(m_listener->Port(), 0);
        return m_listener->Port();
    }

    // The local port of a connection's peer, as the relay's side sees it.
    static int PeerPort(asio::ip::tcp::socket& s) {
        std::error_code ec;
        return s.remote_endpoint(ec).port();
    }

    asio::io_context m_io;
    std::optional<Listener> m_listener;
    Accepted m_accepted;

private:
    std::size_t m_fdsBefore = 0;
};

TEST_F(ListenerTest, EachAcceptHandsOverOneConnection) {
    const int port = Listen();
    TcpPeer first, second;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(second.Connect(port));

    m_listener->Accept(m_accepted.Handler());
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_accepted.errors.size() == 1; }));
    Settle(m_io);
    ASSERT_EQ(m_accepted.errors.size(), 1u) << "a second connection waits, but nobody asked for it";
    m_listener->Accept(m_accepted.Handler());
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_accepted.errors.size() == 2; }));
    ASSERT_EQ(m_accepted.sockets.size(), 2u);
    EXPECT_EQ(PeerPort(m_accepted.sockets[0]), first.LocalPort());
    EXPECT_EQ(PeerPort(m_accepted.sockets[1]), second.LocalPort());
}

TEST_F(ListenerTest, AListenerOnOneAddressIsReachedThereOnly) {
    const int port = Listen();
    const int there = ConnectRaw("127.0.0.1", port);
    EXPECT_GE(there, 0) << std::strerror(errno);
    if (there >= 0) close(there);
    const int elsewhere = ConnectRaw("127.0.0.2", port);
    EXPECT_LT(elsewhere, 0);
    EXPECT_EQ(ECONNREFUSED, errno) << std::strerror(errno);
    if (elsewhere >= 0) close(elsewhere);
}

TEST_F(ListenerTest, ListenRefusesWhatItCannotListenOn) {
    const int busy = Listen();
    const struct {
        const char* address;
        int port;
        std::errc error;
    } rows[] = {
        // Only the four dotted decimal numbers name an address.
        {"localhost", 0, std::errc::invalid_argument},
        {"127.1", 0, std::errc::invalid_argument},
        {"256.0.0.1", 0, std::errc::invalid_argument},
        {" 127.0.0.1", 0, std::errc::invalid_argument},
        {"127.0.0.1 ", 0, std::errc::invalid_argument},
        {"::1", 0, std::errc::invalid_argument},
        {"1.2.3.4.5", 0, std::errc::invalid_argument},
        // Dotted IPv4, but not this machine's.
        {"192.0.2.1", 0, std::errc::address_not_available},
        // SO_REUSEADDR does not share a listening port.
        {"127.0.0.1", busy, std::errc::address_in_use},
        {"", busy, std::errc::address_in_use},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("'") + row.address + "' port " + std::to_string(row.port));
        Listener other(m_io);
        const std::error_code ec = other.Listen(static_cast<std::uint16_t>(row.port), row.address);
        EXPECT_TRUE(ec == row.error) << ec.message();
        EXPECT_EQ(other.Port(), 0);
    }
}

TEST_F(ListenerTest, AServerRestartsOnItsPortWhileAConnectionIsInTimeWait) {
    const int port = Listen();
    TcpPeer client;
    ASSERT_TRUE(client.Connect(port));
    m_listener->Accept(m_accepted.Handler());
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_accepted.sockets.size() == 1; }));
    // The server's side closes first and is left in TIME_WAIT.
    m_accepted.sockets.clear();
    EXPECT_TRUE(client.WaitClosed(static_cast<int>(kPatience.count())));
    m_listener.reset();

    Listener restarted(m_io);
    const std::error_code ec = restarted.Listen(static_cast<std::uint16_t>(port), "");
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(restarted.Port(), port);
}

TEST_F(ListenerTest, OutOfDescriptorsAcceptingPausesItIsToldOnceAndTheConnectionWaits) {
    const int port = Listen();
    // The undefined behaviour sanitizer checks each kind of call on a
    // polymorphic object the first time it meets it, through a pipe, which it
    // cannot make out of descriptors: every kind the shortage brings is made
    // once before it (an accept, a timer's wait, an error compared and told).
    TcpPeer first;
    ASSERT_TRUE(first.Connect(port));
    m_listener->Accept(m_accepted.Handler());
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_accepted.sockets.size() == 1; }));
    asio::steady_timer wait(m_io, milliseconds{1});
    bool waited = false;
    wait.async_wait([&](std::error_code) { waited = true; });
    ASSERT_TRUE(RunUntil(m_io, [&] { return waited; }));
    for (const auto& error : {asio::error::no_descriptors, asio::error::no_memory, asio::error::connection_aborted}) {
        const std::error_code ec = SystemError(error);
        EXPECT_FALSE(ec == std::errc::no_buffer_space || ec.message().empty());
    }
    m_accepted = {};

    TcpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    std::optional<DescriptorsUsedUp> usedUp(std::in_place);
    const bool ranOut = usedUp->UsedUp();
    // Out of descriptors, the test only takes notes: a failure's report needs some.
    m_listener->Accept(m_accepted.Handler());
    const bool told = RunUntil(m_io, [&] { return !m_accepted.errors.empty(); });
    // The owner asks for the next, as it does after every call. The accepts
    // go on failing a while: quietly, and paced (the listening socket stays
    // readable, so that accepting at once again would spin).
    m_listener->Accept(m_accepted.Handler());
    const milliseconds kShortage = 3 * Listener::kOutOfResourcesPause / 2 + milliseconds{500};
    const milliseconds cpuBefore = CpuTime();
    Settle(m_io, kShortage);
    const milliseconds cpuUsed = CpuTime() - cpuBefore;
    const std::vector<std::error_code> duringShortage = m_accepted.errors;
    usedUp.reset();

    ASSERT_TRUE(ranOut) << "the descriptors did not run out with EMFILE";
    ASSERT_TRUE(told);
    ASSERT_EQ(duringShortage.size(), 1u) << "the shortage was told more than once";
    EXPECT_TRUE(duringShortage[0] == std::errc::too_many_files_open) << duringShortage[0].message();
    EXPECT_LT(cpuUsed, kShortage / 5) << "accepting spun while out of descriptors";
    // Once descriptors are free, the waiting connection is taken.
    ASSERT_TRUE(RunUntil(m_io, [&] { return m_accepted.errors.size() == 2; }));
    EXPECT_FALSE(m_accepted.errors[1]) << m_accepted.errors[1].message();
    ASSERT_EQ(m_accepted.sockets.size(), 1u);
    EXPECT_EQ(PeerPort(m_accepted.sockets[0]), peer.LocalPort());
}

class ListenerGoneTest : public ListenerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ListenerGoneTest, NothingIsHandedOverAfterTheListenerClosed) {
    const bool destroy = GetParam();
    const int port = Listen();
    m_listener->Accept(m_accepted.Handler());
    Settle(m_io, milliseconds{20});
    if (destroy) m_listener.reset();
    else m_listener->Close();
    TcpPeer late;
    EXPECT_FALSE(late.Connect(port));
    Settle(m_io);
    EXPECT_TRUE(m_accepted.errors.empty());
    if (!destroy) EXPECT_EQ(m_listener->Port(), 0);
}

INSTANTIATE_TEST_SUITE_P(CloseOrDestroy, ListenerGoneTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Destroyed" : "Closed"; });

TEST_F(ListenerTest, TheOwnerMayDestroyTheListenerFromInsideItsHandler) {
    const int port = Listen();
    TcpPeer first, second;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(second.Connect(port));
    int calls = 0;
    m_listener->Accept([&](std::error_code, asio::ip::tcp::socket) {
        ++calls;
        // The next accept is asked for, then the listener goes.
        m_listener->Accept([&](std::error_code, asio::ip::tcp::socket) { ++calls; });
        m_listener.reset();
    });
    ASSERT_TRUE(RunUntil(m_io, [&] { return calls > 0; }));
    Settle(m_io);
    EXPECT_EQ(calls, 1);
}

}  // namespace
