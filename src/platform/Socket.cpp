#include "platform/Socket.h"

#include "platform/CompletionWait.h"
#include "platform/ConnectJob.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Highest TCP port number.
constexpr long kMaxPort = 65535;

// Keepalive of every connection: the first probe after this long without
// traffic, then one every kKeepaliveInterval; after kKeepaliveProbes
// unanswered ones the connection fails, so a peer that vanished frees its place.
constexpr std::chrono::seconds kKeepaliveIdle{60};
constexpr std::chrono::seconds kKeepaliveInterval{10};
constexpr int kKeepaliveProbes = 3;

// Sets errno to `err` and reports failure.
bool Fail(int err) {
    errno = err;
    return false;
}

// Sets errno to `err` and gives the -1 of a failed byte count.
int FailCount(int err) {
    errno = err;
    return -1;
}

bool ValidPort(long port) { return port >= 0 && port <= kMaxPort; }

// Closes `fd` without letting close() overwrite the errno of the failure being reported.
void CloseKeepErrno(int fd) {
    const int err = errno;
    // No retry on EINTR: Linux has released the descriptor whatever close() returns.
    close(fd);
    errno = err;
}

// Sets one integer socket option.
bool SetOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Makes `fd` a connection as the relay wants every one: urgent bytes stay in
// the stream (without this, FIONREAD stops counting at an urgent mark and a
// read of pending bytes can find 0 for ever), a block goes out at once
// instead of waiting for the peer's acknowledgement of the last one (Nagle's
// algorithm off), and an idle peer is probed.
bool SetConnectionOptions(int fd) {
    return SetOption(fd, SOL_SOCKET, SO_OOBINLINE, 1) && SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) &&
           SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count())) &&
           SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count())) &&
           SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes);
}

// True when the peer of connection `fd` has closed only its sending side
// (CLOSE_WAIT), false when the connection is gone (reset, failed) or unknown.
bool PeerHalfClosed(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE_WAIT;
}

// Binds `fd` to `port` on `address` (dotted IPv4; empty: every local address).
bool BindTo(int fd, long port, const std::string& address, bool reuseAddress) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes exactly the four dotted decimal numbers, nothing shorter.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return Fail(EINVAL);
    if (reuseAddress && !SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return false;
    return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Reads one end's address of `fd` with getpeername() or getsockname() into the outputs.
bool ReadName(int fd, bool peer, std::string* addr, unsigned* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    auto* raw = reinterpret_cast<sockaddr*>(&sa);
    if ((peer ? getpeername(fd, raw, &len) : getsockname(fd, raw, &len)) != 0) return false;
    if (sa.sin_family != AF_INET) return Fail(EAFNOSUPPORT);
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) return false;
    if (addr) *addr = text;
    if (port) *port = ntohs(sa.sin_port);
    return true;
}

}  // namespace

const int TcpSocket::kSystemBacklog = SOMAXCONN;

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::Create(long port, bool forListening, const std::string& address) {
    if (!ValidPort(port)) return Fail(EINVAL);
    if (IsOpen()) return Fail(EISCONN);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if ((!forListening && !SetConnectionOptions(fd)) || !BindTo(fd, port, address, forListening)) {
        CloseKeepErrno(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool TcpSocket::Listen(int backlog) {
    if (!IsOpen()) return Fail(EBADF);
    return listen(m_fd, backlog) == 0;
}

bool TcpSocket::Accept(TcpSocket& into) {
    if (!IsOpen()) return Fail(EBADF);
    if (into.IsOpen()) return Fail(EISCONN);
    for (;;) {
        const int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 && !SetConnectionOptions(fd)) {
            CloseKeepErrno(fd);
            return false;
        }
        if (fd >= 0) {
            into.m_fd = fd;
            return true;
        }
        if (errno != EINTR) return false;
    }
}

bool TcpSocket::Connect(const std::string& host, long port, milliseconds timeout, CompletionWait& wait) {
    if (!ValidPort(port)) return Fail(EINVAL);
    if (!IsOpen()) return Fail(EBADF);
    const auto deadline = Clock::now() + timeout;
    TcpConnectJob job;
    if (!job.Start(m_fd, host, static_cast<std::uint16_t>(port), deadline, [&wait] { wait.Wake(); })) return false;
    const bool ended = wait.Wait(deadline);
    const bool gaveUpEarly = !ended && Clock::now() < deadline;
    // The socket comes back whatever the outcome; errno is the job's.
    if (job.Finish(&m_fd)) return true;
    // The caller stopped waiting before the bound: the attempt was cancelled.
    if (gaveUpEarly && errno == ETIMEDOUT) errno = ECANCELED;
    return false;
}

bool TcpSocket::Connect(const std::string& host, long port, milliseconds timeout) {
    BlockingWait wait;
    return Connect(host, port, timeout, wait);
}

bool TcpSocket::PendingBytes(std::uint32_t* count) {
    if (!IsOpen()) return Fail(EBADF);
    int n = 0;
    while (ioctl(m_fd, FIONREAD, &n) != 0)
        if (errno != EINTR) return false;
    if (count) *count = static_cast<std::uint32_t>(n);
    return true;
}

int TcpSocket::Receive(void* buf, int len) {
    if (!IsOpen()) return FailCount(EBADF);
    if (len < 0) return FailCount(EINVAL);
    for (;;) {
        const ssize_t n = recv(m_fd, buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

int TcpSocket::Send(const void* buf, int len) {
    if (!IsOpen()) return FailCount(EBADF);
    if (len < 0) return FailCount(EINVAL);
    for (;;) {
        // No SIGPIPE when the peer is gone: the error comes back as EPIPE.
        const ssize_t n = send(m_fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

bool TcpSocket::GetPeerName(std::string* addr, unsigned* port) {
    if (!IsOpen()) return Fail(EBADF);
    return ReadName(m_fd, true, addr, port);
}

bool TcpSocket::GetSockName(std::string* addr, unsigned* port) {
    if (!IsOpen()) return Fail(EBADF);
    return ReadName(m_fd, false, addr, port);
}

TcpSocket::ReadCheck TcpSocket::CheckReadable() {
    char byte = 0;
    for (;;) {
        const ssize_t n = recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return ReadCheck::Data;
        // The end of the stream after a reset too, once the reset's error was taken once.
        if (n == 0) return PeerHalfClosed(m_fd) ? ReadCheck::Closed : ReadCheck::Failed;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadCheck::Nothing;
        if (errno != EINTR) return ReadCheck::Failed;
    }
}

bool TcpSocket::PeerFinished() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state != TCP_ESTABLISHED;
}

std::optional<std::uint32_t> TcpSocket::Unacknowledged() {
    int unacked = 0;
    // The count first, then the state: a reset empties the queue, and a state
    // read before it could let that empty queue pass for acknowledged bytes.
    if (ioctl(m_fd, SIOCOUTQ, &unacked) != 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return std::nullopt;
    return static_cast<std::uint32_t>(std::max(unacked, 0));
}

void TcpSocket::Close() {
    if (!IsOpen()) return;
    CloseKeepErrno(m_fd);
    m_fd = -1;
}

void TcpSocket::Abort() {
    if (!IsOpen()) return;
    // Linger on with a zero time: close() then sends a reset and drops the queues.
    const linger hard{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}
