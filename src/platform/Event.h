#pragma once
// A manual-reset event: once set it stays set, releasing every waiter, until
// it is reset.
#include <chrono>
#include <condition_variable>
#include <mutex>

class ManualResetEvent {
public:
    explicit ManualResetEvent(bool signalled = false) : m_set(signalled) {}

    // Sets the event and wakes every waiter.
    void Set() {
        { std::lock_guard lock(m_mutex); m_set = true; }
        m_cv.notify_all();
    }
    // Clears the event; later waits block until the next Set.
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_set = false;
    }
    // Waits until the event is set or `timeout` has passed; true when it is set.
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_set; });
    }
    bool IsSet() {
        std::lock_guard lock(m_mutex);
        return m_set;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set;
};
