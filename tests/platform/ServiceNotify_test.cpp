// Notifications to the service manager, received on a datagram socket of the
// test's that NOTIFY_SOCKET names, as systemd's would; a manager that never
// reads; and when status lines go out.
#include "platform/ServiceNotify.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = StatusCoalescer::Clock;

// Hang guard for every wait on the other process or socket.
constexpr int kPatienceMs = 30000;
// Status lines in the storm: far more than a datagram socket's queue holds.
constexpr int kStorm = 5000;
// Bound of the loops that fill or empty a socket's queue.
constexpr int kMostDatagrams = 1000000;
constexpr int kMostSenders = 100;
// Times handed to the notifier: any fixed start will do.
const Clock::time_point kStart{std::chrono::hours{1}};

// A datagram socket standing in for the manager's, bound to `address` as
// NOTIFY_SOCKET gives it (a path, or '@' and an abstract name).
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& address) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, address.data(), address.size());
        const bool abstract = address[0] == '@';
        if (abstract) addr.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~ManagerSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    bool bound() const { return m_bound; }

    // The next datagram within `ms`, or "" when none came.
    std::string Receive(int ms = 2000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        char buf[4096];
        const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    // Every datagram waiting now, oldest first.
    std::vector<std::string> Drain() {
        std::vector<std::string> all;
        char buf[4096];
        for (int i = 0; i < kMostDatagrams; ++i) {
            const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            all.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return all;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// Sends datagrams to `path` until its queue is full; false when it never filled.
// A sender's own buffer can fill first (datagrams count against it until they
// are read), so senders follow one another until a fresh one finds the queue full.
bool FillQueue(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    constexpr char kFiller[] = "STATUS=filler";
    for (int sender = 0; sender < kMostSenders; ++sender) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int sent = 0;
        while (sent < kMostDatagrams && sendto(fd, kFiller, sizeof kFiller - 1, MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&addr), sizeof addr) >= 0)
            ++sent;
        const int err = errno;
        close(fd);
        if (err != EAGAIN) return false;
        if (sent == 0) return true;
    }
    return false;
}

// Waits at most kPatienceMs for one byte on `fd`; false when none came.
bool AwaitByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, kPatienceMs) == 1 && read(fd, &byte, 1) == 1;
}

class ServiceNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_manager.bound()) << std::strerror(errno);
        setenv("NOTIFY_SOCKET", m_path.c_str(), 1);
    }
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }

    TempDir m_dir;
    std::string m_path = m_dir.file("notify");
    ManagerSocket m_manager{m_path};
};

TEST_F(ServiceNotifyTest, ReadyStatusAndStoppingReachTheManager) {
    NotifyServiceReady("down, 0 connections, next try in 1 s");
    EXPECT_EQ(m_manager.Receive(), "READY=1\nSTATUS=down, 0 connections, next try in 1 s");
    NotifyServiceStatus("up, 1 connection");
    EXPECT_EQ(m_manager.Receive(), "STATUS=up, 1 connection");
    // A line break would start a field of its own.
    NotifyServiceStatus("up\nREADY=1");
    EXPECT_EQ(m_manager.Receive(), "STATUS=up READY=1");
    NotifyServiceStopping();
    EXPECT_EQ(m_manager.Receive(), "STOPPING=1");
}

TEST_F(ServiceNotifyTest, WithoutAManagerOfOurFormNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    NotifyServiceReady("up, 0 connections");
    NotifyServiceStatus("up, 0 connections");
    EXPECT_EQ(m_manager.Receive(200), "");
    for (const char* address : {"", "vsock:2:1234", "notify", "@"}) {
        ServiceNotifier notifier(address);
        EXPECT_FALSE(notifier.Active()) << address;
        EXPECT_EQ(notifier.Ready("up", kStart), std::nullopt);
    }
}

TEST_F(ServiceNotifyTest, NotifierReachesAPathAndAnAbstractName) {
    const std::string abstract = "@quillon-test-notify-" + std::to_string(getpid());
    ManagerSocket abstractManager(abstract);
    ASSERT_TRUE(abstractManager.bound()) << std::strerror(errno);
    for (auto [address, manager] : {std::pair{m_path, &m_manager}, std::pair{abstract, &abstractManager}}) {
        SCOPED_TRACE(address);
        ServiceNotifier notifier(address);
        ASSERT_TRUE(notifier.Active());
        EXPECT_EQ(notifier.Ready("down\nnext try in 1 s", kStart), std::nullopt);
        EXPECT_EQ(manager->Receive(), "READY=1\nSTATUS=down next try in 1 s");
        EXPECT_EQ(notifier.Status("up, 1 connection", kStart + 1s), std::nullopt);
        EXPECT_EQ(manager->Receive(), "STATUS=up, 1 connection");
        notifier.Stopping();
        EXPECT_EQ(manager->Receive(), "STOPPING=1");
    }
}

TEST_F(ServiceNotifyTest, NotifierSendsAWaitingLineOnItsTurn) {
    ServiceNotifier notifier(m_path);
    notifier.Status("up, 0 connections", kStart);
    EXPECT_EQ(m_manager.Receive(), "STATUS=up, 0 connections");
    EXPECT_EQ(notifier.Status("up, 1 connection", kStart + 100ms), kStart + 250ms);
    EXPECT_EQ(notifier.Status("up, 2 connections", kStart + 200ms), kStart + 250ms);
    EXPECT_EQ(notifier.Flush(kStart + 249ms), kStart + 250ms);
    EXPECT_EQ(m_manager.Receive(200), "") << "a line went out before its turn";
    EXPECT_EQ(notifier.Flush(kStart + 250ms), std::nullopt);
    EXPECT_EQ(m_manager.Receive(), "STATUS=up, 2 connections");
}

// In the child, with the manager's queue full already: READY=1, a storm of
// status lines, each on its turn, and as many through the free functions,
// then (once the parent has emptied the queue) the turn after the last line.
[[noreturn]] void StormThenFlush(const std::string& address, int toParent, int fromParent) {
    ServiceNotifier notifier(address);
    Clock::time_point now = kStart;
    notifier.Ready("starting", now);
    for (int i = 0; i < kStorm; ++i) {
        now += StatusCoalescer::kDefaultGap;
        notifier.Status("update " + std::to_string(i), now);
        NotifyServiceStatus("free " + std::to_string(i));
    }
    if (write(toParent, "s", 1) != 1 || !AwaitByte(fromParent)) _exit(1);
    notifier.Flush(now + StatusCoalescer::kDefaultGap);
    _exit(write(toParent, "f", 1) == 1 ? 0 : 1);
}

TEST_F(ServiceNotifyTest, ManagerThatNeverReadsNeverHoldsTheProgram) {
    ASSERT_TRUE(FillQueue(m_path));
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) StormThenFlush(m_path, toParent[1], toChild[0]);
    close(toParent[1]);
    close(toChild[0]);

    const bool stormEnded = AwaitByte(toParent[0]);
    std::vector<std::string> queued;
    std::string latest;
    if (stormEnded) {
        queued = m_manager.Drain();
        // The manager reads at last: the line still owed comes next.
        if (write(toChild[1], "r", 1) == 1 && AwaitByte(toParent[0])) latest = m_manager.Receive();
    }
    if (!stormEnded) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(toParent[0]);
    close(toChild[1]);

    ASSERT_TRUE(stormEnded) << "a notification waited for the manager to read";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back(), "STATUS=filler") << "a line went into the full queue";
    // READY=1, dropped with the full queue, goes with the latest line.
    EXPECT_EQ(latest, "READY=1\nSTATUS=update " + std::to_string(kStorm - 1));
}

// One event in the coalescer's table.
enum class Event {
    Update,  // a new status text
    Timer,   // the owner's timer fired: TakeDue
    Failed,  // the last text handed out found the socket full
};

struct CoalescerRow {
    int ms;            // time since the start
    Event event;
    const char* text;  // Update: the new text
    const char* sent;  // the text to send now, "" for none
    int dueMs;         // when a text waits: its turn; -1: none waits
};

TEST(StatusCoalescer, OneLineEachTurnTheLatestWinning) {
    const CoalescerRow rows[] = {
        {0, Event::Update, "up, 0", "up, 0", -1},
        {100, Event::Update, "up, 1", "", 250},
        {200, Event::Update, "up, 2", "", 250},  // replaces the waiting one
        {249, Event::Timer, "", "", 250},
        {250, Event::Timer, "", "up, 2", -1},
        {300, Event::Update, "up, 2", "", -1},  // what the manager shows already
        {600, Event::Update, "up, 3", "up, 3", -1},
        {700, Event::Update, "up, 4", "", 850},
        {800, Event::Update, "up, 3", "", -1},  // back to what the manager shows: nothing waits
        {900, Event::Timer, "", "", -1},
        {1000, Event::Update, "down", "down", -1},
        {1100, Event::Update, "up", "", 1250},
        {1400, Event::Update, "up, 9", "up, 9", -1},  // its turn came before the timer: the latest goes at once
        {1400, Event::Timer, "", "", -1},
        {1500, Event::Update, "x", "", 1650},
        {1650, Event::Timer, "", "x", -1},
        {1650, Event::Failed, "", "", 1900},  // the socket was full: tried again next turn
        {1700, Event::Update, "x", "", 1900},  // no longer known to be shown: it still waits
        {1900, Event::Timer, "", "x", -1},
        {2000, Event::Update, "y", "", 2150},
        {2050, Event::Failed, "", "", 2300},  // a newer text waits already: it stays
        {2300, Event::Timer, "", "y", -1},
    };
    StatusCoalescer coalescer(250ms);
    for (const CoalescerRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "at " << row.ms << " ms");
        const Clock::time_point now = kStart + std::chrono::milliseconds{row.ms};
        std::string sent;
        if (row.event == Event::Update) {
            const StatusCoalescer::Step step = coalescer.Update(row.text, now);
            if (step.sendNow) sent = row.text;
            EXPECT_EQ(step.due, coalescer.Due());
        } else if (row.event == Event::Timer) {
            sent = coalescer.TakeDue(now).value_or("");
        } else {
            coalescer.SendFailed(now);
        }
        EXPECT_EQ(sent, row.sent);
        std::optional<Clock::time_point> due;
        if (row.dueMs >= 0) due = kStart + std::chrono::milliseconds{row.dueMs};
        EXPECT_EQ(coalescer.Due(), due);
    }
}

}  // namespace
