// The copy of the log on standard output and the daily file, seen from
// outside the real program: a reader that goes away or stops reading never
// holds up the relay, and bytes from a client never forge or hide a line.
#include "platform/Codepage.h"
#include "support/Process.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kStamp = 20;  // "YYYY/MM/DD hh:mm:ss "

// A headless relay on a pseudo-terminal, a TCP server with its daily log on.
class LogProgramTest : public ::testing::Test {
protected:
    // Starts the relay; its standard output goes to `stdoutFd` (collected by
    // the ChildProcess when -1).
    void StartRelay(int stdoutFd = -1, const std::string& extraIni = {}) {
        {
            TcpPeer probe;
            m_tcp = probe.Listen();
        }
        ASSERT_GT(m_tcp, 0);
        WriteFileBytes(m_dir.file("Marlet" + m_instance + ".ini"),
                       "[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(m_tcp) +
                           "\r\n[START]\r\nCONECT=1\r\n[DATA]\r\nLISTSAVE=1\r\n" + extraIni);
        ChildOptions options;
        options.stdoutFd = stdoutFd;
        m_relay = std::make_unique<ChildProcess>(std::vector<std::string>{QuillonBinary(), "--headless", m_instance},
                                                 m_dir.path(), options);
    }
    // Connects a client, trying while the relay is still starting.
    void Connect(TcpPeer& client) {
        for (int i = 0; i < 400 && !client.Connect(m_tcp); ++i) usleep(50000);
        ASSERT_GE(client.fd(), 0);
    }
    // Lets the relay run for `ms`, collecting its standard error (and output).
    void Idle(int ms) { m_relay->WaitForOutput("\x01never printed", ms); }
    // Every line of the daily files, without stamps, as UTF-8.
    std::vector<std::string> DailyLines() {
        std::vector<std::string> lines;
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.file("Log" + m_instance))) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            const std::string bytes = ReadFileBytes(f);
            for (std::size_t pos = 0; pos < bytes.size();) {
                std::size_t end = bytes.find("\r\n", pos);
                if (end == std::string::npos) end = bytes.size();
                lines.push_back(Cp932ToUtf8(bytes.substr(pos + kStamp, end - pos - std::min(end - pos, kStamp))));
                pos = end + 2;
            }
        }
        return lines;
    }
    std::string Ini() { return ReadFileBytes(m_dir.file("Marlet" + m_instance + ".ini")); }
    // The log's name of a client: "T=127.0.0.1      (port )".
    static std::string Tag(const TcpPeer& peer) {
        std::string port = std::to_string(peer.LocalPort());
        port.resize(std::max<std::size_t>(port.size(), 5), ' ');
        return "T=127.0.0.1      (" + port + ")";
    }

    TempDir m_dir;
    PtyPair m_pty{PtyPair::Link::Symlink};
    int m_tcp = 0;
    std::string m_instance = "lg" + std::to_string(getpid());
    std::unique_ptr<ChildProcess> m_relay;
};

// Lines of `text` (split at '\n') that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.find(part) != std::string::npos) found.push_back(line);
        pos = end + 1;
    }
    return found;
}

// Reads a pipe on a thread of its own, as a reader of the relay's output
// would, until told to stop reading (the pipe stays open).
class PipeReader {
public:
    explicit PipeReader(int fd) : m_fd(fd) {
        m_thread = std::thread([this] {
            char buf[65536];
            while (m_reading) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = read(m_fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(m_mutex);
                m_text.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~PipeReader() { StopReading(); }
    void StopReading() {
        m_reading = false;
        if (m_thread.joinable()) m_thread.join();
    }
    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    // Waits until the text holds `part` and `linesAfter` more line feeds, at most `ms`.
    bool WaitFor(const std::string& part, int ms, int linesAfter = 0) {
        for (int waited = 0; waited < ms; waited += 20) {
            const std::string t = text();
            const std::size_t at = t.find(part);
            if (at != std::string::npos && std::count(t.begin() + static_cast<long>(at), t.end(), '\n') > linesAfter) return true;
            usleep(20000);
        }
        return false;
    }

private:
    int m_fd;
    std::atomic<bool> m_reading{true};
    std::mutex m_mutex;
    std::string m_text;
    std::thread m_thread;
};

// Reads from `fd` until a line feed came or `ms` passed; what came.
std::string ReadFirstLine(int fd, int ms) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        got += c;
    }
    return got;
}

// `quillon --headless | head -1`: the reader takes one line and goes.
TEST_F(LogProgramTest, AReaderThatGoesAwayEndsOnlyTheCopy) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    StartRelay(out[1]);
    close(out[1]);
    const std::string first = ReadFirstLine(out[0], 20000);
    EXPECT_NE(first.find("接続 C="), std::string::npos) << first << m_relay->err();
    close(out[0]);

    // The next line finds the pipe broken; the relay goes on as before.
    TcpPeer client;
    Connect(client);
    ASSERT_TRUE(client.SendAll("hello\r\n"));
    EXPECT_EQ(m_pty.Read(7, std::chrono::milliseconds(10000)), "hello\r\n");
    ASSERT_TRUE(m_pty.Write("OK\r\n"));
    EXPECT_EQ(client.Receive(4, 10000), "OK\r\n");
    for (int i = 0; i < 100 && m_relay->err().find("quillon: standard output") == std::string::npos; ++i) Idle(50);

    m_relay->Signal(SIGTERM);
    EXPECT_EQ(m_relay->Wait(20000), 0) << m_relay->err();
    EXPECT_EQ(LinesWith(m_relay->err(), "quillon: standard output"),
              std::vector<std::string>{"quillon: standard output: Broken pipe; log lines are no longer copied there"})
        << m_relay->err();
    EXPECT_NE(Ini().find("LISTSAVE=1"), std::string::npos) << Ini();
    EXPECT_NE(Ini().find("XPOS="), std::string::npos) << Ini();
    // The daily file has what standard output missed.
    const auto daily = DailyLines();
    for (const std::string& line : {"接続 " + Tag(client), "->受 " + Tag(client) + "hello<CR><LF>",
                                    "送-> " + Tag(client) + "OK<CR><LF>", "切断 " + Tag(client)})
        EXPECT_NE(std::find(daily.begin(), daily.end(), line), daily.end()) << line;
}

// The counter stream "%07x\n" the device sends, `n` bytes from `offset`.
std::string Counter(std::size_t offset, std::size_t n) {
    std::string bytes;
    for (std::size_t i = offset / 8; bytes.size() < (offset % 8) + n; ++i) {
        char record[16];
        std::snprintf(record, sizeof record, "%07zx\n", i);
        bytes += record;
    }
    return bytes.substr(offset % 8, n);
}

// The bytes that data lines starting with `head` carry, joined in order ("<LF>" back to a line feed).
std::string CarriedBytes(const std::vector<std::string>& lines, const std::string& head) {
    std::string bytes;
    for (const auto& line : lines) {
        if (!line.starts_with(head)) continue;
        for (std::size_t pos = head.size(); pos < line.size();) {
            const std::size_t lf = std::min(line.find("<LF>", pos), line.size());
            bytes.append(line, pos, lf - pos);
            if (lf < line.size()) bytes += '\n';
            pos = lf + 4;
        }
    }
    return bytes;
}

// A reader that stops reading while data flows: the relay keeps relaying and
// drops lines for standard output; the reader is told how many once it reads
// again; a stop signal does not wait for it; the daily file has every line.
TEST_F(LogProgramTest, AStoppedReaderNeverHoldsUpTheRelay) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    StartRelay(out[1]);
    close(out[1]);
    TcpPeer client;
    Connect(client);
    for (int i = 0; i < 100 && DailyLines().size() < 3; ++i) usleep(50000);  // 接続 C, 接続 T, the client

    // Each round: 256 KiB from the device, all of which must reach the client.
    constexpr std::size_t kRound = 256 * 1024;
    std::size_t sent = 0;
    std::string received;
    auto carry = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            std::thread feeder([&] {
                for (std::size_t off = 0; off < kRound; off += 16384)
                    m_pty.Write(Counter(sent + off, 16384), std::chrono::milliseconds(20000));
            });
            received += client.Receive(kRound, 30000);
            feeder.join();
            sent += kRound;
            ASSERT_EQ(received.size(), sent) << "the relay stopped relaying";
        }
    };
    // Nobody reads standard output.
    carry(8);
    EXPECT_EQ(received, Counter(0, sent));

    // The reader comes back: it catches up and is told how many lines it missed,
    // right where they are missing.
    const std::string notePrefix = "*ER* L=               (stdout)";
    std::vector<std::string> seen;
    {
        PipeReader reader(out[0]);
        for (int i = 0; i < 20 && !reader.WaitFor("行を省略しました。", 1000, 1); ++i) carry(1);
        reader.StopReading();
        const std::string text = reader.text();
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) break;
            seen.push_back(text.substr(pos + kStamp, end - pos - kStamp));
            pos = end + 1;
        }
    }
    const auto note = std::find_if(seen.begin(), seen.end(), [&](const std::string& l) { return l.starts_with(notePrefix); });
    ASSERT_NE(note, seen.end());
    ASSERT_TRUE(note != seen.begin() && note + 1 != seen.end());
    EXPECT_TRUE(note->ends_with("行を省略しました。")) << *note;
    const unsigned long dropped = std::stoul(note->substr(notePrefix.size()));

    // Stopped for good now (the pipe stays open): more traffic, then a stop
    // signal, which does not wait for the reader.
    carry(2);
    m_relay->Signal(SIGTERM);
    EXPECT_EQ(m_relay->Wait(20000), 0) << m_relay->err();
    close(out[0]);
    EXPECT_EQ(received, Counter(0, sent));

    // The daily file has every line, and the gap on standard output is as long
    // as the note says.
    const auto daily = DailyLines();
    EXPECT_EQ(CarriedBytes(daily, "->受 C=               (" + m_pty.portPath() + ")"), Counter(0, sent));
    EXPECT_EQ(CarriedBytes(daily, "送-> " + Tag(client)), Counter(0, sent));
    const auto before = std::find(daily.begin(), daily.end(), *(note - 1));
    const auto after = std::find(daily.begin(), daily.end(), *(note + 1));
    ASSERT_TRUE(before != daily.end() && after != daily.end());
    EXPECT_EQ(static_cast<unsigned long>(after - before - 1), dropped);
}

// Bytes that would end a line early, start a forged one or reach the
// terminal as an escape sequence: one whole line each on standard output and
// in the daily file.
TEST_F(LogProgramTest, ClientBytesNeitherHideNorForgeLines) {
    StartRelay();
    TcpPeer client;
    Connect(client);
    const std::string tag = Tag(client);
    const std::pair<std::string, std::string> blocks[] = {
        {std::string("AB\x81\x00SECRET", 10), "AB<81><NUL>SECRET"},
        {"\x81\n" + Utf8ToCp932("接続 T=6.6.6.6"), "<81><LF>接続 T=6.6.6.6"},
        {"\x81\x1b[31m", "<81><ESC>[31m"},
    };
    for (const auto& [bytes, shown] : blocks) {
        ASSERT_TRUE(client.SendAll(bytes));
        EXPECT_EQ(m_pty.Read(bytes.size(), std::chrono::milliseconds(10000)), bytes);
        ASSERT_TRUE(m_relay->WaitForOutput("(" + m_pty.portPath() + ")" + shown + "\n", 20000)) << m_relay->out();
    }
    m_relay->Signal(SIGTERM);
    EXPECT_EQ(m_relay->Wait(20000), 0) << m_relay->err();

    const std::string& out = m_relay->out();
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\0'), std::string::npos);
    const auto daily = DailyLines();
    for (const auto& [bytes, shown] : blocks) {
        const auto lines = LinesWith(out, shown);
        ASSERT_EQ(lines.size(), 2u) << shown;  // received from the client, sent to the port
        EXPECT_EQ(lines[0].substr(kStamp), "->受 " + tag + shown);
        EXPECT_EQ(lines[1].substr(kStamp), "送-> C=               (" + m_pty.portPath() + ")" + shown);
        EXPECT_NE(std::find(daily.begin(), daily.end(), "->受 " + tag + shown), daily.end()) << shown;
    }
    for (const auto& line : LinesWith(out, "接続 T=6.6.6.6")) EXPECT_FALSE(line.substr(kStamp).starts_with("接続")) << line;
    for (const auto& line : daily) EXPECT_FALSE(line.starts_with("接続 T=6.6.6.6")) << line;
}

// The daily file cannot be written (a file stands where the log folder should
// be): one error line on standard output, however many lines follow.
TEST_F(LogProgramTest, ADailyFileThatFailsIsOneLineOnStandardOutput) {
    WriteFileBytes(m_dir.file("Log" + m_instance), "a file, not a folder");
    StartRelay();
    TcpPeer client;
    Connect(client);
    ASSERT_TRUE(client.SendAll("hello\r\n"));
    ASSERT_TRUE(m_relay->WaitForOutput(")hello<CR><LF>\n", 20000)) << m_relay->out();
    m_relay->Signal(SIGTERM);
    EXPECT_EQ(m_relay->Wait(20000), 0) << m_relay->err();
    const auto errors = LinesWith(m_relay->out(), "*ER* L=");
    ASSERT_EQ(errors.size(), 1u) << m_relay->out();
    EXPECT_TRUE(errors[0].ends_with("_Fenwick.log)ファイルオープンエラー(Not a directory)")) << errors[0];
    EXPECT_EQ(ReadFileBytes(m_dir.file("Log" + m_instance)), "a file, not a folder");
}

}  // namespace
