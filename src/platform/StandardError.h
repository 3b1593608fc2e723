#pragma once
// Lines for standard error (or another descriptor that someone else reads)
// that never hold the program up. Standard error is shared: a terminal, a
// pipe to a service manager, the journal's socket. A reader that stops
// reading fills a pipe within 64 KiB, and a plain write would then wait for
// ever. Here a line waits only while the reader takes bytes, and never long:
//  - pipes, FIFOs and terminals are written through a description of their
//    own opened without blocking (the shared one stays as it is, so that the
//    shell and standard output see no change); sockets are sent to without
//    waiting; files are written as they are;
//  - when the reader takes nothing for kStallWait, or a line is not out
//    within kLineWait, the line is dropped (or, when part of it went out,
//    the rest waits in front of the next line) and from then on lines are
//    written only when they go at once, until one goes out whole again;
//  - the first line that goes out after lines were dropped says how many.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

class LineOutput {
public:
    // How long a line waits for a reader that takes nothing.
    static constexpr std::chrono::milliseconds kStallWait{200};
    // How long a line waits at most, however the reader gets on.
    static constexpr std::chrono::milliseconds kLineWait{1000};

    // Writes to `fd`, which stays the caller's and must stay open while this
    // output is used.
    explicit LineOutput(int fd);
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Writes `line` and a line feed, waiting at most as said above; true when
    // the line went out whole. Safe to call from any thread.
    bool WriteLine(std::string_view line);

private:
    // Writes what goes of `text` until the bounds are reached; the bytes written.
    std::size_t Put(std::string_view text, std::chrono::steady_clock::time_point deadline);
    // Waits until the descriptor takes bytes again, kStallWait at most and
    // never past `deadline`; false when it did not.
    bool AwaitRoom(std::chrono::steady_clock::time_point deadline) const;

    std::mutex m_mutex;
    int m_fd = -1;            // what is written to, or -1 when there is nothing to write to
    bool m_ownFd = false;     // m_fd is a description of this output's own, closed with it
    bool m_socket = false;    // m_fd is a socket: sent to without waiting
    bool m_mayBlock = false;  // m_fd blocks (no description of its own could be had): pieces
                              // small enough to go whole are written only once it has room
    bool m_stalled = false;   // the reader took nothing of a line: lines are written only when they go at once
    std::string m_rest;       // the end of a line that went out in part, sent before the next one
    unsigned long long m_lost = 0;  // lines dropped since the last line that went out
};

// Writes `line` and a line feed on the process's standard error through one
// LineOutput for the whole process; true when it went out whole.
bool SayOnStandardError(std::string_view line);
