#pragma once
// The process's file descriptors as a resource that can run out: the limit
// on how many it may hold, one kept in reserve for the moment it has run
// out, and how an accept() failure is sorted.
#include <cstdint>

// The soft limit on open descriptors before and after RaiseDescriptorLimit.
struct DescriptorLimit {
    std::uint64_t before = 0;  // the soft limit found at the call
    std::uint64_t now = 0;     // the soft limit in force after the call
    std::uint64_t hard = 0;    // the hard limit, the most the soft one can become
    int error = 0;             // 0, or the errno of the getrlimit/setrlimit that failed
};

// Raises the soft RLIMIT_NOFILE to the hard limit, so that the relay can hold
// as many connections as the system lets it; call once at start. Gives what
// it got: `now` is `before` when the limit could not be raised (`error` says why).
DescriptorLimit RaiseDescriptorLimit();

// One descriptor held open on /dev/null, given up to make room when the
// process has run out of descriptors (so that the settings can still be saved
// at exit) and taken again afterwards. Holds its descriptor from construction.
class DescriptorReserve {
public:
    // Takes the reserve descriptor at once (see Held for whether it got it).
    DescriptorReserve();
    // Closes the reserve descriptor if it is held.
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Gives the reserve descriptor up, so that the next open() or socket()
    // can have its place; does nothing when it is not held.
    void Release();

    // Takes the reserve descriptor again when it is not held; true when it is
    // held afterwards, false (errno set, EMFILE or ENFILE typically) when no
    // descriptor was free for it.
    bool Take();

    // True while the reserve descriptor is held.
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// True for the errno values that say the process or the system has no
// descriptor left (EMFILE, ENFILE).
bool IsOutOfDescriptors(int err);

// What an accept() failure means for the listening socket.
enum class AcceptFailure {
    NoneWaiting,       // EAGAIN: no connection is waiting; wait for the next readiness
    OutOfDescriptors,  // EMFILE, ENFILE: the connection stays queued and the socket stays
                       // readable; pause accepting until a descriptor is free
    OutOfMemory,       // ENOBUFS, ENOMEM: as above, for lack of kernel memory
    ConnectionGone,    // the waiting connection failed before it was taken (ECONNABORTED, a
                       // network error passed on by Linux, EPERM of a firewall); take the next
    Interrupted,       // EINTR: call accept() again
    ListenerBroken,    // any other errno (EBADF, EINVAL, ENOTSOCK, ...): the socket cannot accept
};

// Sorts the errno of a failed accept() or accept4() into what to do next.
AcceptFailure AcceptFailureOf(int err);
