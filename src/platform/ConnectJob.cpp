#include "platform/ConnectJob.h"

#include "platform/SystemError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

using Clock = TcpConnectJob::Clock;
using std::chrono::milliseconds;

// Where an attempt stands.
enum class Phase {
    Lookup,      // getaddrinfo runs; the socket is not touched yet
    Connecting,  // connect() is under way on the socket; bounded by the deadline
    Ended,       // the outcome is in `err`
};

// The first IPv4 address of `host` (dotted text or a name) with `port`: 0, or
// the errno of the failure (ResolverErrno for the resolver's own codes).
int Resolve(const std::string& host, unsigned short port, sockaddr_in* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    errno = 0;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc == EAI_SYSTEM) return errno != 0 ? errno : EIO;
    if (rc != 0) return ResolverErrno(rc);
    *out = *reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    out->sin_port = htons(port);
    freeaddrinfo(list);
    return 0;
}

// Milliseconds until `deadline` for poll(), 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Connects the non-blocking `fd` to `addr`: 0 or an errno. Waits until
// `deadline`, or until `cancelFd` turns readable (ETIMEDOUT either way).
int ConnectBy(int fd, const sockaddr_in& addr, Clock::time_point deadline, int cancelFd) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    // An interrupted connect() goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        const int r = poll(p, 2, MillisecondsLeft(deadline));
        if (r > 0 && p[0].revents != 0) break;
        if (r >= 0) return ETIMEDOUT;  // the time ran out, or the caller stopped waiting
        if (errno != EINTR) return errno;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

struct TcpConnectJob::Shared {
    // Set by Start, read-only afterwards.
    int fd = -1;
    std::string host;
    unsigned short port = 0;
    Clock::time_point deadline;

    std::mutex mutex;  // guards everything below
    std::function<void()> onEnd;
    Phase phase = Phase::Lookup;
    bool givenUp = false;  // the caller stopped waiting during the lookup
    int cancelFd = -1;     // eventfd that stops a connect under way
    int err = 0;           // the outcome once Ended

    // Records the outcome and tells the caller; `mutex` is held.
    void EndLocked(int error) {
        err = error;
        phase = Phase::Ended;
        if (onEnd) onEnd();
    }

    // The job's thread.
    void Run() {
        pthread_setname_np(pthread_self(), kThreadName);
        sockaddr_in addr{};
        int error = Resolve(host, port, &addr);
        {
            std::lock_guard lock(mutex);
            if (givenUp) return;  // the socket went back to the caller: hands off
            if (error == 0 && Clock::now() >= deadline) error = ETIMEDOUT;
            if (error == 0) {
                cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (cancelFd < 0) error = errno;
            }
            if (error != 0) return EndLocked(error);
            phase = Phase::Connecting;
        }
        // The caller waits for this phase to end rather than give it up, so
        // the socket stays ours until then.
        error = ConnectBy(fd, addr, deadline, cancelFd);
        std::lock_guard lock(mutex);
        close(cancelFd);
        cancelFd = -1;
        EndLocked(error);
    }
};

TcpConnectJob::~TcpConnectJob() {
    if (!m_shared) return;
    int fd = -1;
    Finish(&fd);
    if (fd >= 0) close(fd);
}

bool TcpConnectJob::Start(int fd, const std::string& host, unsigned short port, Clock::time_point deadline,
                          std::function<void()> onEnd) {
    try {
        auto shared = std::make_shared<Shared>();
        shared->fd = fd;
        shared->host = host;
        shared->port = port;
        shared->deadline = deadline;
        shared->onEnd = std::move(onEnd);
        m_thread = std::thread([shared] { shared->Run(); });
        m_shared = std::move(shared);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    } catch (const std::system_error& e) {
        errno = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return false;
    }
    return true;
}

bool TcpConnectJob::Finish(int* fd) {
    bool givenUp = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->onEnd = nullptr;
        if (m_shared->phase == Phase::Lookup) {
            m_shared->givenUp = true;
            givenUp = true;
        } else if (m_shared->phase == Phase::Connecting) {
            const std::uint64_t one = 1;
            // EAGAIN only when the counter is already huge: the connect stops anyway.
            while (write(m_shared->cancelFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }
    if (givenUp) m_thread.detach();
    else m_thread.join();
    *fd = m_shared->fd;
    const int err = givenUp ? ETIMEDOUT : m_shared->err;
    m_shared.reset();
    errno = err;
    return err == 0;
}
