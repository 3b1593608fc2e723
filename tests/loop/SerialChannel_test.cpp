// The serial channel on the event loop over pseudo-terminal pairs: how it
// cuts what a device sends into blocks, its ordered output, break and purge,
// and a port that goes away and comes back. The test runs the loop in its
// own thread; the device's side is the pair's master (in a thread of its own
// where it must talk while the loop runs).
#include "platform/SerialLine.h"
#include "serial/SerialChannel.h"
#include "support/OpenFds.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound on any wait that should end soon: a guard against hangs, not a measure.
constexpr std::chrono::milliseconds kHangGuard{10000};
// Time given to prove that something does not happen.
constexpr std::chrono::milliseconds kSettle{200};
// Longest turn of the loop between two looks at what a test waits for.
constexpr std::chrono::milliseconds kTurn{5};
constexpr std::size_t kMiB = 1024 * 1024;

std::error_code Errno(int err) { return {err, std::system_category()}; }

// Runs the loop until `done` holds or `limit` passes; whether it holds.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = kHangGuard) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
        if (io.stopped()) io.restart();
        if (io.run_one_for(kTurn) == 0) std::this_thread::sleep_for(kTurn);  // nothing to run yet
    }
    return done();
}

// Runs the loop for `time`.
void Settle(asio::io_context& io, std::chrono::milliseconds time = kSettle) {
    RunUntil(io, [] { return false; }, time);
}

std::shared_ptr<const std::vector<unsigned char>> Block(const std::string& bytes) {
    return std::make_shared<const std::vector<unsigned char>>(bytes.begin(), bytes.end());
}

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

// What the channel told, and when.
struct Told {
    std::string bytes;
    Clock::time_point at;
};

// The fixture opens the channel on the slave of a pair, through a link so
// that the port can be unplugged and plugged in again, records what the
// channel tells, and checks that nothing outlives the test.
class SerialChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        SerialChannel::Events events;
        events.onBlock = [this](std::shared_ptr<std::vector<unsigned char>> block) {
            blocks.push_back({std::string(block->begin(), block->end()), Clock::now()});
        };
        events.onFailed = [this](const SerialFailure& f) {
            failures.push_back({f, Clock::now()});
            if (onFailed) onFailed(f);
        };
        events.onReopened = [this] { ++reopened; };
        events.onLines = [this](std::uint32_t modem, std::uint32_t errors) { lines.push_back({modem, errors}); };
        events.onDrained = [this] {
            ++drained;
            backlogWhenDrained = channel->Backlog();
        };
        channel.emplace(io, std::move(events));
        // The loop's own descriptors are there from the channel's making on.
        m_fdsBefore = OpenFdCount();
    }
    void TearDown() override {
        channel.reset();
        if (m_watch >= 0) close(m_watch);
        // The loop and the pair (its master) were there before the test began.
        EXPECT_EQ(OpenFdCount(), m_fdsBefore) << "a descriptor outlived its test";
    }

    // Opens the channel on the pair's port with the gather pause `gather`.
    bool Open(std::chrono::milliseconds gather = kGatherPause) {
        SerialChannelSettings settings;
        settings.portName = pty.portPath();
        settings.gather = gather;
        SerialFailure failure;
        const bool opened = channel->Open(settings, &failure);
        EXPECT_TRUE(opened) << failure.what << "(" << failure.ec.message() << ")";
        return opened;
    }

    // All bytes handed over so far.
    std::string Data() const {
        std::string all;
        for (const Told& b : blocks) all += b.bytes;
        return all;
    }
    // Runs the loop until `n` bytes have been handed over in all.
    bool WaitForBytes(std::size_t n) {
        return RunUntil(io, [&] { return Data().size() >= n; });
    }
    // Runs the loop while the far end reads, until it has `n` bytes or the guard passes.
    std::string ReadAtDevice(std::size_t n) {
        std::string got;
        RunUntil(io, [&] {
            got += pty.Read(n - got.size(), kTurn);
            return got.size() >= n;
        });
        return got;
    }
    // Runs the loop while the far end reads, until what it read ends with `tail`.
    std::string ReadAtDeviceUntil(const std::string& tail) {
        std::string got;
        RunUntil(io, [&] {
            got += pty.Read(kMiB, kTurn);
            return got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
        });
        return got;
    }
    // Fills the channel's output with `n` pattern bytes that the far end does not read.
    std::string QueueUnread(std::size_t n) {
        std::string sent;
        while (sent.size() < n) {
            const std::string block = PatternBytes(std::min<std::size_t>(kCommBlock, n - sent.size()), sent.size());
            EXPECT_TRUE(channel->Write(Block(block)));
            sent += block;
        }
        return sent;
    }

    // Keeps a second descriptor of the slave, opened before the port, through
    // which the test sees how many bytes wait in the tty for the channel.
    void WatchInput() { m_watch = open(pty.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
    int InputWaiting() const {
        int n = -1;
        ioctl(m_watch, FIONREAD, &n);
        return n;
    }

    asio::io_context io;
    PtyPair pty{PtyPair::Link::Symlink};
    std::optional<SerialChannel> channel;
    std::vector<Told> blocks;
    std::vector<std::pair<SerialFailure, Clock::time_point>> failures;
    std::function<void(const SerialFailure&)> onFailed;  // what the test does on a failure, besides noting it
    int reopened = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lines;
    int drained = 0;
    std::size_t backlogWhenDrained = 0;

private:
    std::size_t m_fdsBefore = 0;
    int m_watch = -1;
};

TEST_F(SerialChannelTest, OpenFailsWithTheTextOfWhatFailedAndLeavesNothingOpen) {
    const struct {
        const char* what;
        std::string port;
        LineSettings line;
        const char* text;
        int err;
    } rows[] = {
        {"missing port", "quillon-no-such-port", {}, "RS232C Open Error", ENOENT},
        {"no terminal", "/dev/null", {}, "RS232C Open Error", ENOTTY},
        {"1.5 stop bits with 8 data bits", pty.portPath(), LineSettings{9600, 8, 0, 1}, "RS232C SetCommState Error",
         EINVAL},
        {"9 data bits", pty.portPath(), LineSettings{9600, 9, 0, 0}, "RS232C SetCommState Error", EINVAL},
    };
    for (const auto& row : rows) {
        SerialChannelSettings settings;
        settings.portName = row.port;
        settings.line = row.line;
        SerialFailure failure;
        EXPECT_FALSE(channel->Open(settings, &failure)) << row.what;
        EXPECT_STREQ(failure.what, row.text) << row.what;
        EXPECT_EQ(failure.ec, Errno(row.err)) << row.what;
        EXPECT_FALSE(channel->Running()) << row.what;
        EXPECT_FALSE(channel->Write(Block("x"))) << row.what;
    }
    // The refused port was let go: it opens at once with settings it takes.
    EXPECT_TRUE(Open());
    EXPECT_TRUE(channel->Running());
    EXPECT_FALSE(channel->Reopening());
    EXPECT_TRUE(failures.empty()) << "a failed open is told by its result alone";
}

TEST_F(SerialChannelTest, DeviceThatNeverPausesIsHandedOverAtLeastOnceASecond) {
    ASSERT_TRUE(Open());
    // A line every 20 ms for 3 s: never a pause the pass would end on.
    Written w;
    std::thread device([&] { w = WriteLines(pty, 150, 20ms); });
    ASSERT_TRUE(RunUntil(io, [&] { return !blocks.empty(); }));
    device.join();
    ASSERT_TRUE(WaitForBytes(w.bytes.size()));
    EXPECT_EQ(Data(), w.bytes);
    // A pass ends a second after its first read; one that waited for a pause
    // would hand the whole stream over at its end, 3 s after it began.
    constexpr auto kFirstBlockBound = 2s;
    EXPECT_LE(blocks.front().at - w.first, kFirstBlockBound);
    EXPECT_GE(blocks.size(), 2u);
    for (const Told& b : blocks) EXPECT_LE(b.bytes.size(), kCommBlock);
}

TEST_F(SerialChannelTest, APassEndsBeforeItWouldPassABlockAndTheRestStartsTheNext) {
    ASSERT_TRUE(Open());
    const std::string sent = PatternBytes(3 * kCommBlock + 1000);
    std::thread device([&] { EXPECT_TRUE(pty.Write(sent, kHangGuard)); });
    const bool all = WaitForBytes(sent.size());
    device.join();
    ASSERT_TRUE(all);
    EXPECT_TRUE(Data() == sent) << "the bytes came out of order";
    EXPECT_GE(blocks.size(), 4u);
    for (const Told& b : blocks) EXPECT_LE(b.bytes.size(), kCommBlock);
}

// One setting of the gather pause and a device that sends lines `gap` apart.
struct GatherRow {
    const char* name;
    std::chrono::milliseconds gather;
    int lines;
    std::chrono::milliseconds gap;
    bool oneBlock;  // the lines come as one block, else as several
};

void PrintTo(const GatherRow& row, std::ostream* os) { *os << row.name; }

class SerialChannelGatherTest : public SerialChannelTest, public ::testing::WithParamInterface<GatherRow> {};

TEST_P(SerialChannelGatherTest, PassesEndAsTheGatherPauseSays) {
    const GatherRow& row = GetParam();
    ASSERT_TRUE(Open(row.gather));
    // An answer to a request comes on its own.
    ASSERT_TRUE(pty.Write("answer\r\n"));
    ASSERT_TRUE(WaitForBytes(8));
    Settle(io);
    EXPECT_EQ(Data(), "answer\r\n");
    EXPECT_EQ(blocks.size(), 1u);

    // A burst: where a busy machine held the writer back long enough to make a
    // pause of the gather's length, or to stretch the burst towards a second,
    // the burst is written again (a few times at most).
    constexpr int kAttempts = 4;
    constexpr auto kStall = 40ms;
    constexpr auto kLongestBurst = 800ms;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::size_t blocksBefore = blocks.size();
        const std::string before = Data();
        Written w;
        std::atomic<bool> written{false};
        std::thread device([&] {
            w = WriteLines(pty, row.lines, row.gap);
            written = true;
        });
        RunUntil(io, [&] { return written.load(); });
        device.join();
        ASSERT_TRUE(WaitForBytes(before.size() + w.bytes.size()));
        Settle(io);  // the pass under way ends
        EXPECT_EQ(Data(), before + w.bytes);
        const std::size_t made = blocks.size() - blocksBefore;
        if (!row.oneBlock) {
            EXPECT_GE(made, 2u);
            return;
        }
        if (w.longestGap >= kStall || w.lasted >= kLongestBurst) continue;
        EXPECT_EQ(made, 1u);
        return;
    }
    GTEST_SKIP() << "the writer was held back in every attempt";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialChannelGatherTest,
    ::testing::Values(
        // A burst shorter than a second is one block, as long as its gaps are short.
        GatherRow{"Pause50_BurstOfLines20msApart", 50ms, 20, 20ms, true},
        GatherRow{"Pause5_Lines20msApart", 5ms, 10, 20ms, false},
        GatherRow{"Pause0_Lines20msApart", 0ms, 10, 20ms, false},
        // Beyond 50 the pause is 50: lines 200 ms apart are not gathered.
        GatherRow{"Pause1000_TakenAs50", 1000ms, 3, 200ms, false}),
    [](const ::testing::TestParamInfo<GatherRow>& info) { return std::string(info.param.name); });

TEST_F(SerialChannelTest, LastInputCountsAnAnswerBeingGathered) {
    ASSERT_TRUE(Open());
    EXPECT_EQ(channel->LastInput(), Clock::time_point{});
    const Clock::time_point before = Clock::now();
    ASSERT_TRUE(pty.Write("ans"));
    ASSERT_TRUE(RunUntil(io, [&] { return channel->LastInput() != Clock::time_point{}; }));
    EXPECT_GE(channel->LastInput(), before);
    EXPECT_TRUE(blocks.empty()) << "the pass is still gathering";
    ASSERT_TRUE(WaitForBytes(3));
}

TEST_F(SerialChannelTest, QueuedBlocksLeaveInOrderAndTheBacklogFallsAsTheyGo) {
    ASSERT_TRUE(Open());
    // The far end reads nothing until all is queued: nothing waits for it.
    constexpr int kBlocks = 10;
    const std::string sent = QueueUnread(kBlocks * kCommBlock);
    EXPECT_EQ(channel->Backlog(), sent.size());
    EXPECT_TRUE(channel->Write(Block(""))) << "an empty block is taken, and is nothing";
    const std::string got = ReadAtDevice(sent.size());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes came out of order";
    EXPECT_TRUE(RunUntil(io, [&] { return channel->Backlog() == 0; }));
}

TEST_F(SerialChannelTest, DrainWatchTellsOnceWhenTheBacklogIsBackAtItsMark) {
    ASSERT_TRUE(Open());
    EXPECT_FALSE(channel->WatchDrain(kCommQueue)) << "nothing waits: nothing to watch";
    const std::string sent = QueueUnread(kMiB);
    Settle(io);
    EXPECT_GT(channel->Backlog(), kCommQueue) << "the pty took most of a mebibyte";
    ASSERT_TRUE(channel->WatchDrain(kCommQueue));
    std::string got = ReadAtDevice(kMiB / 4);
    Settle(io);
    EXPECT_EQ(drained, 0) << "told while more than the mark still waited";

    got += ReadAtDevice(kMiB - got.size());
    EXPECT_TRUE(RunUntil(io, [&] { return drained > 0; }));
    EXPECT_LE(backlogWhenDrained, kCommQueue);
    Settle(io);
    EXPECT_EQ(drained, 1) << "told more than once";
    EXPECT_TRUE(got == sent);
}

TEST_F(SerialChannelTest, BreakKeepsItsPlaceAmongTheBytes) {
    ASSERT_TRUE(Open());
    // A mebibyte before the break, which the far end has not read yet.
    const std::string before = QueueUnread(kMiB);
    SerialFailure failure;
    EXPECT_TRUE(channel->SetBreak(true, &failure)) << failure.what;
    EXPECT_TRUE(channel->Write(Block("during")));
    EXPECT_TRUE(channel->SetBreak(false, &failure)) << failure.what;
    EXPECT_TRUE(channel->Write(Block("after")));
    EXPECT_TRUE(ReadAtDevice(before.size() + 11) == before + "duringafter");

    channel->Close();
    EXPECT_FALSE(channel->SetBreak(true, &failure));
    EXPECT_STREQ(failure.what, "RS232C Break Error");
    EXPECT_EQ(failure.ec, Errno(EBADF));
}

TEST_F(SerialChannelTest, PurgedInputIsNeverHandedOver) {
    WatchInput();
    ASSERT_TRUE(Open());
    // A pass under way: its bytes are read, its gather pause runs (the loop
    // does not run it while the test purges).
    ASSERT_TRUE(pty.Write("gathered"));
    ASSERT_TRUE(RunUntil(io, [&] { return channel->LastInput() != Clock::time_point{}; }));
    ASSERT_TRUE(blocks.empty());
    // And bytes in the driver that the channel has not read.
    ASSERT_TRUE(pty.Write("queued"));
    const auto deadline = Clock::now() + kHangGuard;
    while (InputWaiting() != 6 && Clock::now() < deadline) std::this_thread::sleep_for(kTurn);
    ASSERT_EQ(InputWaiting(), 6);

    SerialFailure failure;
    EXPECT_TRUE(channel->Purge(true, false, &failure)) << failure.what;
    ASSERT_TRUE(pty.Write("after"));
    ASSERT_TRUE(WaitForBytes(5));
    Settle(io);
    EXPECT_EQ(Data(), "after");
    EXPECT_EQ(blocks.size(), 1u);
}

TEST_F(SerialChannelTest, PurgedOutputNeverReachesTheDeviceAndLaterBytesGoOn) {
    ASSERT_TRUE(Open());
    const std::string sent = QueueUnread(kMiB);
    Settle(io);
    const std::size_t backlog = channel->Backlog();
    ASSERT_GT(backlog, kMiB / 2);
    ASSERT_TRUE(channel->WatchDrain(kCommQueue));
    SerialFailure failure;
    // A break waiting behind the dropped bytes comes at once.
    ASSERT_TRUE(channel->SetBreak(true, &failure));
    ASSERT_TRUE(channel->SetBreak(false, &failure));

    EXPECT_TRUE(channel->Purge(false, true, &failure)) << failure.what;
    EXPECT_EQ(channel->Backlog(), 0u);
    EXPECT_TRUE(RunUntil(io, [&] { return drained == 1; })) << "the drain watch learns that nothing waits";
    EXPECT_TRUE(channel->Write(Block("end")));
    const std::string got = ReadAtDeviceUntil("end");
    ASSERT_GE(got.size(), 3u);
    const std::string prefix = got.substr(0, got.size() - 3);
    // Only what had left the queue before the purge may come first (and of
    // the write under way, at most a block).
    EXPECT_LE(prefix.size(), kMiB - backlog + kCommBlock);
    EXPECT_TRUE(prefix == sent.substr(0, prefix.size()));

    channel->Close();
    EXPECT_FALSE(channel->Purge(true, true, &failure));
    EXPECT_STREQ(failure.what, "RS232C Purge Error");
    EXPECT_EQ(failure.ec, Errno(EBADF));
}

TEST_F(SerialChannelTest, LineSettingsChangeWhileThePortRunsAndOutliveAReopen) {
    ASSERT_TRUE(Open());
    LineSettings line = channel->Settings().line;
    line.baudRate = 57600;
    line.stopBits = 2;
    SerialFailure failure;
    ASSERT_TRUE(channel->SetLine(line, &failure)) << failure.what;
    PtyLineState kept;
    ASSERT_TRUE(pty.SlaveLine(&kept));
    EXPECT_EQ(kept.outSpeed, 57600u);
    EXPECT_TRUE(kept.twoStopBits);

    // Refused: nothing changes, and the failure says why.
    LineSettings bad = line;
    bad.byteSize = 9;
    EXPECT_FALSE(channel->SetLine(bad, &failure));
    EXPECT_STREQ(failure.what, "RS232C SetCommState Error");
    EXPECT_EQ(failure.ec, Errno(EINVAL));
    EXPECT_EQ(channel->Settings().line, line);

    // A port that comes back after a failure comes back as it was.
    pty.Unplug();
    ASSERT_TRUE(RunUntil(io, [&] { return channel->Reopening(); }));
    EXPECT_FALSE(channel->SetLine(line, &failure)) << "no port to set while it is away";
    EXPECT_EQ(failure.ec, Errno(EBADF));
    pty.Replug();
    ASSERT_TRUE(RunUntil(io, [&] { return reopened == 1; }));
    ASSERT_TRUE(pty.SlaveLine(&kept));
    EXPECT_EQ(kept.outSpeed, 57600u);
    EXPECT_TRUE(kept.twoStopBits);
}

TEST_F(SerialChannelTest, UnpluggedPortIsReportedReopenedOnceASecondAndResumed) {
    ASSERT_TRUE(Open());
    // Bytes read before the device went are handed over before the failure.
    ASSERT_TRUE(pty.Write("last"));
    ASSERT_TRUE(RunUntil(io, [&] { return channel->LastInput() != Clock::time_point{}; }));
    // Output that waits for the device is dropped with it.
    QueueUnread(kMiB);
    Settle(io, 20ms);
    ASSERT_GT(channel->Backlog(), 0u);
    ASSERT_TRUE(channel->WatchDrain(0));

    pty.Unplug();
    ASSERT_TRUE(RunUntil(io, [&] { return failures.size() >= 3; }));
    EXPECT_EQ(Data(), "last");
    EXPECT_LT(blocks.front().at, failures.front().second);
    EXPECT_STREQ(failures[0].first.what, "RS232C Read Error");
    EXPECT_TRUE(SerialDeviceGone(failures[0].first.ec)) << failures[0].first.ec.message();
    for (std::size_t i = 1; i < failures.size(); ++i) {
        EXPECT_STREQ(failures[i].first.what, "RS232C Open Error");
        EXPECT_EQ(failures[i].first.ec, Errno(ENOENT));
        // Attempts after the first come a pause apart (a busy machine only makes it longer).
        if (i >= 2) EXPECT_GE(failures[i].second - failures[i - 1].second, kReopenPause);
    }
    EXPECT_TRUE(channel->Running());
    EXPECT_TRUE(channel->Reopening());
    EXPECT_EQ(channel->Backlog(), 0u);
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(channel->Write(Block("lost"))) << "nothing is queued for a port that is away";

    pty.Replug();
    ASSERT_TRUE(RunUntil(io, [&] { return reopened == 1; }));
    EXPECT_FALSE(channel->Reopening());
    const std::size_t failed = failures.size();
    ASSERT_TRUE(pty.Write("back"));
    ASSERT_TRUE(WaitForBytes(8));
    EXPECT_EQ(Data(), "lastback");
    EXPECT_TRUE(channel->Write(Block("again")));
    EXPECT_EQ(ReadAtDevice(5), "again");
    EXPECT_EQ(failures.size(), failed) << "a reopened port is quiet";
}

TEST_F(SerialChannelTest, CloseEndsTheReopeningEvenFromItsOwnFailure) {
    ASSERT_TRUE(Open());
    onFailed = [&](const SerialFailure& f) {
        if (std::string(f.what) == "RS232C Open Error") channel->Close();
    };
    pty.Unplug();
    ASSERT_TRUE(RunUntil(io, [&] { return failures.size() == 2; }));
    EXPECT_FALSE(channel->Running());
    pty.Replug();
    Settle(io, kReopenPause + kReopenPause / 2);
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_EQ(reopened, 0);
}

TEST_F(SerialChannelTest, CloseWhileBytesKeepArrivingTellsNothingMore) {
    ASSERT_TRUE(Open());
    std::atomic<bool> stop{false};
    std::thread device([&] {
        while (!stop) {
            pty.Write("xxxxxxxx", 100ms);
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(WaitForBytes(1));
    channel->Close();
    const std::size_t handed = blocks.size();
    Settle(io, 300ms);
    stop = true;
    device.join();
    EXPECT_EQ(blocks.size(), handed) << "the pass under way at the close is dropped";
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(channel->Running());
}

TEST_F(SerialChannelTest, APtyHasNoModemLinesAndAnIdleChannelNeverWakes) {
    ASSERT_TRUE(Open());
    EXPECT_EQ(channel->ModemLines(), 0u);
    EXPECT_EQ(channel->SetLines(true, true), std::error_code());
    EXPECT_TRUE(channel->Settings().dtr && channel->Settings().rts);
    // No sampling timer, no wake-up: the loop runs nothing while nothing comes.
    io.restart();
    EXPECT_EQ(io.run_for(300ms), 0u);
    EXPECT_TRUE(lines.empty());
    channel->Close();
    EXPECT_EQ(channel->SetLines(false, false), Errno(EBADF)) << "closed: kept for the next open";
    EXPECT_FALSE(channel->Settings().dtr || channel->Settings().rts);
}

TEST_F(SerialChannelTest, DestroyedChannelTellsNothing) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(pty.Write("gathering"));
    ASSERT_TRUE(RunUntil(io, [&] { return channel->LastInput() != Clock::time_point{}; }));
    QueueUnread(kMiB);
    ASSERT_TRUE(channel->WatchDrain(0));
    channel.reset();
    Settle(io);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(drained, 0);
    EXPECT_TRUE(failures.empty());
}

}  // namespace
