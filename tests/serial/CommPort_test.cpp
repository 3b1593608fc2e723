// The serial channel over a pseudo-terminal pair: how the reader cuts what a
// device sends into hand-offs, writes that never wait, line control while the
// port runs, and a port that goes away and comes back.
#include "platform/SystemError.h"
#include "serial/CommPort.h"
#include "serial/RecordingWindow.h"
#include "support/OpenFds.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound on any wait that should end soon: a guard against hangs, not a measure.
constexpr std::chrono::milliseconds kHangGuard{10000};
// Time given to prove that something does not happen.
constexpr std::chrono::milliseconds kSettle{200};

// What a device wrote: the bytes, when it began, and its pauses.
struct Written {
    std::string bytes;
    Clock::time_point first;
    Clock::duration longestGap{};
    Clock::duration lasted{};
};

// Writes `count` numbered lines to the far end of the line, `gap` apart.
Written WriteLines(PtyPair& pty, int count, std::chrono::milliseconds gap) {
    Written w;
    Clock::time_point last;
    for (int i = 0; i < count; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %03d\r\n", i);
        const Clock::time_point now = Clock::now();
        if (i == 0) w.first = now;
        else w.longestGap = std::max(w.longestGap, now - last);
        last = now;
        EXPECT_TRUE(pty.Write(line));
        w.bytes += line;
        if (i + 1 < count) std::this_thread::sleep_for(gap);
    }
    w.lasted = last - w.first;
    return w;
}

// The fixture opens the channel on the slave of a pair, through a link so
// that the port can be unplugged and plugged in again, and checks that
// shutting the channel down leaves no descriptor open.
class CommPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_fdsBefore = OpenFdCount();
        CommInit(&m_port, &m_window);
        std::strncpy(m_port.szPortName, m_pty.portPath().c_str(), sizeof m_port.szPortName - 1);
        m_port.nBaudRate = 9600;
        m_port.nByteSize = 8;
    }
    void TearDown() override {
        CommShutdown(&m_port);
        EXPECT_EQ(OpenFdCount(), m_fdsBefore) << "a descriptor outlived the channel";
    }

    // Opens the channel with the gather pause `gatherMs`.
    bool Open(int gatherMs = 50) {
        m_port.nGatherMs = gatherMs;
        const bool opened = CommOpen(&m_port, TRUE);
        EXPECT_TRUE(opened) << m_port.szError;
        return opened;
    }

    // Waits until the window has been handed `n` bytes in all.
    bool WaitForBytes(std::size_t n) {
        return m_window.WaitFor([&] { return m_window.Data().size() >= n; }, kHangGuard);
    }

    // Waits until the reader has found the port gone and tries to open it again.
    bool WaitUntilReopening() {
        return m_window.WaitFor([&] { return m_port.bRun.load() && !m_port.bOpen.load(); }, kHangGuard);
    }

    // Waits for the hand-off that says the port is open again.
    bool WaitForReopened() {
        return m_window.WaitFor([&] {
            for (const auto& h : m_window.Handoffs())
                if (h.batch.reopened) return true;
            return false;
        }, kHangGuard);
    }

    PtyPair m_pty{PtyPair::Link::Symlink};
    RecordingWindow m_window;
    CommPort m_port;
    std::size_t m_fdsBefore = 0;
};

TEST_F(CommPortTest, DeviceThatNeverPausesIsHandedOverAtLeastOnceASecond) {
    ASSERT_TRUE(Open());
    // A line every 20 ms for 3 s: never a pause the reader would wait for.
    const Written w = WriteLines(m_pty, 150, 20ms);
    ASSERT_TRUE(WaitForBytes(w.bytes.size()));
    EXPECT_EQ(m_window.Data(), w.bytes);
    const auto handoffs = m_window.DataHandoffs();
    ASSERT_FALSE(handoffs.empty());
    // A pass ends a second after its first read; a reader that waited for a
    // pause would hand the whole stream over at its end, 3 s after it began.
    constexpr auto kFirstHandoffBound = 2s;
    EXPECT_LE(handoffs.front().at - w.first, kFirstHandoffBound);
    EXPECT_GE(handoffs.size(), 2u);
    for (const auto& h : handoffs) EXPECT_LE(h.batch.data.size(), kCommBlock);
}

// One setting of the gather pause and a device that sends lines `gap` apart.
struct GatherRow {
    const char* name;
    int gatherMs;
    int lines;
    std::chrono::milliseconds gap;
    bool oneHandoff;  // the lines come as one hand-off, else as several
};

void PrintTo(const GatherRow& row, std::ostream* os) { *os << row.name; }

class CommPortGatherTest : public CommPortTest, public ::testing::WithParamInterface<GatherRow> {};

TEST_P(CommPortGatherTest, PassesEndAsTheGatherPauseSays) {
    const GatherRow& row = GetParam();
    ASSERT_TRUE(Open(row.gatherMs));
    // An answer to a request comes on its own.
    ASSERT_TRUE(m_pty.Write("answer\r\n"));
    ASSERT_TRUE(WaitForBytes(8));
    EXPECT_EQ(m_window.Data(), "answer\r\n");
    EXPECT_EQ(m_window.DataHandoffs().size(), 1u);

    // A burst: where a busy machine held the writer back long enough to make a
    // pause of the gather's length, or to stretch the burst towards a second,
    // the burst is written again (a few times at most).
    constexpr int kAttempts = 4;
    constexpr auto kStall = 40ms;
    constexpr auto kLongestBurst = 800ms;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::size_t handoffsBefore = m_window.DataHandoffs().size();
        const std::string before = m_window.Data();
        const Written w = WriteLines(m_pty, row.lines, row.gap);
        ASSERT_TRUE(WaitForBytes(before.size() + w.bytes.size()));
        std::this_thread::sleep_for(kSettle);  // the pass under way ends
        EXPECT_EQ(m_window.Data(), before + w.bytes);
        const std::size_t handoffs = m_window.DataHandoffs().size() - handoffsBefore;
        if (!row.oneHandoff) {
            EXPECT_GE(handoffs, 2u);
            return;
        }
        if (w.longestGap >= kStall || w.lasted >= kLongestBurst) continue;
        EXPECT_EQ(handoffs, 1u);
        return;
    }
    GTEST_SKIP() << "the writer was held back in every attempt";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommPortGatherTest,
    ::testing::Values(
        // A burst shorter than a second is one hand-off, as long as its gaps are short.
        GatherRow{"Pause50_BurstOfLines20msApart", 50, 20, 20ms, true},
        GatherRow{"Pause5_Lines20msApart", 5, 10, 20ms, false},
        GatherRow{"Pause0_Lines20msApart", 0, 10, 20ms, false},
        // Beyond 50 the pause is 50: lines 200 ms apart are not gathered.
        GatherRow{"Pause1000_TakenAs50", 1000, 3, 200ms, false}),
    [](const ::testing::TestParamInfo<GatherRow>& info) { return std::string(info.param.name); });

TEST_F(CommPortTest, OpenMarkerBelongsToItsRecord) {
    PtyPair otherPty;
    RecordingWindow otherWindow;
    CommPort other;
    CommInit(&other, &otherWindow);
    std::strncpy(other.szPortName, otherPty.slavePath().c_str(), sizeof other.szPortName - 1);
    other.nBaudRate = 9600;
    other.nByteSize = 8;

    // An open of this record is under way (as while its reader reopens the port).
    m_port.bOpening = true;
    EXPECT_FALSE(CommOpen(&m_port, TRUE));
    EXPECT_STREQ(m_port.szError, "") << "a refused open leaves no error text";
    EXPECT_FALSE(m_port.bOpen.load());

    EXPECT_TRUE(CommOpen(&other, TRUE)) << "another channel opens meanwhile: " << other.szError;
    EXPECT_TRUE(m_port.bOpening.load()) << "the other channel's open took this record's marker";
    m_port.bOpening = false;
    EXPECT_TRUE(Open());
    CommShutdown(&other);
}

TEST_F(CommPortTest, QueuedWritesNeverWaitAndKeepTheirOrder) {
    ASSERT_TRUE(Open());
    // The far end reads nothing until all is written: a write that waited for
    // the port as a driver's write does would wait a second for each block.
    constexpr int kBlocks = 10;
    std::string sent;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
        const std::string block = PatternBytes(kCommBlock, sent.size());
        EXPECT_TRUE(CommWriteBytes(&m_port, block.data(), kCommBlock)) << m_port.szError;
        sent += block;
    }
    constexpr auto kNoWaitBound = 4s;
    EXPECT_LT(Clock::now() - start, kNoWaitBound);
    EXPECT_STREQ(m_port.szError, "");
    const std::string got = m_pty.Read(sent.size(), kHangGuard);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes came out of order";
}

TEST_F(CommPortTest, FailedQueuedWriteLeavesItsErrorText) {
    ASSERT_TRUE(Open());
    // The reader waits in a hand-off of data that the busy window does not
    // take; meanwhile the handle goes away under the channel, and the reader
    // cannot find out: the channel still counts as open.
    m_window.SetBusy(true);
    ASSERT_TRUE(m_pty.Write("a"));
    ASSERT_TRUE(m_window.WaitFor([&] { return m_window.Waiting() > 0; }, kHangGuard));
    ASSERT_TRUE(SerialClose(m_port.hComm.load()));
    ASSERT_TRUE(m_port.bOpen.load());
    EXPECT_FALSE(CommWriteBytes(&m_port, "x", 1));
    EXPECT_EQ(std::string(m_port.szError), "RS232C Write Error(" + SystemErrorText(EBADF) + ")");
    EXPECT_TRUE(CommWriteBytes(&m_port, "", 0)) << "nothing to write: nothing fails";
    EXPECT_STREQ(m_port.szError, "");
    m_window.SetBusy(false);
}

TEST_F(CommPortTest, ReopenedPortIsHandedOverWithoutTextOrBytes) {
    ASSERT_TRUE(Open());
    // Busy when the port goes: the failure is on its way to the window, and
    // the channel counts as reopening already.
    m_window.SetBusy(true);
    m_pty.Unplug();
    ASSERT_TRUE(m_window.WaitFor([&] { return m_window.Waiting() > 0; }, kHangGuard));
    EXPECT_FALSE(m_port.bOpen.load());
    EXPECT_TRUE(m_port.bRun.load());
    m_window.SetBusy(false);
    const auto failed = m_window.Handoffs();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front().batch.strError.rfind("RS232C Read Error(", 0), 0u) << failed.front().batch.strError;

    m_pty.Replug();
    ASSERT_TRUE(WaitForReopened());
    for (const auto& h : m_window.Handoffs()) {
        if (!h.batch.reopened) continue;
        EXPECT_EQ(h.batch.strError, "");
        EXPECT_TRUE(h.batch.data.empty());
    }
    EXPECT_TRUE(m_port.bOpen.load());
    ASSERT_TRUE(m_pty.Write("back"));
    ASSERT_TRUE(WaitForBytes(4));
    EXPECT_EQ(m_window.Data(), "back");
}

TEST_F(CommPortTest, PurgedInputIsNeverHandedOver) {
    ASSERT_TRUE(Open());
    // A busy window: one batch waits to be taken, more bytes wait in the port.
    m_window.SetBusy(true);
    ASSERT_TRUE(m_pty.Write("taken late"));
    ASSERT_TRUE(m_window.WaitFor([&] { return m_window.Waiting() > 0; }, kHangGuard));
    ASSERT_TRUE(m_pty.Write("queued"));
    ASSERT_TRUE(m_window.WaitFor([&] {
        std::uint32_t queued = 0;
        return SerialInputQueued(m_port.hComm.load(), &queued) && queued == 6;
    }, kHangGuard));

    EXPECT_TRUE(CommPurge(&m_port, true, false)) << m_port.szError;
    m_window.SetBusy(false);
    ASSERT_TRUE(m_pty.Write("after"));
    ASSERT_TRUE(WaitForBytes(5));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(m_window.Data(), "after");
}

TEST_F(CommPortTest, LineSettingsChangeWhileThePortRunsAndOutliveAReopen) {
    ASSERT_TRUE(Open());
    SerialLine line;
    ASSERT_TRUE(CommGetLine(&m_port, &line));
    EXPECT_EQ(line.baudRate, 9600u);
    line.baudRate = 57600;
    line.stopBits = 2;
    ASSERT_TRUE(CommSetLine(&m_port, line)) << m_port.szError;
    PtyLineState kept;
    ASSERT_TRUE(m_pty.SlaveLine(&kept));
    EXPECT_EQ(kept.outSpeed, 57600u);
    EXPECT_TRUE(kept.twoStopBits);
    EXPECT_EQ(m_port.nBaudRate, 57600u);

    // Refused: nothing changes, and the error says why.
    SerialLine bad = line;
    bad.byteSize = 9;
    EXPECT_FALSE(CommSetLine(&m_port, bad));
    EXPECT_EQ(std::string(m_port.szError), "RS232C SetCommState Error(" + SystemErrorText(EINVAL) + ")");
    SerialLine now;
    ASSERT_TRUE(CommGetLine(&m_port, &now));
    EXPECT_EQ(now, line);
    EXPECT_EQ(m_port.nByteSize, 8);

    // Bytes go both ways at the new rate.
    ASSERT_TRUE(m_pty.Write("in"));
    ASSERT_TRUE(WaitForBytes(2));
    ASSERT_TRUE(CommWriteBytes(&m_port, "out", 3));
    EXPECT_EQ(m_pty.Read(3), "out");

    // A port that comes back after a failure comes back as it was.
    m_pty.Unplug();
    ASSERT_TRUE(WaitUntilReopening());
    m_pty.Replug();
    ASSERT_TRUE(WaitForReopened());
    ASSERT_TRUE(m_pty.SlaveLine(&kept));
    EXPECT_EQ(kept.outSpeed, 57600u);
    EXPECT_TRUE(kept.twoStopBits);
}

TEST_F(CommPortTest, BreakKeepsItsPlaceAmongTheBytes) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(CommWriteBytes(&m_port, "before", 6));
    EXPECT_TRUE(CommSetBreak(&m_port, true)) << m_port.szError;
    ASSERT_TRUE(CommWriteBytes(&m_port, "during", 6));
    EXPECT_TRUE(CommSetBreak(&m_port, false)) << m_port.szError;
    ASSERT_TRUE(CommWriteBytes(&m_port, "after", 5));
    EXPECT_EQ(m_pty.Read(17), "beforeduringafter");

    CommClose(&m_port);
    EXPECT_FALSE(CommSetBreak(&m_port, true));
    EXPECT_EQ(std::string(m_port.szError), "RS232C Break Error(" + SystemErrorText(EBADF) + ")");
}

}  // namespace
