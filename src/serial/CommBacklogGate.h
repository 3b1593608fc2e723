#pragma once
// Push-back from the serial port to the network: while more output waits for
// the port than its output queue and one block, or while the port is gone and
// being reopened, the network side reads no more. A connection whose read is
// held keeps its bytes in the kernel, so TCP flow control slows its sender,
// and nothing is dropped or piled up in memory. Once the port has drained, is
// open again or the channel is closed, every held connection gets a fresh
// WM_SOCK_RECEIVE, in the order it was held, so that no client is starved.
#include "platform/MessageWindow.h"
#include "serial/CommPort.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class CommBacklogGate {
public:
    // Most output bytes that may wait for the port while the network is read.
    static constexpr std::size_t kBound = kCommQueue + kCommBlock;
    // A read allowed under the bound adds at most one block, and writes that
    // only queue (CommWriteBytes) are refused only past the port's own backlog
    // cap: under the gate they never are.
    static_assert(kBound + kCommBlock <= kSerialMaxBacklog);

    // A gate whose fresh WM_SOCK_RECEIVE messages go to `wnd`. The ports it
    // watches must be closed before the gate and the window go away.
    explicit CommBacklogGate(MessageWindow* wnd, std::size_t bound = kBound);
    CommBacklogGate(const CommBacklogGate&) = delete;
    CommBacklogGate& operator=(const CommBacklogGate&) = delete;

    // Window thread, on a WM_SOCK_RECEIVE of connection `id`: whether it may
    // read now and write to `port`. The connection is held (once, however
    // often it asks) while more than the bound waits for the port, and while
    // the channel reopens its port (bRun set, bOpen clear, or a handle that
    // failed and is about to be given up); the window gets its
    // WM_SOCK_RECEIVE again once the port has drained or failed, is open
    // again, or the channel is closed (CommClose). A closed channel never
    // holds anything back. Nothing else needs calling: the port and the
    // channel tell the gate themselves.
    bool MayRead(CommPort* port, std::uintptr_t id);

    // Lets every held connection go now (each gets its WM_SOCK_RECEIVE again),
    // whatever the port's state; the next MayRead looks at the port afresh.
    void ReleaseHeld() { Release(*m_state); }

    // The connections held now, oldest first.
    std::deque<std::uintptr_t> Held() const;

private:
    struct State {
        mutable std::mutex mutex;
        MessageWindow* wnd = nullptr;
        std::deque<std::uintptr_t> held;  // waiting for the port, oldest first
        bool watching = false;            // a drain or reopen watch is armed on the port
    };

    // Arms the watch that tells when `port` may take the reads again, when
    // they must be held now; whether it did. The caller holds the state's lock.
    bool Watch(CommPort* port);

    // The port has drained (or closed, or failed), or is open again: every
    // held read goes on, and asks again.
    static void Release(State& state);

    std::size_t m_bound;
    std::shared_ptr<State> m_state;  // shared with the watch, which may run on the port's thread
};
