#pragma once
// The window of the serial channel's tests. It takes each hand-off of the
// reader as the relay's handler does, on the posting thread, records it with
// the time it came, and answers it at once; told to be busy, it leaves the
// hand-offs posted meanwhile untaken and unanswered (the reader waits) until
// it is free again. It also records the connections whose reads it is told
// to go on with (WM_SOCK_RECEIVE).
#include "platform/MessageWindow.h"
#include "platform/Messages.h"
#include "serial/CommPort.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class RecordingWindow : public MessageWindow {
public:
    using Clock = std::chrono::steady_clock;

    // One hand-off as the window took it.
    struct Handoff {
        Clock::time_point at;
        CommBatch batch;
    };

    void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t) override {
        if (msg == WM_COMM_DATA) {
            auto* port = reinterpret_cast<CommPort*>(wParam);
            bool busy = false;
            {
                std::lock_guard lock(m_mutex);
                busy = m_busy;
                if (busy) m_waiting.push_back(port);
            }
            if (!busy) Handle(port);
        } else if (msg == WM_SOCK_RECEIVE) {
            std::lock_guard lock(m_mutex);
            m_receives.push_back(wParam);
        }
        m_changed.notify_all();
    }

    // While busy, hand-offs wait; once free again, those that waited are
    // handled in their order.
    void SetBusy(bool busy) {
        std::vector<CommPort*> due;
        {
            std::lock_guard lock(m_mutex);
            m_busy = busy;
            if (!busy) due.swap(m_waiting);
        }
        for (CommPort* port : due) Handle(port);
        m_changed.notify_all();
    }

    // Hand-offs posted while busy and not yet handled.
    std::size_t Waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting.size();
    }

    std::vector<Handoff> Handoffs() {
        std::lock_guard lock(m_mutex);
        return m_handoffs;
    }

    // The hand-offs that carried bytes.
    std::vector<Handoff> DataHandoffs() {
        std::vector<Handoff> data;
        for (Handoff& h : Handoffs())
            if (!h.batch.data.empty()) data.push_back(std::move(h));
        return data;
    }

    // Every byte handed over so far, in order.
    std::string Data() {
        std::lock_guard lock(m_mutex);
        std::string bytes;
        for (const Handoff& h : m_handoffs) bytes.append(h.batch.data.begin(), h.batch.data.end());
        return bytes;
    }

    std::vector<std::uintptr_t> Receives() {
        std::lock_guard lock(m_mutex);
        return m_receives;
    }

    // Waits until `done` holds, checked after every message and at least every
    // 10 ms, or `limit` has passed; whether it holds.
    template <class Pred>
    bool WaitFor(Pred done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

private:
    // Takes the oldest hand-off of `port`, records it and answers it.
    void Handle(CommPort* port) {
        CommBatch batch = CommTakeHandoff(port);
        const std::uint64_t seq = batch.nSeq;
        {
            std::lock_guard lock(m_mutex);
            m_handoffs.push_back({Clock::now(), std::move(batch)});
        }
        CommAcknowledge(port, seq);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Handoff> m_handoffs;
    std::vector<std::uintptr_t> m_receives;
    bool m_busy = false;
    std::vector<CommPort*> m_waiting;  // hand-offs posted while busy, oldest first
};
