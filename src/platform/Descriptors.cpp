#include "platform/Descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// What the reserve descriptor is open on: always there, never blocks.
constexpr char kReservePath[] = "/dev/null";

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
    DescriptorLimit result;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    result.before = result.now = limit.rlim_cur;
    result.hard = limit.rlim_max;
    if (limit.rlim_cur >= limit.rlim_max) return result;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    result.now = limit.rlim_cur;
    return result;
}

DescriptorReserve::DescriptorReserve() { Take(); }

DescriptorReserve::~DescriptorReserve() { Release(); }

void DescriptorReserve::Release() {
    if (m_fd < 0) return;
    // No retry on EINTR: Linux has released the descriptor whatever close() returns.
    close(m_fd);
    m_fd = -1;
}

bool DescriptorReserve::Take() {
    if (m_fd >= 0) return true;
    for (;;) {
        m_fd = open(kReservePath, O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool IsOutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

AcceptFailure AcceptFailureOf(int err) {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return AcceptFailure::NoneWaiting;
    case EMFILE:
    case ENFILE:
        return AcceptFailure::OutOfDescriptors;
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::OutOfMemory;
    case EINTR:
        return AcceptFailure::Interrupted;
    // Linux passes a waiting connection's network error on as accept()'s own
    // (its manual's list); EPERM: a firewall rule refused the connection.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptFailure::ConnectionGone;
    default:
        return AcceptFailure::ListenerBroken;
    }
}
