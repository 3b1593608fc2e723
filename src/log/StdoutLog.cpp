#include "log/StdoutLog.h"

#include "log/DailyLog.h"
#include "log/FormatLine.h"
#include "log/RenderBytes.h"
#include "log/Texts.h"
#include "platform/AppendFile.h"
#include "platform/BackgroundThread.h"
#include "platform/Codepage.h"
#include "platform/StandardError.h"
#include "platform/SystemError.h"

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
    bool handOver = false;         // ... and the closing writer does it, as soon as no piece is being written
    // The background writer's lines of the moment, taken from the queue and
    // converted without the lock; the closing writer may take over those from
    // inFlightWritten on at any moment but while a piece of them is being written.
    std::deque<Queued> inFlight;
    std::size_t inFlightWritten = 0;
    bool backgroundWriting = false;  // the background writer is in write() with a piece of them
    bool backgroundLeft = false;     // the background writer has left its loop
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

// Converts lines of `lines` from `from` on to `out`, each stamped, as UTF-8
// and ended by a line feed, until `out` holds about kBatchBytes or the lines
// end. Returns the index after the last line converted.
std::size_t ConvertLines(const std::deque<Queued>& lines, std::size_t from, Utf8Lines& utf8, std::string& out) {
    std::time_t stampFor = -1;
    char stamp[kStampLength];
    out.clear();
    std::size_t i = from;
    for (; i < lines.size() && out.size() < kBatchBytes; ++i) {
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
    }
    return i;
}

// Moves about kBatchBytes of lines (one at least) from the front of the queue
// to `piece`: a piece at a time, so that little is beyond recall when going away.
void TakePiece(Shared& s, std::deque<Queued>& piece) {
    for (std::size_t taken = 0; !s.queue.empty() && taken < kBatchBytes; s.queue.pop_front()) {
        taken += s.queue.front().line.HeldBytes();
        s.queuedBytes -= s.queue.front().line.HeldBytes();
        piece.push_back(std::move(s.queue.front()));
    }
}

// Tells on standard error that the copy ended, and why; a standard error
// that nobody reads does not hold the writer for long.
void ReportEnd(int errFd, int err) {
    LineOutput(errFd).WriteLine("quillon: standard output: " + Cp932ToUtf8(SystemErrorText(err)) +
                                "; log lines are no longer copied there");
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

// Ends the copy after a failed write: nothing more is queued or copied.
void EndCopy(Shared& s) {
    s.ended = true;
    s.queue.clear();
    s.queuedBytes = 0;
}

// Closes the descriptors once the copy is done.
void Finish(Shared& s) {
    close(s.fd);
    close(s.errFd);
    s.finished = true;
}

// The background writer's loop: takes lines from the queue, converts them
// without the lock and writes them piece by piece, until the copy is done
// (true: queue empty when going away, or a write failed) or the closing writer
// is to take over (false). A writer of low priority may wait long for a core:
// before each piece it makes sure that the closing writer is not to take over,
// which therefore needs to wait for it only while it is in write(). Called and
// returns with the lock held.
bool WriteInBackground(Shared& s, std::unique_lock<std::mutex>& lock) {
    Utf8Lines utf8;
    std::string out;
    for (;;) {
        if (s.handOver) return false;
        if (s.queue.empty()) {
            if (s.stop) return true;
            AwaitLines(s, lock);
            continue;
        }
        TakePiece(s, s.inFlight);
        s.inFlightWritten = 0;
        for (std::size_t converted = 0; converted < s.inFlight.size();) {
            lock.unlock();
            const std::size_t end = ConvertLines(s.inFlight, converted, utf8, out);
            lock.lock();
            if (s.handOver) return false;
            s.backgroundWriting = true;
            lock.unlock();
            const int err = WritePiece(s, out);
            if (err != 0) ReportEnd(s.errFd, err);
            lock.lock();
            s.backgroundWriting = false;
            s.inFlightWritten = converted = end;
            s.settled.notify_all();
            if (err != 0) {
                EndCopy(s);
                return true;
            }
        }
        s.inFlight.clear();
        s.inFlightWritten = 0;
    }
}

// The closing writer's part: takes over from the background writer (its
// lines not yet written first) and writes the queue until it is empty or a
// write fails. Called and returns with the lock held.
void WriteRest(Shared& s, std::unique_lock<std::mutex>& lock) {
    for (std::size_t i = s.inFlight.size(); i > s.inFlightWritten; --i) {
        // Copied, not moved: the background writer may still be reading them.
        s.queuedBytes += s.inFlight[i - 1].line.HeldBytes();
        s.queue.push_front(s.inFlight[i - 1]);
    }
    Utf8Lines utf8;
    std::string out;
    std::deque<Queued> piece;
    while (!s.queue.empty()) {
        TakePiece(s, piece);
        lock.unlock();
        int err = 0;
        for (std::size_t done = 0; done < piece.size() && err == 0;) {
            done = ConvertLines(piece, done, utf8, out);
            err = WritePiece(s, out);
        }
        piece.clear();
        if (err != 0) ReportEnd(s.errFd, err);
        lock.lock();
        if (err != 0) {
            EndCopy(s);
            return;
        }
    }
}

// A writer thread. The background writer runs at a lower priority than the
// relay's threads until the copy is done or the log goes away; the closing
// writer then takes over at the priority of the thread that started it (as
// soon as no piece is being written: the lines stay in order).
void WriterLoop(std::shared_ptr<Shared> shared, WriterRole role) {
    // Rendering and writing the copy wait while the relay's bytes need the cores.
    if (role == WriterRole::Background) BecomeBackgroundThread(kWriterThreadName);
    else NameThread(kWriterThreadName);
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    if (role == WriterRole::Background) {
        const bool done = WriteInBackground(s, lock);
        s.backgroundLeft = true;
        if (done) Finish(s);
    } else {
        s.settled.wait(lock, [&] { return s.handOver && (s.backgroundLeft || !s.backgroundWriting); });
        if (!s.finished) {
            WriteRest(s, lock);
            Finish(s);
        }
    }
    s.settled.notify_all();
}

}  // namespace

StdoutLog::StdoutLog(int fd, int errFd, std::size_t queueBytes) : m_shared(std::make_shared<Shared>()) {
    IgnoreBrokenPipeSignal();
    Shared& s = *m_shared;
    s.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    s.errFd = fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    s.maxBytes = queueBytes;
    // The code page's conversion table is built by its first use: here, at
    // the caller's priority, so that the closing writer never waits for the
    // background writer to build it.
    Cp932ToUtf8({});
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
    s.settled.notify_all();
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
