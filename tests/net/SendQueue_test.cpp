// A connection's send queue over loopback, with Qt's event loop pumped in
// bounded steps: peers that read, pause, read slowly, never read or reset.
#include "net/SendQueue.h"

#include "platform/Socket.h"
#include "support/OpenFds.h"
#include "support/TcpPeer.h"

#include <QCoreApplication>
#include "support/EventTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace event_turns;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stall limit no test should reach.
constexpr milliseconds kNoStall{60000};
// Size of the blocks the tests send.
constexpr std::size_t kBlock = 16 * 1024;
// The sender's smallest kernel buffer, so that bytes soon wait in the queue.
// (The peer keeps its own: with a window smaller than a segment, loopback TCP
// falls back on probes that back off for seconds.)
constexpr int kTinyBuffer = 4096;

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
        while (!m_stop && Clock::now() < start) std::this_thread::sleep_for(kPollPause);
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

class SendQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        QCoreApplication::processEvents();
        m_fdsBefore = OpenFdCount();
        ASSERT_TRUE(m_listener.Create(0, true, "127.0.0.1"));
        ASSERT_TRUE(m_listener.Listen(TcpSocket::kSystemBacklog));
        unsigned port = 0;
        ASSERT_TRUE(m_listener.GetSockName(nullptr, &port));
        ASSERT_TRUE(m_peer.Connect(static_cast<int>(port)));
        const auto deadline = Clock::now() + kPatience;
        while (!m_listener.Accept(m_sender) && Clock::now() < deadline) std::this_thread::sleep_for(kPollPause);
        ASSERT_TRUE(m_sender.IsOpen());
        setsockopt(m_sender.fd(), SOL_SOCKET, SO_SNDBUF, &kTinyBuffer, sizeof kTinyBuffer);
        m_listener.Close();
    }
    void TearDown() override {
        m_queue.reset();
        m_sender.Close();
        m_peer.Close();
        QCoreApplication::processEvents();
        EXPECT_EQ(m_fdsBefore, OpenFdCount()) << "a descriptor was left open";
    }

    // A queue on the sender that records its failures.
    SendQueue& MakeQueue(std::size_t capacity, milliseconds stallLimit) {
        m_queue = std::make_unique<SendQueue>(m_sender, capacity, stallLimit, [this](int err) { m_failures.push_back(err); });
        return *m_queue;
    }
    // Sends `blocks` blocks of the pattern after what was sent so far; the
    // number the queue took whole.
    int SendBlocks(SendQueue& queue, int blocks) {
        for (int i = 0; i < blocks; ++i) {
            const std::string block = Pattern(m_sent, kBlock);
            if (queue.Send(block.data(), static_cast<int>(kBlock)) != static_cast<int>(kBlock)) return i;
            m_sent += kBlock;
        }
        return blocks;
    }

    TcpSocket m_listener;
    TcpSocket m_sender;
    TcpPeer m_peer;
    std::unique_ptr<SendQueue> m_queue;
    std::vector<int> m_failures;
    std::size_t m_sent = 0;  // bytes the queue took

private:
    std::size_t m_fdsBefore = 0;
};

TEST_F(SendQueueTest, WaitingBytesGoOutInOrderOnceThePeerReadsAgain) {
    SendQueue& queue = MakeQueue(64 * kBlock, kNoStall);
    // Nobody reads: every send returns at once, and bytes pile up in the queue.
    ASSERT_EQ(SendBlocks(queue, 40), 40);
    EXPECT_GT(queue.Pending(), 0u);

    Reader reader(m_peer, milliseconds{0});
    EXPECT_TRUE(PumpUntil([&] { return reader.Got().size() >= m_sent; })) << reader.Got().size() << " of " << m_sent;
    // Sends after the pause go behind the bytes still waiting.
    ASSERT_EQ(SendBlocks(queue, 10), 10);
    EXPECT_TRUE(PumpUntil([&] { return reader.Got().size() >= m_sent; }));
    reader.Stop();
    EXPECT_TRUE(reader.Got() == Pattern(0, m_sent)) << reader.Got().size() << " of " << m_sent;
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(SendQueueTest, ABlockThatWouldOverflowIsRefusedWholeAndEverythingAfterIt) {
    SendQueue& queue = MakeQueue(4 * kBlock, kNoStall);
    const int taken = SendBlocks(queue, 64);
    ASSERT_LT(taken, 64) << "the queue never filled";
    const std::string next = Pattern(m_sent, kBlock);
    EXPECT_EQ(-1, queue.Send(next.data(), static_cast<int>(kBlock)));
    EXPECT_EQ(ENOBUFS, errno) << std::strerror(errno);
    EXPECT_EQ(ENOBUFS, queue.Error());
    EXPECT_EQ(queue.Pending(), 0u) << "the queued bytes were kept";
    // Once refused, even a byte that would fit is refused: no gap in the stream.
    EXPECT_EQ(-1, queue.Send("x", 1));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_TRUE(m_failures.empty()) << "a failure of a Send is told by its result";

    m_sender.Close();
    const std::string got = m_peer.Receive(m_sent + kBlock, static_cast<int>(kPatience.count()));
    EXPECT_LE(got.size(), m_sent);
    EXPECT_TRUE(got == Pattern(0, got.size())) << "the peer got other bytes than a prefix of the stream";
}

TEST_F(SendQueueTest, NothingTakenForTheStallLimitFailsOnce) {
    SendQueue& queue = MakeQueue(64 * kBlock, milliseconds{200});
    ASSERT_EQ(SendBlocks(queue, 20), 20);
    ASSERT_GT(queue.Pending(), 0u);
    ASSERT_TRUE(PumpUntil([&] { return !m_failures.empty(); }));
    Settle();
    EXPECT_EQ(m_failures, std::vector<int>{ETIMEDOUT});
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_EQ(-1, queue.Send("x", 1));
    EXPECT_EQ(ETIMEDOUT, errno) << std::strerror(errno);
}

TEST_F(SendQueueTest, AReaderThatKeepsTakingBytesIsNeverStalled) {
    // The stall clock counts from the last byte that went, not from the first
    // that waited: the reader takes about a second over all, never pausing
    // for long (the peer's kernel opens its window each 64 KiB or so read).
    SendQueue& queue = MakeQueue(128 * kBlock, milliseconds{400});
    ASSERT_EQ(SendBlocks(queue, 64), 64);
    Reader slow(m_peer, milliseconds{0}, kBlock, milliseconds{20});
    EXPECT_TRUE(PumpUntil([&] { return slow.Got().size() >= m_sent || !m_failures.empty(); }));
    slow.Stop();
    EXPECT_TRUE(m_failures.empty()) << "failed with " << std::strerror(m_failures[0]);
    EXPECT_TRUE(slow.Got() == Pattern(0, m_sent)) << slow.Got().size() << " of " << m_sent;
}

TEST_F(SendQueueTest, APeerThatResetsWhileBytesWaitFailsTheQueue) {
    SendQueue& queue = MakeQueue(64 * kBlock, kNoStall);
    ASSERT_EQ(SendBlocks(queue, 20), 20);
    ASSERT_GT(queue.Pending(), 0u);
    m_peer.Reset();
    ASSERT_TRUE(PumpUntil([&] { return !m_failures.empty(); }));
    Settle();
    ASSERT_EQ(m_failures.size(), 1u);
    EXPECT_TRUE(m_failures[0] == ECONNRESET || m_failures[0] == EPIPE) << std::strerror(m_failures[0]);
    EXPECT_EQ(queue.Error(), m_failures[0]);
}

TEST_F(SendQueueTest, ResetDropsTheBytesStopsWatchingAndForgetsAFailure) {
    SendQueue& queue = MakeQueue(4 * kBlock, milliseconds{200});
    ASSERT_LT(SendBlocks(queue, 64), 64);
    queue.Reset();
    EXPECT_EQ(queue.Error(), 0);
    ASSERT_EQ(SendBlocks(queue, 2), 2);
    ASSERT_GT(queue.Pending(), 0u);
    queue.Reset();
    EXPECT_EQ(queue.Pending(), 0u);
    // The socket closes and its number is taken again: nothing watches it
    // any more, and the stall clock stopped.
    m_sender.Close();
    std::vector<TcpPeer> others(4);
    for (auto& other : others) other.Listen();
    Settle();
    std::this_thread::sleep_for(milliseconds{300});
    Settle();
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(SendQueueTest, AHeldQueueKeepsEveryBlockUpToItsBoundWithoutAStallAndLetsThemGoInOrder) {
    SendQueue& queue = MakeQueue(8 * kBlock, milliseconds{200});
    Reader reader(m_peer, milliseconds{0});
    queue.Hold(true);
    ASSERT_EQ(SendBlocks(queue, 4), 4);
    EXPECT_EQ(queue.Pending(), 4 * kBlock) << "the socket was written to while held";
    // Past the stall limit: a held queue waits for its peer's word, not for room.
    std::this_thread::sleep_for(milliseconds{400});
    Settle();
    EXPECT_TRUE(m_failures.empty());
    EXPECT_TRUE(reader.Got().empty());

    queue.Hold(false);
    EXPECT_TRUE(PumpUntil([&] { return reader.Got().size() >= m_sent; })) << reader.Got().size() << " of " << m_sent;
    ASSERT_EQ(SendBlocks(queue, 2), 2);
    EXPECT_TRUE(PumpUntil([&] { return reader.Got().size() >= m_sent; }));
    reader.Stop();
    EXPECT_TRUE(reader.Got() == Pattern(0, m_sent)) << reader.Got().size() << " of " << m_sent;
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(SendQueueTest, AHeldQueueThatWouldOverflowFailsAsAnyOther) {
    SendQueue& queue = MakeQueue(4 * kBlock, kNoStall);
    queue.Hold(true);
    ASSERT_EQ(SendBlocks(queue, 4), 4);
    const std::string next = Pattern(m_sent, kBlock);
    EXPECT_EQ(-1, queue.Send(next.data(), static_cast<int>(kBlock)));
    EXPECT_EQ(ENOBUFS, errno) << std::strerror(errno);
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_FALSE(queue.Held());
    // Nothing of the held bytes ever went out.
    m_sender.Close();
    EXPECT_EQ(m_peer.Receive(kBlock, static_cast<int>(kPatience.count())), "");
}

}  // namespace
