// The push-back from a slow serial port to the network: a port whose far end
// reads nothing (a pseudo-terminal whose master the test leaves unread) holds
// the network's reads back, and lets them go on, in order, once it drained,
// closed or failed.
#include "platform/Messages.h"
#include "serial/CommBacklogGate.h"
#include "serial/CommPort.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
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

// Polls `done` until it holds or kHangGuard passes; whether it holds.
template <class Pred>
bool WaitUntil(Pred done) {
    const auto deadline = Clock::now() + kHangGuard;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
}

// The window of these tests: answers every hand-off of the serial reader at
// once and records the connections whose reads it is told to go on with.
class RecordingWindow : public MessageWindow {
public:
    void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override {
        if (msg == WM_COMM_DATA) {
            auto* port = reinterpret_cast<CommPort*>(wParam);
            CommTakeHandoff(port);
            CommAcknowledge(port, static_cast<std::uint64_t>(lParam));
            return;
        }
        std::lock_guard lock(m_mutex);
        if (msg == WM_SOCK_RECEIVE) m_receives.push_back(wParam);
    }
    std::vector<std::uintptr_t> Receives() {
        std::lock_guard lock(m_mutex);
        return m_receives;
    }

private:
    std::mutex m_mutex;
    std::vector<std::uintptr_t> m_receives;
};

class CommBacklogGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommInit(&m_port, &m_window);
        std::strncpy(m_port.szPortName, m_pty.slavePath().c_str(), sizeof m_port.szPortName - 1);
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

    PtyPair m_pty;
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
enum class Ending { Drained, Closed, Unplugged };

class HeldReadsTest : public CommBacklogGateTest, public ::testing::WithParamInterface<Ending> {
protected:
    void End() {
        switch (GetParam()) {
        case Ending::Drained: m_pty.Read(kBacklog, kHangGuard); break;  // the far end reads it all
        case Ending::Closed: CommClose(&m_port); break;
        case Ending::Unplugged: m_pty.Unplug(); break;  // the device went away
        }
    }
};

TEST_P(HeldReadsTest, GoOnInTheirOrderOnceThePortIsNoLongerBehind) {
    FillBacklog();
    EXPECT_FALSE(m_gate.MayRead(&m_port, 7));
    EXPECT_FALSE(m_gate.MayRead(&m_port, 3));
    EXPECT_FALSE(m_gate.MayRead(&m_port, 7)) << "asked again, still held once";
    EXPECT_EQ(m_gate.Held(), (std::deque<std::uintptr_t>{7, 3}));
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(m_window.Receives().empty()) << "let go while the port was still behind";

    End();
    ASSERT_TRUE(WaitUntil([&] { return m_window.Receives().size() >= 2; }));
    EXPECT_EQ(m_window.Receives(), (std::vector<std::uintptr_t>{7, 3}));
    EXPECT_TRUE(m_gate.Held().empty());
    EXPECT_TRUE(m_gate.MayRead(&m_port, 3));
}

const char* const kEndingNames[] = {"Drained", "Closed", "Unplugged"};

std::string EndingName(const ::testing::TestParamInfo<Ending>& info) {
    return kEndingNames[static_cast<int>(info.param)];
}

// Names the ending in test output.
void PrintTo(Ending ending, std::ostream* out) { *out << kEndingNames[static_cast<int>(ending)]; }

INSTANTIATE_TEST_SUITE_P(Endings, HeldReadsTest,
                         ::testing::Values(Ending::Drained, Ending::Closed, Ending::Unplugged), EndingName);

TEST_F(CommBacklogGateTest, PortThatIsNotOpenHoldsNothingBack) {
    FillBacklog();
    CommClose(&m_port);
    EXPECT_TRUE(m_gate.MayRead(&m_port, 1));
    EXPECT_TRUE(m_gate.Held().empty());
}

}  // namespace
