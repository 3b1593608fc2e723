// The push-back from the serial port to the network: a port whose far end
// reads nothing (a pseudo-terminal whose master the test leaves unread), or
// one that is gone and being reopened, holds the network's reads back, and
// lets them go on, in order, once it drained or is back, or the channel closed.
#include "platform/Messages.h"
#include "serial/CommBacklogGate.h"
#include "serial/CommPort.h"
#include "serial/RecordingWindow.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound on any wait that should end soon: a guard against hangs, not a measure.
constexpr auto kHangGuard = 10s;
// Time the gate gets to prove that it keeps holding.
constexpr auto kSettle = 200ms;
// More output than the gate lets wait: three blocks.
constexpr std::size_t kBacklog = 3 * kCommBlock;

class CommBacklogGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommInit(&m_port, &m_window);
        std::strncpy(m_port.szPortName, m_pty.portPath().c_str(), sizeof m_port.szPortName - 1);
        m_port.nBaudRate = 9600;
        m_port.nByteSize = 8;
        ASSERT_TRUE(CommOpen(&m_port, TRUE)) << m_port.szError;
    }
    void TearDown() override { CommShutdown(&m_port); }

    // Queues kBacklog bytes for the port, which its far end does not read.
    void FillBacklog() {
        const std::string bytes = PatternBytes(kBacklog);
        ASSERT_TRUE(SerialWrite(m_port.hComm.load(), bytes.data(), kBacklog, 10ms));
        std::uint32_t queued = 0;
        ASSERT_TRUE(SerialOutputQueued(m_port.hComm.load(), &queued));
        ASSERT_GT(queued, CommBacklogGate::kBound) << "the pseudo-terminal took more than expected";
    }

    // Connections 7 and 3 ask to read (7 twice) and are held, and stay held.
    void ExpectSevenAndThreeHeld() {
        const std::size_t before = m_window.Receives().size();
        EXPECT_FALSE(m_gate.MayRead(&m_port, 7));
        EXPECT_FALSE(m_gate.MayRead(&m_port, 3));
        EXPECT_FALSE(m_gate.MayRead(&m_port, 7)) << "asked again, still held once";
        EXPECT_EQ(m_gate.Held(), (std::deque<std::uintptr_t>{7, 3}));
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(m_window.Receives().size(), before) << "let go while the port could not take them";
    }

    // Waits until the window has been told `n` times in all to read again.
    bool WaitForReceives(std::size_t n) {
        return m_window.WaitFor([&] { return m_window.Receives().size() >= n; }, kHangGuard);
    }

    // Waits until the reader has found the port gone and tries to open it again.
    bool WaitUntilReopening() {
        return m_window.WaitFor([&] { return m_port.bRun.load() && !m_port.bOpen.load(); }, kHangGuard);
    }

    PtyPair m_pty{PtyPair::Link::Symlink};
    RecordingWindow m_window;
    CommPort m_port;
    CommBacklogGate m_gate{&m_window};
};

TEST_F(CommBacklogGateTest, ReadsGoOnWhileThePortKeepsUp) {
    EXPECT_TRUE(m_gate.MayRead(&m_port, 1));
    const std::string bytes = PatternBytes(kCommBlock);
    ASSERT_TRUE(SerialWrite(m_port.hComm.load(), bytes.data(), kCommBlock, 10ms));
    EXPECT_TRUE(m_gate.MayRead(&m_port, 1)) << "one block waiting is within the bound";
    EXPECT_TRUE(m_gate.Held().empty());
}

// What ends a hold.
enum class Ending { Drained, Closed, Reopened };

const char* const kEndingNames[] = {"Drained", "Closed", "Reopened"};

std::string EndingName(const ::testing::TestParamInfo<Ending>& info) {
    return kEndingNames[static_cast<int>(info.param)];
}

// Names the ending in test output.
void PrintTo(Ending ending, std::ostream* out) { *out << kEndingNames[static_cast<int>(ending)]; }

class HeldReadsTest : public CommBacklogGateTest, public ::testing::WithParamInterface<Ending> {
protected:
    void End() {
        switch (GetParam()) {
        case Ending::Drained: m_pty.Read(kBacklog, kHangGuard); break;  // the far end reads it all
        case Ending::Closed: CommClose(&m_port); break;
        case Ending::Reopened: m_pty.Replug(); break;  // the device is back
        }
    }

    // The held reads went on, in their order, and the next one may read.
    void ExpectLetGo() {
        ASSERT_TRUE(WaitForReceives(2));
        EXPECT_EQ(m_window.Receives(), (std::vector<std::uintptr_t>{7, 3}));
        EXPECT_TRUE(m_gate.Held().empty());
        EXPECT_TRUE(m_gate.MayRead(&m_port, 3));
    }
};

TEST_P(HeldReadsTest, GoOnInTheirOrderOnceThePortIsNoLongerBehind) {
    FillBacklog();
    ExpectSevenAndThreeHeld();
    End();
    ExpectLetGo();
}

INSTANTIATE_TEST_SUITE_P(Endings, HeldReadsTest, ::testing::Values(Ending::Drained, Ending::Closed), EndingName);

using HeldReadsWhileReopeningTest = HeldReadsTest;

TEST_P(HeldReadsWhileReopeningTest, ReadsWaitWhileThePortIsGoneAndGoOnInTheirOrder) {
    m_pty.Unplug();
    ASSERT_TRUE(WaitUntilReopening());
    ExpectSevenAndThreeHeld();
    End();
    ExpectLetGo();
}

INSTANTIATE_TEST_SUITE_P(Endings, HeldReadsWhileReopeningTest, ::testing::Values(Ending::Reopened, Ending::Closed), EndingName);

TEST_F(CommBacklogGateTest, ReadsHeldForABacklogStayHeldWhileThePortIsGone) {
    FillBacklog();
    ExpectSevenAndThreeHeld();
    // The reader waits for a busy window when the port goes, so it has not
    // seen the failure yet when the reads, let go by the failure, ask again.
    m_window.SetBusy(true);
    ASSERT_TRUE(m_pty.Write("x"));
    ASSERT_TRUE(m_window.WaitFor([&] { return m_window.Waiting() > 0; }, kHangGuard));
    m_pty.Unplug();
    ASSERT_TRUE(WaitForReceives(2));
    ASSERT_TRUE(m_port.bOpen.load());
    ExpectSevenAndThreeHeld();
    // Once the reader has seen it, they wait for the port to come back.
    m_window.SetBusy(false);
    ASSERT_TRUE(WaitUntilReopening());
    EXPECT_EQ(m_gate.Held(), (std::deque<std::uintptr_t>{7, 3}));
    m_pty.Replug();
    ASSERT_TRUE(WaitForReceives(4));
    EXPECT_EQ(m_window.Receives(), (std::vector<std::uintptr_t>{7, 3, 7, 3}));
    EXPECT_TRUE(m_gate.MayRead(&m_port, 7));
}

TEST_F(CommBacklogGateTest, QueuedWritesUnderTheGateAreNeverRefused) {
    // The far end reads slowly; the network side writes a block whenever the
    // gate lets it, with writes that never wait.
    constexpr int kBlocks = 20;
    constexpr std::size_t kTotal = kBlocks * std::size_t{kCommBlock};
    constexpr std::size_t kSlowChunk = 16 * 1024;
    constexpr auto kSlowPause = 10ms;
    auto farEnd = std::async(std::launch::async, [&] {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 3 * kHangGuard;
        while (got.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
            got += m_pty.Read(std::min(kSlowChunk, kTotal - got.size()), kSlowPause);
            std::this_thread::sleep_for(kSlowPause);
        }
        return got;
    });
    std::string sent;
    std::uint32_t mostQueued = 0;
    int held = 0;
    const auto deadline = std::chrono::steady_clock::now() + 3 * kHangGuard;
    while (sent.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
        const std::size_t told = m_window.Receives().size();
        if (!m_gate.MayRead(&m_port, 1)) {
            ++held;
            ASSERT_TRUE(WaitForReceives(told + 1)) << "a held read was never let go";
            continue;
        }
        const std::string block = PatternBytes(kCommBlock, sent.size());
        ASSERT_TRUE(CommWriteBytes(&m_port, block.data(), kCommBlock)) << m_port.szError;
        sent += block;
        std::uint32_t queued = 0;
        ASSERT_TRUE(SerialOutputQueued(m_port.hComm.load(), &queued));
        mostQueued = std::max(mostQueued, queued);
    }
    const std::string got = farEnd.get();
    EXPECT_GT(held, 0) << "the port was never behind: the test proves nothing";
    EXPECT_LE(mostQueued, CommBacklogGate::kBound + kCommBlock);
    EXPECT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == sent) << "the bytes came out of order";
}

TEST_F(CommBacklogGateTest, PortThatIsNotOpenHoldsNothingBack) {
    FillBacklog();
    CommClose(&m_port);
    EXPECT_TRUE(m_gate.MayRead(&m_port, 1));
    EXPECT_TRUE(m_gate.Held().empty());
}

}  // namespace
