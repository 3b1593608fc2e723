#pragma once
// How a thread spends the time until work that another thread carries out
// has ended: a plain thread blocks, the window's thread keeps its window alive.
#include <chrono>
#include <condition_variable>
#include <mutex>

class CompletionWait {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~CompletionWait() = default;

    // Returns true once Wake has been called (before this call or during it),
    // false when `deadline` has passed first.
    virtual bool Wait(Clock::time_point deadline) = 0;

    // Ends the wait under way, or the next one at once. Safe from any thread.
    virtual void Wake() = 0;
};

// A wait that blocks the calling thread.
class BlockingWait final : public CompletionWait {
public:
    bool Wait(Clock::time_point deadline) override {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_until(lock, deadline, [this] { return m_woken; });
    }
    void Wake() override {
        {
            std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_woken = false;
};
