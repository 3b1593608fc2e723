#pragma once
// The bytes one connection still has to send. A send never waits for the
// peer: what the kernel does not take at once waits here, bounded, and goes
// out in order as the socket becomes writable. A queue that cannot keep its
// bytes (it would overflow, its socket takes nothing for the stall limit, or
// a write fails) fails for good: it drops what it holds and refuses every
// later block, so what the peer received is always a prefix of the stream.
// A held queue (its peer asked us to stop sending) writes nothing and keeps
// every block up to its bound; the stall clock does not run meanwhile.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;
class TcpSocket;

class SendQueue {
public:
    // Told the error of a failure that came while no Send was under way: the
    // socket took nothing for the stall limit (ETIMEDOUT), or a write of
    // queued bytes failed (its errno). Called once; the queue has failed then.
    using FailureHandler = std::function<void(int err)>;

    // A queue for `socket` that holds at most `capacity` bytes and fails when
    // its socket takes none of them for `stallLimit`. It writes on the thread
    // that makes it; `socket` must outlive it or be closed only after Reset.
    SendQueue(TcpSocket& socket, std::size_t capacity, std::chrono::milliseconds stallLimit, FailureHandler onFailure);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Sends `len` bytes after those already waiting: the kernel takes what it
    // can now, the rest waits here. Returns len; -1 with errno when the block
    // cannot be taken whole: ENOBUFS when it would overflow the queue, the
    // write's error when the socket failed, or the earlier error once failed.
    int Send(const void* data, int len);

    // Bytes waiting to be written.
    std::size_t Pending() const { return m_pending; }
    // The error the queue failed with, or 0 while it works.
    int Error() const { return m_error; }

    // Drops every waiting byte, stops watching the socket and forgets a
    // failure. Call it before the socket is closed.
    void Reset();

    // Replaces the stall limit (tests use a short one).
    void SetStallLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds StallLimit() const { return m_stallLimit; }

    // Holds every byte back from now on (`hold`), or lets the held ones go,
    // in order, as the socket takes them. Reset lets them go too.
    void Hold(bool hold);
    // Whether the queue holds its bytes back.
    bool Held() const { return m_held; }

    // Called each time the waiting bytes have all been written out.
    void SetDrainedHandler(std::function<void()> onDrained) { m_onDrained = std::move(onDrained); }

private:
    // Writes waiting bytes, front first, until the kernel takes no more; false
    // with errno when a write fails.
    bool Drain();
    // The socket became writable, or the stall limit ran out.
    void OnWritable();
    void OnStalled();
    // Puts `size` bytes behind those waiting.
    void Enqueue(const char* bytes, std::size_t size);
    // Fails for good with `err`: drops the bytes and stops watching.
    void Fail(int err);
    // Fails for good with `err` and gives Send's -1 with errno set to it.
    int FailSend(int err);
    // Starts watching the socket for room and the clock for a stall.
    void StartWaiting();
    // Stops both once nothing waits.
    void StopWaiting();

    TcpSocket& m_socket;
    const std::size_t m_capacity;
    std::chrono::milliseconds m_stallLimit;
    FailureHandler m_onFailure;
    std::function<void()> m_onDrained;
    std::deque<std::string> m_blocks;  // waiting bytes, oldest first
    std::size_t m_frontSent = 0;       // bytes of the oldest block already written
    std::size_t m_pending = 0;         // bytes waiting in all blocks
    int m_error = 0;
    bool m_held = false;               // nothing is written: the peer asked us to wait
    std::unique_ptr<QSocketNotifier> m_writable;  // the socket has room; enabled only while bytes wait
    std::unique_ptr<QTimer> m_stall;              // runs while bytes wait; restarted when some go
};
