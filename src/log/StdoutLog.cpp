#include "log/StdoutLog.h"

#include "log/DailyLog.h"
#include "log/FormatLine.h"
#include "log/RenderBytes.h"
#include "log/Texts.h"
#include "platform/AppendFile.h"
#include "platform/BackgroundThread.h"
#include "platform/Codepage.h"
#include "platform/SystemError.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

// Once woken, the writer gathers lines this long (or up to kBatchBytes) and
// writes them together: a few writes a second instead of one a line.
constexpr std::chrono::milliseconds kGatherPause{20};
constexpr std::size_t kBatchBytes = 64 * 1024;
// The writer's name, as top and /proc show it.
constexpr char kWriterThreadName[] = "log-stdout";
// Lines drop until the queue is down to this share of its bound.
constexpr std::size_t kResumeDivisor = 4;

// One line waiting to be written.
struct Queued {
    std::time_t when;
    LogLine line;  // CP932, its data not rendered yet
};

// Converts lines to UTF-8, keeping the UTF-8 text of the last block's data:
// the many lines of one block (one per connection) render and convert it once.
class Utf8Lines {
public:
    // Appends the whole line as UTF-8.
    void Append(const LogLine& line, std::string& out) {
        const std::string& head = line.Head();
        // A head that ends in a byte below 0x40 ends a character there (every
        // data line's head ends in ')'), so head and data convert apart.
        if (!line.Data() || head.empty() || static_cast<unsigned char>(head.back()) >= 0x40) {
            AppendCp932ToUtf8(m_renderer.Whole(line), out);
            return;
        }
        AppendCp932ToUtf8(head, out);
        if (line.Data() != m_block) Render(line.Data());
        out.append(m_utf8.get(), m_length);
    }

private:
    // Renders `data`'s bytes as UTF-8 into m_utf8, grown as needed, never cleared.
    void Render(const std::shared_ptr<const LogData>& data) {
        m_block = data;
        const std::size_t need = RenderedSize(data->bytes.size());
        if (need > m_room) {
            m_utf8 = std::make_unique_for_overwrite<char[]>(need);
            m_room = need;
        }
        m_length = static_cast<std::size_t>(
            RenderBytesUtf8To(m_utf8.get(), data->bytes.data(), data->bytes.size(), data->hex) - m_utf8.get());
    }

    LineRenderer m_renderer;
    std::shared_ptr<const LogData> m_block;  // whose text m_utf8 holds
    std::unique_ptr<char[]> m_utf8;
    std::size_t m_room = 0;
    std::size_t m_length = 0;
};

// What the writer is doing, so that the caller wakes it only when it sleeps.
enum class WriterState { Writing, Sleeping, Woken, Gathering };

// Which writer runs the loop: the background writer while the log runs, or
// the closing writer, which takes over at the caller's priority when the log
// goes away, so that the last lines are not left behind a busy machine.
enum class WriterRole { Background, Closing };

}  // namespace

struct StdoutLog::Shared {
    int fd = -1;
    int errFd = -1;
    std::size_t maxBytes = 0;

    std::mutex mutex;
    std::condition_variable wake;     // for the background writer: lines came, or stop
    std::condition_variable settled;  // for waiters: all written, ended or finished
    std::deque<Queued> queue;
    std::size_t queuedBytes = 0;
    WriterState state = WriterState::Writing;
    bool dropping = false;         // lines are dropped until the queue has room again
    unsigned long long dropped = 0;
    bool stop = false;             // going away: write what is queued, then end
    // ... and the closing writer does it, once the background writer has left
    // (which it does between two lines; read without the lock).
    std::atomic<bool> handOver{false};
    bool backgroundLeft = false;   // the background writer has left its loop
    bool ended = false;            // a write failed: nothing more is copied
    bool finished = false;         // the copy is done: the descriptors are closed
    std::uint64_t progress = 0;    // pieces written so far
};

namespace {

using Shared = StdoutLog::Shared;

// The line that tells the reader how many lines it missed.
std::string DroppedNote(unsigned long long dropped) {
    const std::string count = FormatLine(kFmtStdoutDropped, dropped);
    return FormatLine(kFmtLogError, "", kTextStdoutName, count.c_str());
}

// Adds a line to the queue and wakes the writer when it sleeps.
void Push(Shared& s, LogLine line, std::time_t when) {
    s.queuedBytes += line.HeldBytes();
    s.queue.push_back(Queued{when, std::move(line)});
    if (s.state == WriterState::Sleeping || (s.state == WriterState::Gathering && s.queuedBytes >= kBatchBytes)) {
        s.state = WriterState::Woken;
        s.wake.notify_one();
    }
}

// Writes one piece and counts it for those who wait for the writer to get on.
int WritePiece(Shared& s, const std::string& out) {
    const int err = WriteFully(s.fd, out.data(), out.size());
    std::lock_guard lock(s.mutex);
    ++s.progress;
    s.settled.notify_all();
    return err;
}

// Converts the lines, stamped and each ended by a line feed, and writes them
// in pieces of about kBatchBytes; *written counts the lines that went out.
// The background writer stops between two lines once it is to hand over, so
// that the closing writer soon takes the rest (the lines converted but not yet
// written included). Returns 0 or the errno value of a failed write.
int WriteLines(Shared& s, WriterRole role, const std::deque<Queued>& lines, Utf8Lines& utf8, std::string& out,
               std::size_t* written) {
    std::time_t stampFor = -1;
    char stamp[kStampLength];
    out.clear();
    *written = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (role == WriterRole::Background && s.handOver.load(std::memory_order_relaxed)) return 0;
        const Queued& q = lines[i];
        if (q.when != stampFor) {
            std::tm local{};
            localtime_r(&q.when, &local);
            PutDailyLogStamp(stamp, local);
            stampFor = q.when;
        }
        out.append(stamp, kStampLength);
        utf8.Append(q.line, out);
        out += '\n';
        if (out.size() < kBatchBytes) continue;
        if (const int err = WritePiece(s, out); err != 0) return err;
        out.clear();
        *written = i + 1;
    }
    const int err = out.empty() ? 0 : WritePiece(s, out);
    if (err == 0) *written = lines.size();
    return err;
}

// Tells on standard error that the copy ended, and why.
void ReportEnd(int errFd, int err) {
    const std::string text = "quillon: standard output: " + Cp932ToUtf8(SystemErrorText(err)) +
                             "; log lines are no longer copied there\n";
    WriteFully(errFd, text.data(), text.size());
}

// Sleeps until lines come, then gathers more for a moment. Called and
// returns with the lock held.
void AwaitLines(Shared& s, std::unique_lock<std::mutex>& lock) {
    s.state = WriterState::Sleeping;
    s.settled.notify_all();
    s.wake.wait(lock, [&] { return !s.queue.empty() || s.stop; });
    if (!s.stop && s.queuedBytes < kBatchBytes) {
        s.state = WriterState::Gathering;
        s.wake.wait_for(lock, kGatherPause, [&] { return s.stop || s.queuedBytes >= kBatchBytes; });
    }
    s.state = WriterState::Writing;
}

// Writes the queue batch by batch until going away has emptied it or a
// write fails (true: the copy is done), or until the background writer is
// to hand over (false). Called and returns with the lock held.
bool WriteQueue(Shared& s, std::unique_lock<std::mutex>& lock, WriterRole role) {
    std::deque<Queued> batch;
    Utf8Lines utf8;
    std::string out;
    for (;;) {
        if (role == WriterRole::Background && s.handOver) return false;
        if (s.queue.empty()) {
            if (s.stop) return true;
            AwaitLines(s, lock);
            continue;
        }
        // A piece at a time, so that little is beyond recall when going away.
        for (std::size_t taken = 0; !s.queue.empty() && taken < kBatchBytes; s.queue.pop_front()) {
            taken += s.queue.front().line.HeldBytes();
            s.queuedBytes -= s.queue.front().line.HeldBytes();
            batch.push_back(std::move(s.queue.front()));
        }
        lock.unlock();
        std::size_t written = 0;
        const int err = WriteLines(s, role, batch, utf8, out, &written);
        if (err != 0) ReportEnd(s.errFd, err);
        lock.lock();
        if (err != 0) {
            s.ended = true;
            s.queue.clear();
            s.queuedBytes = 0;
            return true;
        }
        // Handing over: the lines not written go back, in their order, before
        // any note that going away put at the front.
        for (std::size_t i = batch.size(); i > written; --i) {
            s.queuedBytes += batch[i - 1].line.HeldBytes();
            s.queue.push_front(std::move(batch[i - 1]));
        }
        batch.clear();
    }
}

// A writer thread. The background writer runs at a lower priority than the
// relay's threads until it ends the copy or hands over; the closing writer
// waits for it to leave (the lines stay in order) and writes the rest at the
// priority of the thread that started it.
void WriterLoop(std::shared_ptr<Shared> shared, WriterRole role) {
    // Rendering and writing the copy wait while the relay's bytes need the cores.
    if (role == WriterRole::Background) BecomeBackgroundThread(kWriterThreadName);
    else NameThread(kWriterThreadName);
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    if (role == WriterRole::Closing) {
        s.settled.wait(lock, [&] { return s.backgroundLeft; });
        if (s.finished) return;
    }
    if (WriteQueue(s, lock, role)) {
        close(s.fd);
        close(s.errFd);
        s.finished = true;
    }
    if (role == WriterRole::Background) s.backgroundLeft = true;
    s.settled.notify_all();
}

}  // namespace

StdoutLog::StdoutLog(int fd, int errFd, std::size_t queueBytes) : m_shared(std::make_shared<Shared>()) {
    IgnoreBrokenPipeSignal();
    Shared& s = *m_shared;
    s.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    s.errFd = fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    s.maxBytes = queueBytes;
    if (s.fd < 0) {
        // No standard output to copy to (it was closed at start).
        s.ended = s.finished = true;
        if (s.errFd >= 0) close(s.errFd);
        return;
    }
    try {
        m_writer = std::thread(WriterLoop, m_shared, WriterRole::Background);
    } catch (const std::system_error& e) {
        ReportEnd(s.errFd, e.code().value());
        close(s.fd);
        close(s.errFd);
        s.ended = s.finished = true;
    }
}

StdoutLog::~StdoutLog() {
    Shared& s = *m_shared;
    // The last lines are written at this thread's priority, not the
    // background writer's: a busy machine would leave them behind.
    std::thread closing = StartClosingWriter();
    std::unique_lock lock(s.mutex);
    s.stop = true;
    s.handOver = closing.joinable();
    s.wake.notify_one();
    if (!s.settled.wait_for(lock, kFlushStall, [&] { return s.finished; })) {
        // Behind: the data lines still queued are given up, so that the last
        // lines (the relay closing) come out, after a note of what is missing.
        const auto before = s.queue.size();
        std::erase_if(s.queue, [&](const Queued& q) {
            if (!IsDataLine(q.line.Head())) return false;
            s.queuedBytes -= q.line.HeldBytes();
            return true;
        });
        s.dropped += before - s.queue.size();
        if (s.dropped != 0) s.queue.push_front(Queued{std::time(nullptr), LogLine(DroppedNote(s.dropped))});
        s.dropping = false;
        s.dropped = 0;
        // Then waits while the writer gets on, not for a reader that stopped.
        const auto giveUp = std::chrono::steady_clock::now() + kFlushWait;
        for (;;) {
            const std::uint64_t progress = s.progress;
            const bool moved = s.settled.wait_for(lock, kFlushStall, [&] { return s.finished || s.progress != progress; });
            if (s.finished || !moved || std::chrono::steady_clock::now() >= giveUp) break;
        }
    }
    const bool finished = s.finished;
    const bool backgroundLeft = s.backgroundLeft;
    lock.unlock();
    // A reader that stopped reading keeps a writer in write(): it is left to
    // end with the process, holding its own share of the queue.
    if (m_writer.joinable()) {
        if (finished || backgroundLeft) m_writer.join();
        else m_writer.detach();
    }
    if (closing.joinable()) {
        if (finished) closing.join();
        else closing.detach();
    }
}

std::thread StdoutLog::StartClosingWriter() {
    if (!m_writer.joinable()) return {};
    try {
        return std::thread(WriterLoop, m_shared, WriterRole::Closing);
    } catch (const std::system_error&) {
        // No thread to spare: the background writer goes on by itself.
        return {};
    }
}

void StdoutLog::Copy(std::string_view line, std::time_t now) { Copy(LogLine(std::string(line)), now); }

void StdoutLog::Copy(LogLine line, std::time_t now) {
    Shared& s = *m_shared;
    std::lock_guard lock(s.mutex);
    if (s.ended || s.finished) return;
    if (s.dropping && s.queuedBytes <= s.maxBytes / kResumeDivisor) {
        // Caught up: one line tells how many lines the reader missed.
        Push(s, LogLine(DroppedNote(s.dropped)), now);
        s.dropping = false;
        s.dropped = 0;
    }
    // One line always fits into an empty queue, however long it is.
    const bool data = IsDataLine(line.Head());
    const std::size_t room = data ? s.maxBytes : 2 * s.maxBytes;
    if ((s.dropping && data) || (!s.queue.empty() && s.queuedBytes + line.HeldBytes() > room)) {
        s.dropping = true;
        ++s.dropped;
        return;
    }
    Push(s, std::move(line), now);
}

bool StdoutLog::WaitUntilWritten(std::chrono::milliseconds limit) {
    Shared& s = *m_shared;
    std::unique_lock lock(s.mutex);
    return s.settled.wait_for(lock, limit, [&] {
        return s.ended || s.finished || (s.queue.empty() && s.state == WriterState::Sleeping);
    });
}

bool StdoutLog::Ended() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->ended;
}
