#pragma once
// One outgoing TCP connect carried out on a thread of its own: the host lookup
// (getaddrinfo, which has no time bound of its own) and the connect. The
// caller waits as suits its thread and then takes the outcome; a caller that
// stops waiting while the lookup still runs leaves that thread to end by
// itself, touching nothing of the caller's any more.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class TcpConnectJob {
public:
    using Clock = std::chrono::steady_clock;

    TcpConnectJob() = default;
    // Takes the outcome if Finish was not called; a socket given back is closed.
    ~TcpConnectJob();
    TcpConnectJob(const TcpConnectJob&) = delete;
    TcpConnectJob& operator=(const TcpConnectJob&) = delete;

    // Starts connecting `fd` (a non-blocking TCP socket, not yet connected) to
    // `host` (dotted IPv4 text or a host name, IPv4 only) on `port`, lookup and
    // connect to end by `deadline`. The job holds `fd` until Finish gives it
    // back. `onEnd` is called on the job's thread once the attempt has ended,
    // never after Finish has begun; it must only signal (CompletionWait::Wake).
    // False with errno set, and `fd` not taken, when no thread could be made.
    bool Start(int fd, const std::string& host, unsigned short port, Clock::time_point deadline,
               std::function<void()> onEnd);

    // Ends the attempt and gives the socket back in *fd. True when it is
    // connected; otherwise false with errno set: the connect's own error, a
    // failed lookup's (ResolverErrno), or ETIMEDOUT for an attempt that had not
    // ended (a connect under way is stopped at once; a lookup under way is left
    // to its thread). Call once, after Start succeeded.
    bool Finish(int* fd);

    // Name of the job's thread, as ps -L and debuggers show it.
    static constexpr char kThreadName[] = "tcp-connect";

private:
    struct Shared;

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};
