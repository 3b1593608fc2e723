#include "log/StdoutLog.h"

#include "log/FormatLine.h"
#include "log/Texts.h"
#include "platform/Codepage.h"
#include "support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::time_t kNoon = 1704369600;  // 2024-01-04 12:00:00 UTC
constexpr char kStamp[] = "2024/01/04 12:00:00 ";
constexpr auto kBound = 10s;  // longest any step may take before it counts as stuck

// A data line told apart by `n`, with `payload` bytes of text.
std::string DataLine(int n, std::size_t payload = 100) {
    return FormatLine(kFmtNetSent, "127.0.0.1", std::to_string(n).c_str(), std::string(payload, 'p').c_str());
}

// The same as it comes out: UTF-8.
std::string ShownDataLine(int n, std::size_t payload = 100) { return Cp932ToUtf8(DataLine(n, payload)); }

// A pipe whose ends close with the object.
struct Pipe {
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (fd[0] >= 0) close(fd[0]);
        fd[0] = -1;
    }
    void CloseWrite() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
    // Everything readable within `ms` of quiet.
    std::string Drain(int ms = 200) {
        std::string got;
        char buf[65536];
        pollfd p{fd[0], POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            const ssize_t n = read(fd[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    int fd[2];
};

// The lines of `text` without their stamps.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos + sizeof kStamp - 1, end - pos - std::min(end - pos, sizeof kStamp - 1)));
        pos = end + 1;
    }
    return lines;
}

// Runs `work` on another thread; false when it did not finish within kBound.
template <class Work>
bool FinishesInTime(Work work) {
    auto done = std::async(std::launch::async, work);
    return done.wait_for(kBound) == std::future_status::ready;
}

// The threads that write standard output (by their name), with their niceness.
std::map<pid_t, int> WriterThreads() {
    std::map<pid_t, int> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "log-stdout") continue;
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno == 0) threads[tid] = nice;
    }
    return threads;
}

// A writer thread that is not among `before` nor `other`, with its niceness; {0, 0} when none.
std::pair<pid_t, int> NewWriterThread(const std::map<pid_t, int>& before, pid_t other = 0) {
    for (const auto& [tid, nice] : WriterThreads())
        if (!before.contains(tid) && tid != other) return {tid, nice};
    return {0, 0};
}

class StdoutLogTest : public ::testing::Test {
protected:
    ScopedTimeZone m_tz{"UTC"};
    Pipe m_out, m_err;
};

TEST_F(StdoutLogTest, LinesGoOutStampedAsUtf8InOrder) {
    const std::vector<std::string> lines = {FormatLine(kFmtNetConnect, "127.0.0.1", "40001"), DataLine(1),
                                            FormatLine(kFmtNetError, "127.0.0.1", "40001", kTextSendFailed)};
    {
        StdoutLog log(m_out.fd[1], m_err.fd[1]);
        m_out.CloseWrite();  // the log holds its own
        for (const auto& l : lines) log.Copy(l, kNoon);
        EXPECT_TRUE(log.WaitUntilWritten(kBound));
    }
    EXPECT_EQ(m_out.Drain(), std::string(kStamp) + "接続 T=127.0.0.1      (40001)\n" + kStamp + "送-> T=127.0.0.1      (1    )" +
                                 std::string(100, 'p') + "\n" + kStamp + "*ER* T=127.0.0.1      (40001)送信出来ませんでした。\n");
    m_err.CloseWrite();
    EXPECT_EQ(m_err.Drain(), "");
}

// Nobody reads: lines are dropped, never waited for; the other lines still get
// through; once the reader reads again one line says how many are missing,
// right where they are missing.
TEST_F(StdoutLogTest, AStoppedReaderCostsDroppedLinesNeverAWait) {
    constexpr std::size_t kQueue = 64 * 1024;
    StdoutLog log(m_out.fd[1], m_err.fd[1], kQueue);
    const std::string connect = FormatLine(kFmtNetConnect, "127.0.0.1", "50000");
    int n = 0;
    EXPECT_TRUE(FinishesInTime([&] {
        for (; n < 4000; ++n) log.Copy(DataLine(n, 1000), kNoon);  // 4 MB: pipe and queue many times over
        log.Copy(connect, kNoon);
    }));

    std::string text;
    const std::string note = "*ER* L=               (stdout)";
    // The reader reads again; the note comes with the next line copied.
    const auto giveUp = std::chrono::steady_clock::now() + kBound;
    for (int round = 0; round < 1000 && text.find(note) == std::string::npos && std::chrono::steady_clock::now() < giveUp;
         ++round) {
        text += m_out.Drain(20);
        log.Copy(DataLine(n++, 1000), kNoon);
    }
    ASSERT_TRUE(log.WaitUntilWritten(kBound));
    text += m_out.Drain();
    const auto lines = Lines(text);
    const auto noteAt = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(note); });
    ASSERT_NE(noteAt, lines.end());
    ASSERT_TRUE(noteAt != lines.begin() && noteAt + 1 != lines.end());
    EXPECT_TRUE(noteAt->ends_with("行を省略しました。")) << *noteAt;
    const std::string shownConnect = Cp932ToUtf8(connect);
    EXPECT_NE(std::find(lines.begin(), lines.end(), shownConnect), lines.end()) << "the connect line was dropped";

    // Every data line came out whole and in order; where lines are missing, a
    // note before the next one says how many.
    int prev = -1;
    const std::string* pendingNote = nullptr;
    for (const auto& l : lines) {
        if (l == shownConnect) continue;
        if (l.starts_with(note)) {
            pendingNote = &l;
            continue;
        }
        const int k = std::stoi(l.substr(l.find('(') + 1));
        ASSERT_EQ(l, ShownDataLine(k, 1000));
        if (pendingNote) EXPECT_EQ(pendingNote->substr(note.size()), std::to_string(k - prev - 1) + "行を省略しました。");
        else EXPECT_EQ(k, prev + 1) << "lines missing without a note";
        pendingNote = nullptr;
        prev = k;
    }
}

TEST_F(StdoutLogTest, AReaderThatGoesAwayEndsTheCopyWithOneLineOnStandardError) {
    StdoutLog log(m_out.fd[1], m_err.fd[1]);
    m_out.CloseRead();
    log.Copy(DataLine(1), kNoon);  // SIGPIPE would end this test program here
    ASSERT_TRUE(log.WaitUntilWritten(kBound));
    EXPECT_TRUE(log.Ended());
    log.Copy(DataLine(2), kNoon);
    log.Copy(DataLine(3), kNoon);
    EXPECT_EQ(m_err.Drain(), "quillon: standard output: Broken pipe; log lines are no longer copied there\n");
}

TEST_F(StdoutLogTest, GoingAwayWritesWhatIsQueuedButNeverWaitsForAStuckReader) {
    // A reader that keeps reading gets every line, the ones still queued too.
    Pipe readPipe;
    std::string all;
    std::thread reader([&] { all = readPipe.Drain(10000); });
    {
        StdoutLog log(readPipe.fd[1], m_err.fd[1]);
        readPipe.CloseWrite();  // the reader sees the end once the log has gone
        for (int i = 0; i < 500; ++i) log.Copy(DataLine(i, 1000), kNoon);
    }
    reader.join();
    const auto lines = Lines(all);
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.back(), ShownDataLine(499, 1000));

    // A reader that reads nothing: going away returns all the same.
    Pipe stuck;
    auto log = std::make_unique<StdoutLog>(stuck.fd[1], m_err.fd[1]);
    stuck.CloseWrite();
    for (int i = 0; i < 1000; ++i) log->Copy(DataLine(i, 1000), kNoon);
    const std::string closing = FormatLine(kFmtNetDisconnectNum, "", 4000);
    log->Copy(closing, kNoon);
    EXPECT_TRUE(FinishesInTime([&] { log.reset(); }));

    // Should it read again after all, the relay's last line is there, after a
    // note of the data lines given up.
    const auto rest = Lines(stuck.Drain(10000));
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest.back(), Cp932ToUtf8(closing));
    for (std::size_t i = 0; i + 2 < rest.size(); ++i) ASSERT_EQ(rest[i], ShownDataLine(static_cast<int>(i), 1000));
    EXPECT_EQ(rest[rest.size() - 2],
              "*ER* L=               (stdout)" + std::to_string(1000 - (rest.size() - 2)) + "行を省略しました。");
}

// The writer runs below the relay's priority, but the lines still queued when
// the log goes away (the relay's last ones) are written at the priority of the
// thread that ends it: a busy machine would leave them behind.
TEST_F(StdoutLogTest, TheLastLinesAreWrittenAtThePriorityOfTheThreadThatEndsTheLog) {
    const auto before = WriterThreads();
    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    ASSERT_EQ(errno, 0);
    Pipe slow;
    auto log = std::make_unique<StdoutLog>(slow.fd[1], m_err.fd[1]);
    slow.CloseWrite();
    // Lines that going away never gives up (no data lines), the pipe's room many times over.
    constexpr int kLines = 20000;
    const std::string line = FormatLine(kFmtNetDisconnectNum, "", 4000);
    for (int i = 0; i < kLines; ++i) log->Copy(line, kNoon);
    std::pair<pid_t, int> background{0, 0};
    for (auto giveUp = std::chrono::steady_clock::now() + kBound; !background.first && std::chrono::steady_clock::now() < giveUp;
         std::this_thread::sleep_for(10ms))
        background = NewWriterThread(before);
    ASSERT_NE(background.first, 0) << "no writer thread";
    if (background.second == ours) GTEST_SKIP() << "the writer's priority cannot be lowered here";

    // Ended from a thread of this one's priority while nobody reads: it
    // returns, and a writer of that priority is there for the lines not yet
    // written (nothing has been read, so it cannot have finished).
    EXPECT_TRUE(FinishesInTime([&] { log.reset(); }));
    const auto closing = NewWriterThread(before, background.first);
    ASSERT_NE(closing.first, 0) << "no writer at the caller's priority for the last lines";
    EXPECT_EQ(closing.second, ours);

    // Should the reader read again, every line comes out.
    const std::string got = slow.Drain(static_cast<int>(std::chrono::milliseconds(kBound).count()));
    EXPECT_EQ(Lines(got).size(), static_cast<std::size_t>(kLines));
}

TEST_F(StdoutLogTest, ALineLongerThanTheQueueGoesOutWhole) {
    constexpr std::size_t kQueue = 64 * 1024;
    const std::string line = DataLine(7, 4 * kQueue);  // the pipe's buffer many times over, too
    std::string got;
    // Reads until the log has gone (the end of the pipe), however slow the writer.
    std::thread reader([&] { got = m_out.Drain(static_cast<int>(std::chrono::milliseconds(kBound).count())); });
    {
        StdoutLog log(m_out.fd[1], m_err.fd[1], kQueue);
        m_out.CloseWrite();
        log.Copy(line, kNoon);
        EXPECT_TRUE(log.WaitUntilWritten(kBound));
    }
    reader.join();
    EXPECT_TRUE(got == kStamp + Cp932ToUtf8(line) + "\n") << got.size() << " bytes came out";
}

}  // namespace
