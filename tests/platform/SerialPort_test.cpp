// The serial port layer over pseudo-terminal pairs: the test plays the far end
// of the line through the master.
#include "platform/SerialBuffers.h"
#include "platform/SerialPort.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Bound on any wait that should end soon: a guard against hangs, not a measure.
constexpr std::chrono::milliseconds kHangGuard{10000};
// Time a call on another thread gets to prove that it stays blocked.
constexpr std::chrono::milliseconds kSettle{100};
// Sleep between two checks in WaitUntil. It also sets the number of rounds there: a limit of 10000
// ms gives 10000 / 5 + 1 = 2001.
constexpr std::chrono::milliseconds kPollStep{5};
// Queue sizes and write wait of the serial channel.
constexpr std::size_t kChannelQueue = 102400;
constexpr std::chrono::milliseconds kWriteWait{1000};
constexpr std::size_t kMiB = 1024 * 1024;

// Polls `done` until it holds or `limit` passes; whether it holds.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = kHangGuard) {
    // The loop is bounded twice, by the clock and by a count of rounds. Dividing two durations
    // gives a whole number, so a limit below one step, such as 2 ms, gives 0 + 1 = 1 round.
    const auto deadline = Clock::now() + limit;
    const long long rounds = limit / kPollStep + 1;
    for (long long i = 0; i < rounds && Clock::now() < deadline; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(kPollStep);
    }
    // One more check after the limit catches a condition that came true during the last sleep, and
    // makes `done` run at least once even for a limit of zero. Predicates that read data therefore
    // have to tolerate this extra call.
    return done();
}

// Entries of a /proc/self folder, without the descriptor used to list it.
std::set<std::string> ProcEntries(const char* folder) {
    // A folder that cannot be opened gives an empty set, the same as an empty folder.
    std::set<std::string> names;
    DIR* dir = opendir(folder);
    if (!dir) return names;
    // While /proc/self/fd is being listed, the descriptor doing the listing shows up in it. Its
    // number is left out, or two listings could differ by their own descriptor.
    const std::string own = std::to_string(dirfd(dir));
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != own) names.insert(name);
    }
    closedir(dir);
    return names;
}

// Number of this process's threads that are I/O threads of serial handles.
std::size_t SerialIoThreads() {
    std::size_t n = 0;
    for (const std::string& tid : ProcEntries("/proc/self/task")) {
        std::string comm = ReadFileBytes("/proc/self/task/" + tid + "/comm");
        // The kernel ends the comm file with a newline, so the name is compared with one appended.
        if (comm == std::string(kSerialIoThreadName) + "\n") ++n;
    }
    return n;
}

// A failed query is recorded as a test failure and counts as 0, so the result can be used directly
// in a polled condition or a comparison.
std::uint32_t Queued(CommHandle h) {
    std::uint32_t n = 0;
    EXPECT_TRUE(SerialInputQueued(h, &n)) << std::strerror(errno);
    return n;
}

// Reads from the port until `n` bytes came or `limit` passed.
std::string ReadPort(CommHandle h, std::size_t n, std::chrono::milliseconds limit = kHangGuard) {
    // Collects the bytes over as many reads as it takes. On a timeout the shorter string is
    // returned without a failure here; the caller's comparison reports it.
    std::string got;
    std::vector<char> buf(kChannelQueue);
    WaitUntil([&] {
        std::uint32_t k = 0;
        // Asks for no more than is still missing, so bytes beyond `n` stay queued for the next
        // read and the subtraction cannot wrap around.
        auto want = static_cast<std::uint32_t>(std::min(buf.size(), n - got.size()));
        // A failing read is not reported, only tried again until the limit, so on a failed port
        // this waits out the whole `limit`.
        if (SerialRead(h, buf.data(), want, &k)) got.append(buf.data(), k);
        return got.size() >= n;
    }, limit);
    return got;
}

// Index of the first byte where `a` and `b` differ (npos when equal), so that
// a failure shows a position instead of megabytes.
std::size_t FirstDifference(const std::string& a, const std::string& b) {
    // When one string is the start of the other, the result is the shorter length: "abc" against
    // "abcd" gives 3. Only equal strings of equal length give npos.
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (m.first == a.end() && m.second == b.end()) return std::string::npos;
    return static_cast<std::size_t>(m.first - a.begin());
}

// What a call made on another thread gave back.
struct CallResult {
    // `mask` is filled only by calls that wait for events, and `err` is 0 when the call succeeded.
    bool ok = false;
    std::uint32_t mask = 0;
    int err = 0;
};

// A blocking call on a thread of its own. Should the test end while it still
// runs, the handle is closed first, so that a failing test cannot hang.
class BackgroundCall {
public:
    BackgroundCall(CommHandle h, std::function<CallResult()> call) : m_h(h) {
        // launch::async forces a real thread. A deferred call would not start before get(), and
        // StillBlocked would wait for a start that never comes. The lambda keeps `this`, so the
        // object has to stay where it was built.
        m_result = std::async(std::launch::async, [this, call] {
            m_started = true;
            return call();
        });
    }
    ~BackgroundCall() {
        // After a Finish that gave a result the future is no longer valid and nothing is closed.
        // Otherwise the close must come here, before the members are destroyed, because the
        // destructor of a future from std::async waits for its thread.
        if (m_result.valid() && m_result.wait_for(0s) != std::future_status::ready) SerialClose(m_h);
    }

    // Whether the call is under way and has not returned within kSettle.
    bool StillBlocked() {
        // Waits for the thread to start first; otherwise a thread that is slow to be scheduled
        // would pass for a blocked call.
        WaitUntil([&] { return m_started.load(); });
        return m_result.wait_for(kSettle) == std::future_status::timeout;
    }
    // The call's result, or nothing when it did not end within kHangGuard.
    std::optional<CallResult> Finish() {
        // Call this no more than once after it has given a result: get() empties the future, and
        // waiting on an empty one is undefined. After a timeout the future stays valid, so the
        // destructor still closes the handle.
        if (m_result.wait_for(kHangGuard) != std::future_status::ready) return std::nullopt;
        return m_result.get();
    }

private:
    CommHandle m_h;
    // Declared before m_result so that it is destroyed after it: the future's destructor waits for
    // the thread, which writes this flag.
    std::atomic<bool> m_started{false};
    std::future<CallResult> m_result;
};

// Waits for one event and packs the outcome. errno belongs to the thread that made the call, so it
// has to be picked up here and carried back in the result.
CallResult WaitEventOn(CommHandle h) {
    CallResult r;
    r.ok = SerialWaitEvent(h, &r.mask);
    r.err = r.ok ? 0 : errno;
    return r;
}

// Checks that every test leaves no descriptor and no thread behind, and gives
// it a pair whose port is reached through a link of its own.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the pair exists, so descriptors of the pair that stay open count as left
        // behind too.
        m_fdsBefore = ProcEntries("/proc/self/fd");
        pty.emplace(PtyPair::Link::Symlink);
    }

    void TearDown() override {
        // Handles the test closed itself are in the list as well; closing those again only fails
        // with EBADF, and the result is ignored.
        for (CommHandle h : m_opened) SerialClose(h);
        pty.reset();
        // The sets must be equal, so a descriptor that was open before the test and is now gone
        // fails as well. Handles and pair have to be released before this line.
        EXPECT_EQ(ProcEntries("/proc/self/fd"), m_fdsBefore) << "a descriptor outlived its test";
        // Polled rather than checked once, so a thread that needs a moment to disappear from /proc
        // does not fail the test.
        EXPECT_TRUE(WaitUntil([] { return SerialIoThreads() == 0; }))
            << "an I/O thread outlived its handle";
    }

    // Opens the pair's port; closed at the end of the test if the test does not.
    CommHandle Open() {
        CommHandle h = SerialOpen(pty->portPath());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. On failure the caller goes on with kInvalidComm.
        EXPECT_NE(h, kInvalidComm) << std::strerror(errno);
        if (h != kInvalidComm) m_opened.push_back(h);
        return h;
    }

    // Opens the port as the serial channel does: queues of 102400 bytes and
    // the events its reader waits for.
    CommHandle OpenForChannel() {
        CommHandle h = Open();
        EXPECT_TRUE(SerialSetupQueues(h, kChannelQueue, kChannelQueue)) << std::strerror(errno);
        EXPECT_TRUE(SerialSetEventMask(h, kEvRxChar | kEvCts | kEvDsr | kEvRlsd | kEvRing));
        return h;
    }

    // Optional so that TearDown can destroy the pair before it compares descriptors; as a plain
    // member it would live until after that check.
    std::optional<PtyPair> pty;

private:
    std::set<std::string> m_fdsBefore;
    std::vector<CommHandle> m_opened;
};

// The prefix matches in any case and the number is one higher than that of the tty: COM1 is ttyS0,
// com10 is ttyS9. A zero, a leading zero, a sign, trailing letters or a number past 32 bits make
// it an ordinary name, kept as written under /dev.
TEST(SerialNamespaceName, MapsComNamesToTtySAndOtherNamesToDev) {
    const struct {
        const char* name;
        const char* path;
    } rows[] = {
        {"COM1", "/dev/ttyS0"},     {"com10", "/dev/ttyS9"},   {"Com2", "/dev/ttyS1"},
        {"COM0", "/dev/COM0"},      {"COMx", "/dev/COMx"},     {"COM", "/dev/COM"},
        {"COM01", "/dev/COM01"},    {"COM1x", "/dev/COM1x"},   {"COM-1", "/dev/COM-1"},
        {"ttyUSB0", "/dev/ttyUSB0"}, {"COM99999999999", "/dev/COM99999999999"},
    };
    for (const auto& row : rows) EXPECT_EQ(SerialNamespaceName(row.name), row.path) << row.name;
}

// With marking on, FF FF stands for one FF and FF 00 x for a byte x that arrived damaged. The
// decoder must remember how far into such a sequence it is, since a read may end at any byte of
// it.
TEST(ParityMarkDecoder, UndoesTheKernelsMarksAcrossReads) {
    const struct {
        const char* what;
        bool marked;
        bool replace;
        // The `s` suffix keeps the zero bytes, at which a plain C string would end. Literals are
        // split before letters such as b, which is a hex digit and would otherwise be taken into
        // the \xFF escape.
        std::vector<std::string> reads;
        std::string expected;
    } rows[] = {
        {"unmarked input passes as it is", false, true, {"a\xFF\x00\xFF\xFF"s}, "a\xFF\x00\xFF\xFF"s},
        {"a doubled FF is one FF", true, false, {"a\xFF\xFF" "b"s}, "a\xFF" "b"s},
        {"a marked byte becomes the error char", true, true, {"a\xFF\x00" "Ab"s}, "a?b"},
        {"a marked byte stays without replacing", true, false, {"a\xFF\x00" "Ab"s}, "aAb"},
        {"a break is marked with a zero byte", true, true, {"\xFF\x00\x00"s}, "?"},
        {"a doubled FF cut between reads", true, false, {"a\xFF"s, "\xFF" "b"s}, "a\xFF" "b"s},
        {"a mark cut after each byte", true, true, {"\xFF"s, "\x00"s, "A"s, "b"}, "?b"},
        {"FF before another byte is no mark", true, true, {"\xFF"s, "c"}, "\xFF" "c"s},
    };
    for (const auto& row : rows) {
        // One decoder per row, shared by the row's reads: a half-seen mark carries over from read
        // to read but not into the next row.
        ParityMarkDecoder decoder;
        decoder.Configure(row.marked, row.replace, '?');
        std::string out;
        for (const std::string& in : row.reads) {
            // One byte more than the input, because an FF held back from the last read can come
            // out together with this one: in the last row the one-byte read "c" yields FF and c.
            std::vector<std::uint8_t> buf(in.size() + 1);
            std::size_t n = decoder.Decode(reinterpret_cast<const std::uint8_t*>(in.data()),
                                           in.size(), buf.data());
            out.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        EXPECT_EQ(out, row.expected) << row.what;
    }
}

TEST_F(SerialPortTest, OpensTheSlaveByPathAndThroughALinkInRawMode) {
    // Both paths lead to the same port, which is exclusive while open, so each handle is closed
    // before the next path is tried.
    for (const std::string& path : {pty->slavePath(), pty->portPath()}) {
        CommHandle h = SerialOpen(path);
        ASSERT_NE(h, kInvalidComm) << path << ": " << std::strerror(errno);
        SerialLine line;
        EXPECT_TRUE(SerialGetLine(h, &line));
        EXPECT_EQ(line.byteSize, 8);
        EXPECT_EQ(line.parity, 0);
        EXPECT_EQ(line.stopBits, 0);
        EXPECT_FALSE(line.outX || line.inX || line.parityCheck);
        // No particular rate is expected after opening, only that one is reported.
        EXPECT_NE(line.baudRate, 0u);
        EXPECT_TRUE(SerialClose(h));
    }
}

TEST_F(SerialPortTest, RefusesWhatIsNoTerminal) {
    TempDir dir;
    const std::string file = dir.file("settings.ini");
    ASSERT_TRUE(WriteFileBytes(file, "[COM]\n"));
    // The folder row expects ENOTTY although open() for writing fails on a folder with EISDIR:
    // whatever exists but is no terminal gives the same error, and only a missing path gives
    // ENOENT.
    const struct {
        const char* what;
        std::string path;
        int err;
    } rows[] = {
        {"missing path", dir.file("nothing"), ENOENT},
        {"regular file", file, ENOTTY},
        {"folder", dir.path(), ENOTTY},
    };
    for (const auto& row : rows) {
        // Cleared for each row, so that an error left by the row before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(SerialOpen(row.path), kInvalidComm) << row.what;
        EXPECT_EQ(errno, row.err) << row.what;
    }
    // The refused open must not have changed or truncated the file.
    EXPECT_EQ(ReadFileBytes(file), "[COM]\n");
}

// Result of opening `path` from a child process without privileges: 0 when it
// opened, else its errno; -1 when the child could not drop them.
int OpenWithoutPrivileges(const std::string& path) {
    constexpr uid_t kNobody = 65534;
    // An exit status carries eight bits. 255 lies above the errno values of Linux, so it cannot be
    // mistaken for a failed open.
    constexpr int kCannotDrop = 255;
    // Other threads may be running at the fork, so the child makes only plain system calls and
    // leaves through _exit, which skips the destructors and exit handlers it inherited.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(kCannotDrop);
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    // WNOHANG with polling keeps the wait for the child under the hang guard; a plain waitpid
    // could block forever.
    WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCannotDrop) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SerialPortTest, KeepsThePortToItselfWhileOpen) {
    CommHandle h = Open();
    if (geteuid() != 0) {
        EXPECT_EQ(SerialOpen(pty->portPath()), kInvalidComm);
        EXPECT_EQ(errno, EBUSY);
        return;
    }
    // Root is not stopped by the exclusive mode: ask from an unprivileged child.
    ASSERT_EQ(chmod(pty->slavePath().c_str(), 0666), 0);
    // The mode 0666 set above lets everyone open the device, so a refusal here comes from the
    // exclusive mode and not from file permissions, which would give EACCES.
    int whileOpen = OpenWithoutPrivileges(pty->slavePath());
    if (whileOpen < 0) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(whileOpen, EBUSY);
    EXPECT_TRUE(SerialClose(h));
    // The same open now succeeds, so closing must have lifted the exclusive mode. The master still
    // holds the pty, so the mode would not vanish with the device.
    EXPECT_EQ(OpenWithoutPrivileges(pty->slavePath()), 0);
}

TEST_F(SerialPortTest, EveryCallOnAClosedHandleFailsWithEbadf) {
    CommHandle closed = Open();
    ASSERT_TRUE(SerialClose(closed));
    char buf[4] = {};
    std::uint32_t n = 0;
    bool armed = false;
    SerialLine line;
    // The arguments are ones an open handle could be given, such as queues of 10 bytes or a break
    // of 250 ms, so that the handle is the reason for the refusal and the error is EBADF, not
    // EINVAL.
    const std::vector<std::pair<const char*, std::function<bool(CommHandle)>>> calls = {
        {"Close", [](CommHandle h) { return SerialClose(h); }},
        {"SetupQueues", [](CommHandle h) { return SerialSetupQueues(h, 10, 10); }},
        {"GetLine", [&](CommHandle h) { return SerialGetLine(h, &line); }},
        {"SetLine", [](CommHandle h) { return SerialSetLine(h, SerialLine{9600}); }},
        {"SetDtr", [](CommHandle h) { return SerialSetDtr(h, true); }},
        {"SetRts", [](CommHandle h) { return SerialSetRts(h, true); }},
        {"ModemStatus", [&](CommHandle h) { return SerialModemStatus(h, &n); }},
        {"SetEventMask", [](CommHandle h) { return SerialSetEventMask(h, kEvRxChar); }},
        {"WaitEvent", [&](CommHandle h) { return SerialWaitEvent(h, &n); }},
        {"InputQueued", [&](CommHandle h) { return SerialInputQueued(h, &n); }},
        {"Read", [&](CommHandle h) { return SerialRead(h, buf, sizeof buf, &n); }},
        {"Write", [&](CommHandle h) { return SerialWrite(h, "x", 1, kWriteWait); }},
        {"OutputQueued", [&](CommHandle h) { return SerialOutputQueued(h, &n); }},
        {"WatchDrain", [&](CommHandle h) { return SerialWatchDrain(h, 1, [] {}, &armed); }},
        {"SetBreak", [](CommHandle h) { return SerialSetBreak(h, true); }},
        {"SendBreak", [](CommHandle h) { return SerialSendBreak(h, 250ms); }},
        {"Purge", [](CommHandle h) { return SerialPurge(h, true, true); }},
        {"TakeLineErrors", [&](CommHandle h) { return SerialTakeLineErrors(h, &n); }},
    };
    // Tries a handle that was valid once and one that never was; both must be refused alike.
    for (CommHandle h : {closed, kInvalidComm}) {
        for (const auto& [name, call] : calls) {
            errno = 0;
            EXPECT_FALSE(call(h)) << name << " on " << h;
            EXPECT_EQ(errno, EBADF) << name << " on " << h;
        }
    }
}

TEST_F(SerialPortTest, RefusesQueueSizesOfZeroOrTooLarge) {
    CommHandle h = Open();
    // Zero is refused for either queue, and so is a size one byte past kSerialMaxQueue.
    const std::pair<std::size_t, std::size_t> rows[] = {
        {0, kChannelQueue}, {kChannelQueue, 0}, {kSerialMaxQueue + 1, kChannelQueue}};
    for (auto [in, out] : rows) {
        errno = 0;
        EXPECT_FALSE(SerialSetupQueues(h, in, out)) << in << "/" << out;
        EXPECT_EQ(errno, EINVAL);
    }
}

// One row of line settings and what the kernel keeps of them on a pty (which
// forces 8 data bits without PARENB and keeps everything else).
struct LineRow {
    // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
    const char* name;
    SerialLine line;
    // Also true for 1.5 stop bits: termios has a single flag for more than one stop bit, and with
    // 5 data bits it means 1.5.
    bool twoStopBits;
    bool parityOdd;
    // Set for mark and space parity, which parityOdd then tells apart: mark is both flags, space
    // is markSpace alone.
    bool markSpace;
    bool parityMarks;
};

// Codes as the rows below use them: parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits 0 for
// one, 1 for one and a half, 2 for two. Flow control and parity checking keep their defaults.
SerialLine Line(std::uint32_t baud, std::uint8_t size, std::uint8_t parity, std::uint8_t stop) {
    SerialLine line;
    line.baudRate = baud;
    line.byteSize = size;
    line.parity = parity;
    line.stopBits = stop;
    return line;
}

// Takes and returns the settings by value, so it can be nested with WithErrorChar around a call to
// Line.
SerialLine WithXon(SerialLine line, bool out, bool in) {
    line.outX = out;
    line.inX = in;
    return line;
}

SerialLine WithErrorChar(SerialLine line, char c) {
    line.parityCheck = true;
    line.errorCharOn = true;
    line.errorChar = c;
    return line;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of LineRow.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const LineRow& row, std::ostream* os) {
    *os << row.name;
}

// Inherits the fixture's SetUp and TearDown, so each row gets a new pair and its own check for
// leftovers.
class SerialLineTest : public SerialPortTest, public ::testing::WithParamInterface<LineRow> {};

TEST_P(SerialLineTest, AppliesEverySettingThePtyKeeps) {
    const LineRow& row = GetParam();
    CommHandle h = Open();
    // Start from settings that differ in every bit, so that stale bits show.
    ASSERT_TRUE(SerialSetLine(h, WithErrorChar(WithXon(Line(2400, 6, 3, 2), true, true), '#')));
    ASSERT_TRUE(SerialSetLine(h, row.line)) << std::strerror(errno);

    // The settings are checked from two sides: what the kernel holds for the slave, and below what
    // the layer itself reports.
    PtyLineState kept;
    ASSERT_TRUE(pty->SlaveLine(&kept));
    // One rate applies to both directions. Rows such as 31250 and 250000 have no constant of their
    // own in termios, so they show that arbitrary rates get through.
    EXPECT_EQ(kept.outSpeed, row.line.baudRate);
    EXPECT_EQ(kept.inSpeed, row.line.baudRate);
    EXPECT_EQ(kept.twoStopBits, row.twoStopBits);
    EXPECT_EQ(kept.parityOdd, row.parityOdd);
    EXPECT_EQ(kept.markSpace, row.markSpace);
    EXPECT_EQ(kept.xonOutput, row.line.outX);
    EXPECT_EQ(kept.xoffInput, row.line.inX);
    // Checking and marking share one expectation: an error char can only be put in if the kernel
    // checks parity and marks the bad bytes.
    EXPECT_EQ(kept.inputCheck, row.parityMarks);
    EXPECT_EQ(kept.parityMarks, row.parityMarks);
    EXPECT_FALSE(kept.rtsCts);
    SerialLine now;
    ASSERT_TRUE(SerialGetLine(h, &now));
    // The whole line must come back as it was set, even where the pty holds something else:
    // B300_5N1 has to report 5 data bits although the kernel forces 8.
    EXPECT_EQ(now, row.line);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialLineTest,
    ::testing::Values(
        LineRow{"B9600_8N1", Line(9600, 8, 0, 0), false, false, false, false},
        LineRow{"B115200_8E1_ErrorChar", WithErrorChar(Line(115200, 8, 2, 0), '?'), false, false,
                false, true},
        LineRow{"B250000_7O1", Line(250000, 7, 1, 0), false, true, false, false},
        LineRow{"B31250_6Mark1", Line(31250, 6, 3, 0), false, true, true, false},
        LineRow{"B19200_8Space2", Line(19200, 8, 4, 2), true, false, true, false},
        LineRow{"B1200_5N1Half", Line(1200, 5, 0, 1), true, false, false, false},
        LineRow{"B300_5N1", Line(300, 5, 0, 0), false, false, false, false},
        LineRow{"B921600_8O2_ErrorChar", WithErrorChar(Line(921600, 8, 1, 2), '\xFF'), true, true,
                false, true},
        LineRow{"B57600_XonBoth", WithXon(Line(57600, 8, 0, 0), true, true), false, false, false,
                false},
        LineRow{"B4800_XonOutOnly", WithXon(Line(4800, 8, 0, 0), true, false), false, false, false,
                false},
        LineRow{"B38400_XonInOnly", WithXon(Line(38400, 8, 0, 0), false, true), false, false, false,
                false},
        // Without parity there is nothing to check: no marks, whatever the error char says.
        LineRow{"B9600_8N1_ErrorCharIgnored", WithErrorChar(Line(9600, 8, 0, 0), '?'), false, false,
                false, false}),
    [](const ::testing::TestParamInfo<LineRow>& info) { return std::string(info.param.name); });

TEST_F(SerialPortTest, RefusedSettingsLeaveThePortAsItWas) {
    CommHandle h = Open();
    const SerialLine before = WithXon(Line(19200, 7, 2, 2), true, false);
    ASSERT_TRUE(SerialSetLine(h, before));
    PtyLineState keptBefore;
    ASSERT_TRUE(pty->SlaveLine(&keptBefore));

    // Starts from valid 9600 8N1 settings and applies one change, so the refusal of a row can be
    // traced to what its name says.
    auto with = [&](const std::function<void(SerialLine&)>& change) {
        SerialLine line = Line(9600, 8, 0, 0);
        change(line);
        return line;
    };
    const std::vector<std::pair<const char*, SerialLine>> rows = {
        {"baud rate 0", with([](SerialLine& l) { l.baudRate = 0; })},
        {"4 data bits", with([](SerialLine& l) { l.byteSize = 4; })},
        {"9 data bits", with([](SerialLine& l) { l.byteSize = 9; })},
        {"parity 5", with([](SerialLine& l) { l.parity = 5; })},
        {"stop bits 3", with([](SerialLine& l) { l.stopBits = 3; })},
        {"1.5 stop bits with 8 data bits", with([](SerialLine& l) { l.stopBits = 1; })},
        {"2 stop bits with 5 data bits", with([](SerialLine& l) { l.byteSize = 5; l.stopBits = 2; })},
        {"DSR output flow control", with([](SerialLine& l) { l.outxDsrFlow = true; })},
        {"CTS output flow control", with([](SerialLine& l) { l.outxCtsFlow = true; })},
    };
    for (const auto& [what, line] : rows) {
        errno = 0;
        EXPECT_FALSE(SerialSetLine(h, line)) << what;
        EXPECT_EQ(errno, EINVAL) << what;
        PtyLineState kept;
        ASSERT_TRUE(pty->SlaveLine(&kept));
        // The rows carry 9600 baud in all cases but the first, against 19200 in effect, so
        // settings applied in part before the refusal would show here.
        EXPECT_EQ(kept, keptBefore) << what;
        SerialLine now;
        ASSERT_TRUE(SerialGetLine(h, &now));
        EXPECT_EQ(now, before) << what;
    }
}

TEST_F(SerialPortTest, LineSettingsChangeWhileBytesFlowBothWays) {
    CommHandle h = OpenForChannel();
    const std::string in = PatternBytes(256 * 1024);
    // The second argument is the offset at which the pattern starts, so the two directions carry
    // differently placed bytes.
    const std::string out = PatternBytes(256 * 1024, 7);
    // Both far-end tasks run while the main thread changes the settings. They refer to `in` and
    // `out`, which are declared first and so outlive the futures, whose destructors wait for the
    // tasks.
    auto feeder = std::async(std::launch::async, [&] { return pty->Write(in, kHangGuard); });
    auto farEnd = std::async(std::launch::async, [&] { return pty->Read(out.size(), kHangGuard); });
    // 262144 bytes are more than the 102400 of the output queue, yet the write must be accepted
    // whole without waiting.
    ASSERT_TRUE(SerialWrite(h, out.data(), static_cast<std::uint32_t>(out.size()), 0ms));

    const std::uint32_t rates[] = {1200, 57600, 250000, 9600};
    // 262144 / 4 = 65536 bytes are read after each change of rate, so the stream is still running
    // when the next change comes.
    const std::size_t share = in.size() / std::size(rates);
    std::string got;
    for (std::uint32_t rate : rates) {
        const SerialLine line = Line(rate, 8, 0, 0);
        ASSERT_TRUE(SerialSetLine(h, line)) << rate << ": " << std::strerror(errno);
        PtyLineState kept;
        ASSERT_TRUE(pty->SlaveLine(&kept));
        EXPECT_EQ(kept.outSpeed, rate);
        got += ReadPort(h, share);
        // Refused (1.5 stop bits need 5 data bits): the settings in effect stay.
        EXPECT_FALSE(SerialSetLine(h, Line(rate * 2, 8, 0, 1)));
        ASSERT_TRUE(pty->SlaveLine(&kept));
        EXPECT_EQ(kept.outSpeed, rate);
        SerialLine now;
        ASSERT_TRUE(SerialGetLine(h, &now));
        EXPECT_EQ(now, line);
    }
    // Normally nothing is left to read here; this picks up what a read above missed by timing out.
    got += ReadPort(h, in.size() - got.size());
    EXPECT_TRUE(feeder.get());
    EXPECT_EQ(FirstDifference(got, in), std::string::npos);
    EXPECT_EQ(FirstDifference(farEnd.get(), out), std::string::npos);
}

TEST_F(SerialPortTest, BytesArriveInOrderAndTheirEventIsKeptUntilAWait) {
    CommHandle h = OpenForChannel();
    // Holds the bytes a terminal outside raw mode would alter or act on: zero, FF, CR and LF.
    const std::string first = "hello\x00\xFF\r\nworld"s;
    ASSERT_TRUE(pty->Write(first));
    // All bytes must be in before the first wait. If some came later, they would raise a second
    // event and the wait expected to block would return.
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == first.size(); }));

    // The bytes came while nobody waited: the next wait reports them at once.
    BackgroundCall noted(h, [h] { return WaitEventOn(h); });
    auto r = noted.Finish();
    ASSERT_TRUE(r) << "the wait did not end";
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->mask, kEvRxChar);
    EXPECT_EQ(ReadPort(h, first.size()), first);

    // Reported once: the next wait blocks until more bytes come.
    BackgroundCall next(h, [h] { return WaitEventOn(h); });
    EXPECT_TRUE(next.StillBlocked());
    ASSERT_TRUE(pty->Write("!"));
    r = next.Finish();
    ASSERT_TRUE(r) << "the wait did not end";
    EXPECT_EQ(r->mask, kEvRxChar);
    EXPECT_EQ(ReadPort(h, 1), "!");
}

TEST_F(SerialPortTest, EventMaskChoosesAndForgetsEvents) {
    CommHandle h = OpenForChannel();
    ASSERT_TRUE(SerialSetEventMask(h, kEvCts));
    ASSERT_TRUE(pty->Write("a"));
    // The mask governs events only: the byte is queued although kEvRxChar is not in it.
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == 1; }));

    // Bytes are not in the mask; a new mask ends the wait without an event.
    BackgroundCall masked(h, [h] { return WaitEventOn(h); });
    EXPECT_TRUE(masked.StillBlocked());
    ASSERT_TRUE(SerialSetEventMask(h, kEvRxChar));
    auto r = masked.Finish();
    ASSERT_TRUE(r) << "the wait did not end";
    EXPECT_TRUE(r->ok);
    // Success with an empty mask is a normal result that callers of the wait must handle. The byte
    // still unread does not count as an event under the new mask.
    EXPECT_EQ(r->mask, 0u);

    // Setting the mask forgets the bytes' event noted before.
    ASSERT_TRUE(pty->Write("b"));
    // 2 because "a" is still unread. Waiting for the arrival makes sure the event is noted before
    // the mask is set; noted afterwards, it would not be forgotten.
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == 2; }));
    ASSERT_TRUE(SerialSetEventMask(h, kEvRxChar));
    BackgroundCall forgot(h, [h] { return WaitEventOn(h); });
    EXPECT_TRUE(forgot.StillBlocked());
    ASSERT_TRUE(pty->Write("c"));
    r = forgot.Finish();
    ASSERT_TRUE(r) << "the wait did not end";
    EXPECT_EQ(r->mask, kEvRxChar);
    EXPECT_EQ(ReadPort(h, 3), "abc");
}

TEST_F(SerialPortTest, InputQueueHoldsItsSizeAndTheRestWaitsInTheDevice) {
    CommHandle h = OpenForChannel();
    // 307200 bytes, three times the queue, so the queue fills while the writer still has data
    // left.
    const std::string sent = PatternBytes(300 * 1024);
    // The master blocks once the queue and the kernel's buffers are full.
    auto writer = std::async(std::launch::async, [&] { return pty->Write(sent, kHangGuard); });
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == kChannelQueue; }));

    std::string got;
    std::uint32_t mostQueued = 0;
    std::vector<char> buf(kChannelQueue);
    // Each round empties the queue, which then refills from the device and the blocked writer. The
    // highest level seen must be exactly the queue's size: more would break the bound.
    WaitUntil([&] {
        std::uint32_t queued = Queued(h), n = 0;
        mostQueued = std::max(mostQueued, queued);
        if (SerialRead(h, buf.data(), queued, &n)) got.append(buf.data(), n);
        return got.size() >= sent.size();
    });
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(mostQueued, kChannelQueue);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(FirstDifference(got, sent), std::string::npos);
}

TEST_F(SerialPortTest, ParityMarksNeverReachTheReader) {
    CommHandle h = OpenForChannel();
    // The data itself looks like parity marks. With marking on, the kernel doubles each genuine
    // FF, so the decoder has to restore the FF 00 b in the middle and the lone FF at the end.
    const std::string sent = "\xFF\xFF" "a\xFF\x00" "b\xFF"s;
    // Marking is on for parity 2, off for 0 and on again for 1, so the decoder has to be switched
    // together with the line each time.
    for (std::uint8_t parity : {2, 0, 1}) {
        ASSERT_TRUE(SerialSetLine(h, WithErrorChar(Line(9600, 8, parity, 0), '?')));
        ASSERT_TRUE(pty->Write(sent));
        EXPECT_EQ(ReadPort(h, sent.size()), sent) << "parity " << int(parity);
    }
    // An FF left doubled would make the input longer than what was sent and leave bytes behind
    // here.
    EXPECT_EQ(Queued(h), 0u);
}

TEST_F(SerialPortTest, LargeWritesReachTheDeviceInOrderWhileItReadsSlowly) {
    CommHandle h = OpenForChannel();
    const std::string sent = PatternBytes(kMiB);
    constexpr std::size_t kSlowChunk = 16 * 1024;
    constexpr std::chrono::milliseconds kSlowPause{2};
    constexpr std::chrono::milliseconds kShortWait{100};
    auto reader = std::async(std::launch::async, [&] {
        std::string got;
        WaitUntil([&] {
            // Takes at most 16 KiB per round, so a mebibyte needs at least 64 rounds, each with a
            // pause. The cap on the missing bytes keeps the subtraction from wrapping.
            got += pty->Read(std::min(kSlowChunk, sent.size() - got.size()), kSlowPause);
            std::this_thread::sleep_for(kSlowPause);
            return got.size() >= sent.size();
        });
        return got;
    });
    // 1048576 bytes make ten writes of 102400 and a last one of 24576. Each must be accepted
    // within its short wait although the far end lags behind.
    for (std::size_t at = 0; at < sent.size(); at += kChannelQueue) {
        auto n = static_cast<std::uint32_t>(std::min(kChannelQueue, sent.size() - at));
        EXPECT_TRUE(SerialWrite(h, sent.data() + at, n, kShortWait)) << std::strerror(errno);
    }
    const std::string got = reader.get();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(FirstDifference(got, sent), std::string::npos);
}

TEST_F(SerialPortTest, FullBacklogRefusesAWriteWholeUntilItDrains) {
    CommHandle h = OpenForChannel();
    constexpr std::chrono::milliseconds kRoomWait{10};
    // Twice the number of mebibytes the backlog may hold: ends the loop if no write is ever
    // refused, and the check for EAGAIN then fails.
    constexpr int kMostChunks = 2 * kSerialMaxBacklog / kMiB;
    std::size_t accepted = 0;
    int err = 0;
    for (int i = 0; i < kMostChunks && err == 0; ++i) {
        // The pattern continues where the last accepted chunk ended, so everything accepted can be
        // compared with one long pattern.
        const std::string chunk = PatternBytes(kMiB, accepted);
        // A write is taken whole or not at all, so a success counts for the full mebibyte and a
        // refusal for nothing.
        if (SerialWrite(h, chunk.data(), kMiB, kRoomWait)) accepted += kMiB;
        else err = errno;
    }
    EXPECT_EQ(err, EAGAIN);
    // A refusal is right only when another mebibyte would not fit, so at least the maximum less
    // one chunk must have been accepted.
    EXPECT_GE(accepted, kSerialMaxBacklog - kMiB);

    const std::string got = pty->Read(accepted, kHangGuard);
    EXPECT_EQ(got.size(), accepted);
    EXPECT_EQ(FirstDifference(got, PatternBytes(accepted)), std::string::npos);
    EXPECT_TRUE(SerialWrite(h, "end", 3, kWriteWait));
    // Asks for one byte more than was written: a fourth byte would be a remainder of the refused
    // write.
    EXPECT_EQ(pty->Read(4, kSettle), "end") << "nothing of the refused write may follow";
}

// Which ways a purge empties.
struct PurgeRow {
    const char* name;
    bool input;
    bool output;
};

void PrintTo(const PurgeRow& row, std::ostream* os) { *os << row.name; }

class SerialPurgeTest : public SerialPortTest, public ::testing::WithParamInterface<PurgeRow> {};

TEST_P(SerialPurgeTest, DropsWhatWaitsTheWaysItIsAskedFor) {
    const PurgeRow& row = GetParam();
    CommHandle h = OpenForChannel();
    // In: bytes nobody has read. Out: most of a mebibyte the far end has not read.
    ASSERT_TRUE(pty->Write("stale"));
    // Waits until the bytes are in the port's own queue, so that the purge meets them there and
    // not still on their way.
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == 5; }));
    const std::string sent = PatternBytes(kMiB);
    ASSERT_TRUE(SerialWrite(h, sent.data(), kMiB, 0ms));
    // Once the pty has taken what it holds, the rest stays in the queue.
    std::uint32_t queuedOut = 0;
    // This start value only gets the loop going. The first round sets it to 0 and reads a level;
    // the loop ends once two readings 100 ms apart agree, or after 10000 / 100 = 100 rounds.
    std::uint32_t settled = kMiB + 1;
    for (int i = 0; i < kHangGuard / kSettle && queuedOut != settled; ++i) {
        settled = queuedOut;
        std::this_thread::sleep_for(kSettle);
        ASSERT_TRUE(SerialOutputQueued(h, &queuedOut));
    }
    ASSERT_EQ(queuedOut, settled);
    // More than 524288 bytes still wait, well above the bound of 102400 used for the watch, so the
    // watch has to arm.
    ASSERT_GT(queuedOut, kMiB / 2);
    std::atomic<int> told{0};
    bool armed = false;
    ASSERT_TRUE(SerialWatchDrain(h, kChannelQueue, [&] { ++told; }, &armed));
    ASSERT_TRUE(armed);

    EXPECT_TRUE(SerialPurge(h, row.input, row.output)) << std::strerror(errno);
    EXPECT_EQ(Queued(h), row.input ? 0u : 5u);
    std::uint32_t queuedAfter = 0;
    ASSERT_TRUE(SerialOutputQueued(h, &queuedAfter));
    if (row.output) EXPECT_EQ(queuedAfter, 0u);
    else EXPECT_EQ(queuedAfter, queuedOut);
    // Checked without polling: a purge of the output must have told the watch by the time it
    // returns, while a purge of input alone must leave the watch armed.
    EXPECT_EQ(told, row.output ? 1 : 0) << "the drain watch learns when nothing waits any more";

    // What comes after the purge passes, both ways, behind what was kept.
    ASSERT_TRUE(pty->Write("fresh"));
    EXPECT_EQ(ReadPort(h, row.input ? 5 : 10), row.input ? "fresh" : "stalefresh");
    ASSERT_TRUE(SerialWrite(h, "end", 3, kWriteWait));
    std::string got;
    // How much arrives after a purge of the output is not known in advance, so this reads in short
    // steps until the data ends in "end" instead of waiting for a fixed length.
    WaitUntil([&] {
        got += pty->Read(kMiB + 3 - got.size(), kPollStep);
        return got.size() >= 3 && got.compare(got.size() - 3, 3, "end") == 0;
    });
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.substr(got.size() - 3), "end");
    const std::string before = got.substr(0, got.size() - 3);
    // Dropped output never reaches the far end: only what had left the queue.
    if (row.output) EXPECT_LE(before.size(), kMiB - queuedOut);
    else EXPECT_EQ(before.size(), kMiB);
    // What did arrive must be the start of what was sent: a purge may cut off the tail but must
    // not leave a gap or reorder bytes.
    EXPECT_EQ(FirstDifference(before, sent.substr(0, before.size())), std::string::npos);
    // One call in every row: from the purge when output was dropped, otherwise from draining. A
    // watch told by the purge must not be told again by later writes.
    EXPECT_EQ(told, 1) << "kept output drains, and the watch learns it";
}

INSTANTIATE_TEST_SUITE_P(Ways, SerialPurgeTest,
                         ::testing::Values(PurgeRow{"Input", true, false}, PurgeRow{"Output", false, true},
                                           PurgeRow{"Both", true, true}),
                         [](const ::testing::TestParamInfo<PurgeRow>& info) { return std::string(info.param.name); });

TEST_F(SerialPortTest, BreakOnAPtyIsTakenInItsPlaceAmongTheBytes) {
    CommHandle h = OpenForChannel();
    ASSERT_TRUE(SerialWrite(h, "a", 1, 0ms));
    EXPECT_TRUE(SerialSetBreak(h, true)) << std::strerror(errno);
    ASSERT_TRUE(SerialWrite(h, "b", 1, 0ms));
    EXPECT_TRUE(SerialSetBreak(h, false)) << std::strerror(errno);
    ASSERT_TRUE(SerialWrite(h, "c", 1, 0ms));
    EXPECT_EQ(pty->Read(3), "abc");

    // A break behind bytes that are then purged comes at once; later bytes are not held up.
    const std::string sent = PatternBytes(kMiB);
    ASSERT_TRUE(SerialWrite(h, sent.data(), kMiB, 0ms));
    EXPECT_TRUE(SerialSetBreak(h, true));
    EXPECT_TRUE(SerialSetBreak(h, false));
    ASSERT_TRUE(SerialPurge(h, false, true));
    ASSERT_TRUE(SerialWrite(h, "after", 5, 0ms));
    std::string got;
    WaitUntil([&] {
        // Bytes that had already left the queue before the purge come first, in unknown number, so
        // only the end of the data is compared.
        got += pty->Read(kMiB + 5 - got.size(), kPollStep);
        return got.size() >= 5 && got.compare(got.size() - 5, 5, "after") == 0;
    });
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got.substr(got.size() - 5), "after");
}

// A timed break comes after the bytes written before it and ends by itself;
// the bytes written after it wait for its end. A pty sends no break but takes
// its time, so the wait shows here: the later bytes come no sooner than the
// break's length after it was asked for.
TEST_F(SerialPortTest, ATimedBreakHoldsTheBytesAfterItForItsLength) {
    constexpr std::chrono::milliseconds kLength{300};
    CommHandle h = OpenForChannel();
    // Taken before the first write, so the measured span covers the whole break. Only a lower
    // bound is checked, because a busy machine may add any delay.
    const auto asked = Clock::now();
    ASSERT_TRUE(SerialWrite(h, "a", 1, 0ms));
    EXPECT_TRUE(SerialSendBreak(h, kLength)) << std::strerror(errno);
    ASSERT_TRUE(SerialWrite(h, "b", 1, 0ms));
    EXPECT_EQ(pty->Read(2), "ab");
    EXPECT_GE(Clock::now() - asked, kLength);
    // Ended, it lets the next bytes through; a break of no length is refused.
    ASSERT_TRUE(SerialWrite(h, "c", 1, 0ms));
    EXPECT_EQ(pty->Read(1), "c");
    errno = 0;
    EXPECT_FALSE(SerialSendBreak(h, 0ms));
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SerialPortTest, DrainWatchTellsOnceWhenTheBacklogIsBackWithinItsBound) {
    CommHandle h = OpenForChannel();
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> queuedWhenTold{0};
    // Asks the port for its queue from within the callback, so the layer must not hold anything
    // then that SerialOutputQueued needs.
    const auto watch = [&] {
        std::uint32_t n = 0;
        SerialOutputQueued(h, &n);
        queuedWhenTold = n;
        // Raised last, so that a test which sees the count also sees the queue level stored before
        // it.
        ++calls;
    };
    // Starts as true, so the false expected below must have been written by the call.
    bool armed = true;
    ASSERT_TRUE(SerialWatchDrain(h, kChannelQueue, watch, &armed));
    EXPECT_FALSE(armed) << "nothing waits: nothing to watch";

    // The far end reads nothing: most of a mebibyte waits in the output queue.
    const std::string sent = PatternBytes(kMiB);
    ASSERT_TRUE(SerialWrite(h, sent.data(), kMiB, kSettle));
    std::uint32_t queued = 0;
    ASSERT_TRUE(SerialOutputQueued(h, &queued));
    EXPECT_GT(queued, kMiB / 2);
    ASSERT_TRUE(SerialWatchDrain(h, kChannelQueue, watch, &armed));
    EXPECT_TRUE(armed);
    // Leaves 786432 bytes unread. Even with what the pty holds itself, more than the bound of
    // 102400 must still wait in the queue.
    std::string got = pty->Read(kMiB / 4);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(calls, 0) << "told while more than the bound still waited";

    got += pty->Read(kMiB - got.size());
    EXPECT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
    EXPECT_LE(queuedWhenTold, kChannelQueue);
    // Gives a wrong second call time to show up before the count is checked.
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(calls, 1) << "told more than once";
    EXPECT_EQ(FirstDifference(got, sent), std::string::npos);
}

TEST_F(SerialPortTest, CloseReleasesCallsBlockedInOtherThreads) {
    CommHandle h = OpenForChannel();
    const std::string big = PatternBytes(4 * kMiB);  // more than the pty takes while unread
    BackgroundCall wait(h, [h] { return WaitEventOn(h); });
    BackgroundCall write(h, [h, &big] {
        CallResult r;
        // This wait of 20 seconds is twice what Finish allows, so the write cannot end in time by
        // its own timeout; only the close can release it.
        r.ok = SerialWrite(h, big.data(), static_cast<std::uint32_t>(big.size()), kHangGuard * 2);
        r.err = r.ok ? 0 : errno;
        return r;
    });
    ASSERT_TRUE(wait.StillBlocked());
    ASSERT_TRUE(write.StillBlocked());

    EXPECT_TRUE(SerialClose(h));
    auto waited = wait.Finish();
    ASSERT_TRUE(waited) << "the wait did not end";
    // A wait already under way ends as a success with no event, while the blocked write fails with
    // EBADF. A wait begun after the close fails with EBADF instead.
    EXPECT_TRUE(waited->ok);
    EXPECT_EQ(waited->mask, 0u);
    auto written = write.Finish();
    ASSERT_TRUE(written) << "the write did not end";
    EXPECT_FALSE(written->ok);
    EXPECT_EQ(written->err, EBADF);
}

TEST_F(SerialPortTest, UnpluggedPortDeliversPendingBytesThenFails) {
    CommHandle h = OpenForChannel();
    ASSERT_TRUE(pty->Write("abc"));
    // The bytes have to be in the port's queue before the unplug, since what is still inside the
    // pty may be lost with it.
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == 3; }));
    pty->Unplug();

    BackgroundCall pending(h, [h] { return WaitEventOn(h); });
    auto r = pending.Finish();
    ASSERT_TRUE(r) << "the wait did not end";
    EXPECT_TRUE(r->ok);
    // The event noted before the unplug is reported first; the failure shows only in the next
    // wait, so a reader gets the last bytes before the error.
    EXPECT_EQ(r->mask, kEvRxChar);
    EXPECT_EQ(ReadPort(h, 3), "abc");

    BackgroundCall failed(h, [h] { return WaitEventOn(h); });
    r = failed.Finish();
    ASSERT_TRUE(r) << "the wait did not end";
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->err, EIO);
    // The queue can still be asked on a failed port, and closing it still succeeds.
    EXPECT_EQ(Queued(h), 0u);
    EXPECT_FALSE(SerialWrite(h, "x", 1, kWriteWait));
    EXPECT_TRUE(SerialClose(h));
}

TEST_F(SerialPortTest, PortOpensAgainThroughItsLinkOncePluggedIn) {
    CommHandle h = OpenForChannel();
    pty->Unplug();
    EXPECT_TRUE(SerialClose(h));
    errno = 0;
    EXPECT_EQ(SerialOpen(pty->portPath()), kInvalidComm);
    EXPECT_EQ(errno, ENOENT);

    pty->Replug();
    // The old handle stays closed; the same link now leads to a working port again, which needs
    // its queues and event mask set anew.
    h = OpenForChannel();
    ASSERT_TRUE(pty->Write("back"));
    EXPECT_EQ(ReadPort(h, 4), "back");
    ASSERT_TRUE(SerialWrite(h, "again", 5, kWriteWait));
    EXPECT_EQ(pty->Read(5), "again");
}

TEST_F(SerialPortTest, ModemLinesOfAPtyDoNothingAndReadAsOff) {
    CommHandle h = OpenForChannel();
    for (bool on : {true, false}) {
        EXPECT_TRUE(SerialSetDtr(h, on)) << std::strerror(errno);
        EXPECT_TRUE(SerialSetRts(h, on)) << std::strerror(errno);
    }
    // Starts with bits set, so that the 0 expected below must come from the call.
    std::uint32_t bits = 0xFFFF;
    EXPECT_TRUE(SerialModemStatus(h, &bits)) << std::strerror(errno);
    EXPECT_EQ(bits, 0u);
}

}  // namespace
