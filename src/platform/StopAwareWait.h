#pragma once
// A wait that blocks the calling thread, as a thread without a window waits
// for a client connect, and gives up at once when a stop is asked for: a
// service stopped during a connect to a server that does not answer must not
// sit out the connect's bound (its manager kills it after a few seconds,
// before the settings are saved).
#include "platform/CompletionWait.h"

class StopAwareWait final : public CompletionWait {
public:
    // A wait that also ends, unwoken, once `stopFd` is readable (a byte waits
    // in the pipe that stop signals write to; it is left there for its reader).
    explicit StopAwareWait(int stopFd);
    ~StopAwareWait() override;
    StopAwareWait(const StopAwareWait&) = delete;
    StopAwareWait& operator=(const StopAwareWait&) = delete;

    // True once Wake was called; false when `deadline` passed or a stop came first.
    bool Wait(Clock::time_point deadline) override;
    void Wake() override;
    // Whether the last Wait ended because a stop was asked for.
    bool Stopped() const { return m_stopped; }

private:
    int m_stopFd;
    int m_wakeFd;
    bool m_stopped = false;
};
