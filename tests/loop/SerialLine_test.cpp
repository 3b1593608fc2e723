// The serial line on the event loop over pseudo-terminal pairs: the test
// plays the far end of the line through the master and runs the loop in its
// own thread.
#include "platform/SerialLine.h"
#include "platform/posix/ParityMarkFilter.h"
#include "support/OpenFds.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/ioctl.h>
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

// Runs what the loop has ready now, and a little more.
void Settle(asio::io_context& io, std::chrono::milliseconds time = 100ms) {
    RunUntil(io, [] { return false; }, time);
}

// What a read or write handler was called with.
struct Outcome {
    std::error_code ec;
    std::size_t n = 0;
};

// A test's port: the line on the slave of a pair (reached through a link, so
// that the port can be unplugged), and a loop. Nothing may outlive a test.
class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override { m_fdsBefore = OpenFdCount(); }
    void TearDown() override {
        // The handlers it still owes are dropped with the loop, never run:
        // after a failed check they may name what the test has left.
        line.reset();
        if (m_watch >= 0) close(m_watch);
        // The loop and the pair (its master) were there before the test began.
        EXPECT_EQ(OpenFdCount(), m_fdsBefore) << "a descriptor outlived its test";
    }

    // Opens the pair's port; the test fails when it does not open.
    void Open() { ASSERT_EQ(line->Open(pty->portPath()), std::error_code()); }

    // Reads from the port until `n` bytes came (or kHangGuard passed), `chunk` bytes a read at most.
    std::string ReadLine(std::size_t n, std::size_t chunk = 64 * 1024) {
        std::string got;
        std::vector<char> buf(chunk);
        std::optional<Outcome> last;
        bool reading = false;
        RunUntil(io, [&] {
            if (!reading && got.size() < n && (!last || !last->ec)) {
                reading = true;
                line->AsyncRead(buf.data(), std::min(chunk, n - got.size()), [&](const std::error_code& ec, std::size_t k) {
                    reading = false;
                    last = Outcome{ec, k};
                    got.append(buf.data(), k);
                });
            }
            return (got.size() >= n && !reading) || (last && last->ec);
        });
        EXPECT_FALSE(last && last->ec) << last->ec.message();
        return got;
    }

    // Writes `bytes` through the port while the far end reads them; what came out there.
    std::string WriteLine(const std::string& bytes) {
        std::optional<Outcome> done;
        line->AsyncWrite(bytes.data(), bytes.size(), [&](const std::error_code& ec, std::size_t n) { done = Outcome{ec, n}; });
        std::string got;
        RunUntil(io, [&] {
            got += pty->Read(bytes.size() - got.size(), kTurn);
            return done && got.size() >= bytes.size();
        });
        EXPECT_TRUE(done && !done->ec && done->n == bytes.size());
        if (!done) {
            line->Close();  // its handler must not outlive `done`
            RunUntil(io, [&] { return done.has_value(); });
        }
        return got;
    }

    // Keeps a second descriptor of the slave, opened before the port, through
    // which the test sees how many bytes wait in the tty for the port.
    void WatchInput() { m_watch = open(pty->slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
    int InputWaiting() const {
        int n = -1;
        ioctl(m_watch, FIONREAD, &n);
        return n;
    }

    asio::io_context io;
    std::optional<PtyPair> pty{std::in_place, PtyPair::Link::Symlink};
    std::optional<SerialLine> line{std::in_place, io};

private:
    std::size_t m_fdsBefore = 0;
    int m_watch = -1;
};

TEST(SerialSystemName, MapsComNamesToTtySAndOtherNamesToDev) {
    const struct {
        const char* name;
        const char* path;
    } rows[] = {
        {"COM1", "/dev/ttyS0"},     {"com10", "/dev/ttyS9"},   {"Com2", "/dev/ttyS1"},
        {"COM0", "/dev/COM0"},      {"COMx", "/dev/COMx"},     {"COM", "/dev/COM"},
        {"COM01", "/dev/COM01"},    {"COM1x", "/dev/COM1x"},   {"COM-1", "/dev/COM-1"},
        {"ttyUSB0", "/dev/ttyUSB0"}, {"COM99999999999", "/dev/COM99999999999"},
    };
    for (const auto& row : rows) EXPECT_EQ(SerialSystemName(row.name), row.path) << row.name;
}

TEST(SerialDeviceGone, TellsAGoneDeviceFromOtherFailures) {
    const struct {
        std::error_code ec;
        bool gone;
    } rows[] = {
        {Errno(EIO), true},   {Errno(ENXIO), true},   {Errno(ENODEV), true},
        {Errno(EBADF), false}, {Errno(EINVAL), false}, {asio::error::operation_aborted, false},
        {std::error_code(EIO, std::generic_category()), true}, {std::error_code(), false},
    };
    for (const auto& row : rows) EXPECT_EQ(SerialDeviceGone(row.ec), row.gone) << row.ec.message();
}

TEST(ParityMarkFilter, UndoesTheKernelsMarksAcrossReads) {
    const struct {
        const char* what;
        bool marked;
        char errorChar;
        std::vector<std::string> reads;
        std::string expected;
    } rows[] = {
        {"unmarked input passes as it is", false, '?', {"a\xFF\x00\xFF\xFF"s}, "a\xFF\x00\xFF\xFF"s},
        {"a doubled FF is one FF", true, '?', {"a\xFF\xFF" "b"s}, "a\xFF" "b"s},
        {"a marked byte becomes the error char", true, '?', {"a\xFF\x00" "Ab"s}, "a?b"},
        {"the error char may be NUL", true, '\0', {"a\xFF\x00" "Ab"s}, "a\0b"s},
        {"a break is marked with a zero byte", true, '?', {"\xFF\x00\x00"s}, "?"},
        {"a doubled FF cut between reads", true, '?', {"a\xFF"s, "\xFF" "b"s}, "a\xFF" "b"s},
        {"a mark cut after each byte", true, '?', {"\xFF"s, "\x00"s, "A"s, "b"}, "?b"},
        {"FF before another byte is no mark", true, '?', {"\xFF"s, "c"}, "\xFF" "c"s},
        {"FF held back comes before the next read's bytes", true, '?', {"\xFF"s, "cd"}, "\xFF" "cd"s},
    };
    for (const auto& row : rows) {
        ParityMarkFilter filter;
        filter.Configure(row.marked, static_cast<std::uint8_t>(row.errorChar));
        std::string out;
        for (const std::string& in : row.reads) {
            std::vector<std::uint8_t> buf(in.size() + 1);
            std::size_t n = filter.Decode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), buf.data());
            out.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        EXPECT_EQ(out, row.expected) << row.what;
    }
}

TEST_F(SerialLineTest, OpensTheSlaveByPathAndThroughALinkInRawMode) {
    for (const std::string& path : {pty->slavePath(), pty->portPath()}) {
        ASSERT_EQ(line->Open(path), std::error_code()) << path;
        EXPECT_TRUE(line->IsOpen());
        const LineSettings& now = line->Settings();
        EXPECT_EQ(now.byteSize, 8);
        EXPECT_EQ(now.parity, 0);
        EXPECT_EQ(now.stopBits, 0);
        EXPECT_FALSE(now.xonXoff);
        EXPECT_NE(now.baudRate, 0u);
        EXPECT_FALSE(line->HasModemLines()) << "a pty has no modem lines";
        line->Close();
        EXPECT_FALSE(line->IsOpen());
    }
}

TEST_F(SerialLineTest, OpenRefusesWhatIsNoSerialPort) {
    TempDir dir;
    const std::string file = dir.file("settings.ini");
    ASSERT_TRUE(WriteFileBytes(file, "[COM]\n"));
    const struct {
        const char* what;
        std::string name;
        int err;
    } rows[] = {
        {"missing path", dir.file("nothing"), ENOENT},
        {"missing bare name, also under /dev", "quillon-no-such-port", ENOENT},
        {"regular file", file, ENOTTY},
        {"folder", dir.path(), ENOTTY},
        {"device that is no terminal", "/dev/null", ENOTTY},
        {"bare name of a device that is no terminal", "null", ENOTTY},
    };
    for (const auto& row : rows) {
        const std::error_code ec = line->Open(row.name);
        EXPECT_EQ(ec, Errno(row.err)) << row.what << ": " << ec.message();
        EXPECT_FALSE(line->IsOpen()) << row.what;
    }
    EXPECT_EQ(ReadFileBytes(file), "[COM]\n");
}

TEST_F(SerialLineTest, BareNameOpensUnderDev) {
    // ptmx is a terminal under /dev only (each open makes a new pair).
    ASSERT_FALSE(std::filesystem::exists("ptmx"));
    EXPECT_EQ(line->Open("ptmx"), std::error_code());
    EXPECT_TRUE(line->IsOpen());
}

// Result of opening `path` from a child process without privileges: 0 when it
// opened, else its errno; -1 when the child could not drop them.
int OpenWithoutPrivileges(const std::string& path) {
    constexpr uid_t kNobody = 65534;
    constexpr int kCannotDrop = 255;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(kCannotDrop);
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    const auto deadline = Clock::now() + kHangGuard;
    while (waitpid(pid, &status, WNOHANG) != pid && Clock::now() < deadline) std::this_thread::sleep_for(kTurn);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCannotDrop) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SerialLineTest, KeepsThePortToItselfWhileOpen) {
    Open();
    if (geteuid() != 0) {
        SerialLine second(io);
        EXPECT_EQ(second.Open(pty->portPath()), Errno(EBUSY));
        return;
    }
    // Root is not stopped by the exclusive mode: ask from an unprivileged child.
    ASSERT_EQ(chmod(pty->slavePath().c_str(), 0666), 0);
    const int whileOpen = OpenWithoutPrivileges(pty->slavePath());
    if (whileOpen < 0) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(whileOpen, EBUSY);
    line->Close();
    EXPECT_EQ(OpenWithoutPrivileges(pty->slavePath()), 0);
}

TEST_F(SerialLineTest, EveryCallOnAClosedPortFailsWithEbadf) {
    Open();
    line->Close();
    std::uint32_t bits = 7;
    std::size_t pending = 7;
    const std::vector<std::pair<const char*, std::function<std::error_code()>>> calls = {
        {"Apply", [&] { return line->Apply(LineSettings{}); }},
        {"SetDtr", [&] { return line->SetDtr(true); }},
        {"SetRts", [&] { return line->SetRts(true); }},
        {"ModemLines", [&] { return line->ModemLines(&bits); }},
        {"TakeLineErrors", [&] { return line->TakeLineErrors(&bits); }},
        {"SetBreak", [&] { return line->SetBreak(true); }},
        {"Purge", [&] { return line->Purge(true, true); }},
        {"OutputPending", [&] { return line->OutputPending(&pending); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), Errno(EBADF)) << name;

    char buf[4];
    std::optional<Outcome> read, written;
    line->AsyncRead(buf, sizeof buf, [&](const std::error_code& ec, std::size_t n) { read = Outcome{ec, n}; });
    line->AsyncWrite("x", 1, [&](const std::error_code& ec, std::size_t n) { written = Outcome{ec, n}; });
    EXPECT_FALSE(read || written) << "a handler ran inside the call";
    ASSERT_TRUE(RunUntil(io, [&] { return read && written; }));
    EXPECT_EQ(read->ec, Errno(EBADF));
    EXPECT_EQ(written->ec, Errno(EBADF));
}

// One row of line settings and what the kernel keeps of them on a pty (which
// forces 8 data bits without PARENB and keeps everything else).
struct LineRow {
    const char* name;
    LineSettings line;
    bool twoStopBits;
    bool parityOdd;
    bool markSpace;
};

LineSettings Line(std::uint32_t baud, std::uint8_t size, std::uint8_t parity, std::uint8_t stop, bool xon = false,
                  char errorChar = 0) {
    LineSettings line;
    line.baudRate = baud;
    line.byteSize = size;
    line.parity = parity;
    line.stopBits = stop;
    line.xonXoff = xon;
    line.errorChar = errorChar;
    return line;
}

void PrintTo(const LineRow& row, std::ostream* os) { *os << row.name; }

class SerialLineSettingsTest : public SerialLineTest, public ::testing::WithParamInterface<LineRow> {};

TEST_P(SerialLineSettingsTest, AppliesEverySettingThePtyKeeps) {
    const LineRow& row = GetParam();
    Open();
    // Start from settings that differ in every bit, so that stale bits show.
    ASSERT_EQ(line->Apply(Line(2400, 6, 3, 2, true, '#')), std::error_code());
    const std::error_code ec = line->Apply(row.line);
    ASSERT_EQ(ec, std::error_code()) << ec.message();

    PtyLineState kept;
    ASSERT_TRUE(pty->SlaveLine(&kept));
    EXPECT_EQ(kept.outSpeed, row.line.baudRate);
    EXPECT_EQ(kept.inSpeed, row.line.baudRate);
    EXPECT_EQ(kept.twoStopBits, row.twoStopBits);
    EXPECT_EQ(kept.parityOdd, row.parityOdd);
    EXPECT_EQ(kept.markSpace, row.markSpace);
    EXPECT_EQ(kept.xonOutput, row.line.xonXoff);
    EXPECT_EQ(kept.xoffInput, row.line.xonXoff);
    // Parity errors are checked and marked whenever parity is on.
    EXPECT_EQ(kept.inputCheck, row.line.parity != 0);
    EXPECT_EQ(kept.parityMarks, row.line.parity != 0);
    EXPECT_FALSE(kept.rtsCts);
    EXPECT_EQ(line->Settings(), row.line);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialLineSettingsTest,
    ::testing::Values(LineRow{"B9600_8N1", Line(9600, 8, 0, 0), false, false, false},
                      LineRow{"B115200_8E1_ErrorChar", Line(115200, 8, 2, 0, false, '?'), false, false, false},
                      LineRow{"B250000_7O1", Line(250000, 7, 1, 0), false, true, false},
                      LineRow{"B31250_6Mark1", Line(31250, 6, 3, 0), false, true, true},
                      LineRow{"B19200_8Space2", Line(19200, 8, 4, 2), true, false, true},
                      LineRow{"B1200_5N1Half", Line(1200, 5, 0, 1), true, false, false},
                      LineRow{"B300_5N1", Line(300, 5, 0, 0), false, false, false},
                      LineRow{"B921600_8O2_ErrorCharFF", Line(921600, 8, 1, 2, false, '\xFF'), true, true, false},
                      LineRow{"B57600_Xon", Line(57600, 8, 0, 0, true), false, false, false},
                      LineRow{"B9600_8N1_ErrorCharWithoutParity", Line(9600, 8, 0, 0, false, '?'), false, false,
                              false}),
    [](const ::testing::TestParamInfo<LineRow>& info) { return std::string(info.param.name); });

TEST_F(SerialLineTest, RefusedSettingsLeaveThePortAsItWas) {
    Open();
    const LineSettings before = Line(19200, 7, 2, 2, true);
    ASSERT_EQ(line->Apply(before), std::error_code());
    PtyLineState keptBefore;
    ASSERT_TRUE(pty->SlaveLine(&keptBefore));
    const std::pair<const char*, LineSettings> rows[] = {
        {"baud rate 0", Line(0, 8, 0, 0)},
        {"4 data bits", Line(9600, 4, 0, 0)},
        {"9 data bits", Line(9600, 9, 0, 0)},
        {"parity 5", Line(9600, 8, 5, 0)},
        {"stop bits 3", Line(9600, 8, 0, 3)},
        {"1.5 stop bits with 8 data bits", Line(9600, 8, 0, 1)},
        {"1.5 stop bits with 6 data bits", Line(9600, 6, 0, 1)},
        {"2 stop bits with 5 data bits", Line(9600, 5, 0, 2)},
    };
    for (const auto& [what, refused] : rows) {
        EXPECT_EQ(line->Apply(refused), Errno(EINVAL)) << what;
        PtyLineState kept;
        ASSERT_TRUE(pty->SlaveLine(&kept));
        EXPECT_EQ(kept, keptBefore) << what;
        EXPECT_EQ(line->Settings(), before) << what;
    }
}

TEST_F(SerialLineTest, APtyHasNoModemLinesBreakOrLineErrorsAndNoneOfThatFails) {
    Open();
    for (bool on : {true, false}) {
        EXPECT_EQ(line->SetDtr(on), std::error_code());
        EXPECT_EQ(line->SetRts(on), std::error_code());
        EXPECT_EQ(line->SetBreak(on), std::error_code());
    }
    std::uint32_t bits = 0xFFFF, errors = 0xFFFF;
    EXPECT_EQ(line->ModemLines(&bits), std::error_code());
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(line->TakeLineErrors(&errors), std::error_code());
    EXPECT_EQ(errors, 0u);
    std::size_t pending = 7;
    EXPECT_EQ(line->OutputPending(&pending), std::error_code());
    EXPECT_EQ(pending, 0u);
}

TEST_F(SerialLineTest, BytesPassOneWayTheOtherWayAndBothAtOnce) {
    Open();
    const std::string in = PatternBytes(256 * 1024);
    const std::string out = PatternBytes(kMiB, 3);
    // Device to port, in reads of every size down to one byte.
    for (std::size_t chunk : {std::size_t{64 * 1024}, std::size_t{1000}, std::size_t{1}}) {
        const std::string part = in.substr(0, chunk == 1 ? 300 : in.size());
        std::thread device([&] { EXPECT_TRUE(pty->Write(part, kHangGuard)); });
        EXPECT_TRUE(ReadLine(part.size(), chunk) == part) << "chunk " << chunk;
        device.join();
    }
    // Port to device.
    EXPECT_TRUE(WriteLine(out) == out);
    // Both at once: the device writes while it reads.
    std::thread device([&] { EXPECT_TRUE(pty->Write(in, kHangGuard)); });
    std::optional<Outcome> written;
    line->AsyncWrite(out.data(), out.size(), [&](const std::error_code& ec, std::size_t n) { written = Outcome{ec, n}; });
    std::string atDevice;
    std::atomic<bool> deviceRead{false};
    std::thread reader([&] {
        atDevice = pty->Read(out.size(), kHangGuard);
        deviceRead = true;
    });
    EXPECT_TRUE(ReadLine(in.size()) == in);
    EXPECT_TRUE(RunUntil(io, [&] { return written && deviceRead; }));
    reader.join();
    device.join();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->ec, std::error_code());
    EXPECT_EQ(written->n, out.size());
    EXPECT_TRUE(atDevice == out);
}

TEST_F(SerialLineTest, ParityMarksNeverReachTheReader) {
    Open();
    // With parity on, the kernel doubles each FF it passes (PARMRK); the line
    // gives it back once, in reads of any size.
    const std::string sent = "\xFF\xFF" "a\xFF\x00" "b\xFF"s;
    for (std::uint8_t parity : {2, 0, 1}) {
        ASSERT_EQ(line->Apply(Line(9600, 8, parity, 0, false, '?')), std::error_code());
        for (std::size_t chunk : {std::size_t{64}, std::size_t{1}}) {
            ASSERT_TRUE(pty->Write(sent));
            EXPECT_EQ(ReadLine(sent.size(), chunk), sent) << "parity " << int(parity) << ", chunk " << chunk;
        }
    }
}

TEST_F(SerialLineTest, PurgeDropsWhatWaitsAndEndsTheWriteUnderWay) {
    WatchInput();
    Open();
    ASSERT_TRUE(pty->Write("stale"));
    ASSERT_TRUE(RunUntil(io, [&] { return InputWaiting() == 5; }));
    EXPECT_EQ(line->Purge(true, false), std::error_code());
    EXPECT_EQ(InputWaiting(), 0);
    ASSERT_TRUE(pty->Write("fresh"));
    EXPECT_EQ(ReadLine(5), "fresh");

    // The far end reads nothing: most of the write waits; the purge ends it.
    const std::string big = PatternBytes(4 * kMiB);
    std::optional<Outcome> written;
    line->AsyncWrite(big.data(), big.size(), [&](const std::error_code& ec, std::size_t n) { written = Outcome{ec, n}; });
    Settle(io);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(line->Purge(false, true), std::error_code());
    ASSERT_TRUE(RunUntil(io, [&] { return written.has_value(); }));
    EXPECT_EQ(written->ec, asio::error::operation_aborted);
    EXPECT_LT(written->n, big.size());
    // Only what the far end had not been sent is gone: later bytes follow at once.
    written.reset();
    line->AsyncWrite("end", 3, [&](const std::error_code& ec, std::size_t n) { written = Outcome{ec, n}; });
    ASSERT_TRUE(RunUntil(io, [&] { return written.has_value(); }));
    EXPECT_EQ(written->ec, std::error_code());
    std::string got;
    const auto deadline = Clock::now() + kHangGuard;
    while ((got.size() < 3 || got.compare(got.size() - 3, 3, "end") != 0) && Clock::now() < deadline)
        got += pty->Read(big.size(), kTurn);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.substr(got.size() - 3), "end");
    EXPECT_TRUE(got.substr(0, got.size() - 3) == big.substr(0, got.size() - 3)) << "the far end got no prefix";
}

TEST_F(SerialLineTest, CloseAbortsTheReadAndTheWriteUnderWay) {
    Open();
    char buf[16];
    const std::string big = PatternBytes(4 * kMiB);
    std::optional<Outcome> read, written;
    line->AsyncRead(buf, sizeof buf, [&](const std::error_code& ec, std::size_t n) { read = Outcome{ec, n}; });
    line->AsyncWrite(big.data(), big.size(), [&](const std::error_code& ec, std::size_t n) { written = Outcome{ec, n}; });
    Settle(io);
    ASSERT_FALSE(read || written);

    line->Close();
    ASSERT_TRUE(RunUntil(io, [&] { return read && written; }));
    EXPECT_EQ(read->ec, asio::error::operation_aborted);
    EXPECT_EQ(written->ec, asio::error::operation_aborted);
    EXPECT_LT(written->n, big.size());

    // Bytes that come later are read by the next open, not by the old read.
    ASSERT_TRUE(pty->Write("later"));
    Open();
    EXPECT_EQ(ReadLine(5), "later");
}

TEST_F(SerialLineTest, DestroyedLineStillAnswersItsRead) {
    Open();
    char buf[16];
    std::optional<Outcome> read;
    line->AsyncRead(buf, sizeof buf, [&](const std::error_code& ec, std::size_t n) { read = Outcome{ec, n}; });
    line.reset();
    ASSERT_TRUE(pty->Write("late"));
    ASSERT_TRUE(RunUntil(io, [&] { return read.has_value(); }));
    EXPECT_EQ(read->ec, asio::error::operation_aborted);
    EXPECT_EQ(read->n, 0u);
}

TEST_F(SerialLineTest, UnpluggedDeviceEndsTheReadAsGoneAndOpensAgainOncePluggedIn) {
    Open();
    char buf[16];
    std::optional<Outcome> read;
    line->AsyncRead(buf, sizeof buf, [&](const std::error_code& ec, std::size_t n) { read = Outcome{ec, n}; });
    Settle(io);
    pty->Unplug();
    ASSERT_TRUE(RunUntil(io, [&] { return read.has_value(); }));
    EXPECT_TRUE(SerialDeviceGone(read->ec)) << read->ec.message();
    EXPECT_EQ(read->n, 0u);
    std::optional<Outcome> written;
    line->AsyncWrite("x", 1, [&](const std::error_code& ec, std::size_t n) { written = Outcome{ec, n}; });
    ASSERT_TRUE(RunUntil(io, [&] { return written.has_value(); }));
    EXPECT_TRUE(SerialDeviceGone(written->ec)) << written->ec.message();

    line->Close();
    EXPECT_EQ(line->Open(pty->portPath()), Errno(ENOENT));
    pty->Replug();
    Open();
    ASSERT_TRUE(pty->Write("back"));
    EXPECT_EQ(ReadLine(4), "back");
    EXPECT_EQ(WriteLine("again"), "again");
}

}  // namespace
