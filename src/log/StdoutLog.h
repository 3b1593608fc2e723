#pragma once
// The copy of the log on standard output: every line with its time stamp, as
// UTF-8 ending in a line feed. A thread of its own converts and writes the
// lines, so that the caller only queues them and a reader that is slow,
// stopped or gone never holds up the relay:
//  - data lines wait as their head and a share of their block's bytes, and
//    are rendered by the writer (the lines of one block once), which runs
//    after the relay's own threads whenever the cores are busy;
//  - the queue is bounded; while it is full, data lines are dropped and
//    counted, and once the reader has caught up one line says how many were
//    dropped. The other lines (connect, disconnect, errors) have twice the room,
//    so that they still get through while data lines are dropped;
//  - a write that fails (the reader closed the pipe) ends the copy, with one
//    line on standard error; nothing else of the relay notices;
//  - going away waits a moment for the lines still queued, which are written
//    from then on by a thread of the priority of the one that destroys the
//    log (the relay's own), so that a busy machine does not leave them behind;
//    when the reader is behind, the data lines still queued are given up (and
//    counted) so that the relay's last lines come out, and it waits for those
//    only while the reader takes them, never for a reader that has stopped,
//    nor for long.
// The descriptor is shared with other processes (a terminal, a pipe, the
// journal's socket) and is written as it is, without O_NONBLOCK.
#include "log/LogLine.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>

class StdoutLog {
public:
    // Bytes of data lines queued at most (heads and the bytes of their
    // blocks, not yet rendered); beyond it they are dropped.
    static constexpr std::size_t kDefaultQueueBytes = std::size_t{1} << 20;
    // Going away waits kFlushStall for the queued lines; then, without the
    // data lines, while the writer gets on at least once in kFlushStall, and
    // kFlushWait at most.
    static constexpr std::chrono::milliseconds kFlushStall{500};
    static constexpr std::chrono::milliseconds kFlushWait{5000};

    // Starts copying to `fd` and reports the end of the copy on `errFd`; both
    // are duplicated, so the caller's descriptors stay the caller's. SIGPIPE is
    // ignored from now on, for the whole process.
    explicit StdoutLog(int fd = 1, int errFd = 2, std::size_t queueBytes = kDefaultQueueBytes);
    // Waits for the queued lines as said above, then leaves the writer to
    // finish (or stay stuck) by itself. The lines still queued are written at
    // the priority of the calling thread.
    ~StdoutLog();
    StdoutLog(const StdoutLog&) = delete;
    StdoutLog& operator=(const StdoutLog&) = delete;

    // Queues one log line (CP932 bytes) stamped with the local time `now`;
    // never waits for the reader.
    void Copy(std::string_view line, std::time_t now);
    void Copy(LogLine line, std::time_t now);

    // Waits at most `limit` until every queued line has been written or the
    // copy has ended; true when so.
    bool WaitUntilWritten(std::chrono::milliseconds limit);
    // True once a failed write ended the copy.
    bool Ended() const;

    struct Shared;

private:
    // Starts the writer that takes over from the background writer when the
    // log goes away; none when there is nothing to take over or no thread.
    std::thread StartClosingWriter();

    std::shared_ptr<Shared> m_shared;
    std::thread m_writer;  // the background writer
};
