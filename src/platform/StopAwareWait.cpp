/*
 * Blocks the thread in poll on two descriptors, the eventfd that Wake writes to and the caller's
 * stop descriptor, until one turns readable or the deadline passes.
 */
#include "platform/StopAwareWait.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

StopAwareWait::StopAwareWait(int stopFd)
    : m_stopFd(stopFd), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopAwareWait::~StopAwareWait() {
    if (m_wakeFd >= 0) close(m_wakeFd);
}

bool StopAwareWait::Wait(Clock::time_point deadline) {
    m_stopped = false;
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        const int r = poll(fds, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        // Looked at before the stop, so a wake wins when both came; the eventfd is never read, so
        // later waits see it too.
        if (fds[0].revents & POLLIN) return true;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            m_stopped = true;
            return false;
        }
        if (r <= 0) return false;  // the deadline passed (or poll failed: give up)
    }
}

void StopAwareWait::Wake() {
    const std::uint64_t one = 1;
    while (write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}
