#pragma once
// One IPv4 TCP socket of our own over POSIX: the operations the relay's
// network side needs, each giving a plain result and leaving errno set on
// failure so that the caller can turn it into the log's error text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class CompletionWait;

class TcpSocket {
public:
    // What a one-byte peek at a connection found.
    enum class ReadCheck {
        Data,     // at least one byte can be read
        Closed,   // the peer has closed its sending side (end of stream)
        Failed,   // the connection was reset or failed
        Nothing,  // nothing to read yet; the connection is still open
    };

    // A listen backlog as long as the system allows (SOMAXCONN).
    static const int kSystemBacklog;

    // A socket object without a socket; Create or Accept gives it one.
    TcpSocket() = default;
    // Closes the socket if it is still open.
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Makes the socket (non-blocking, close-on-exec) and binds it to `port` on
    // `address` (dotted IPv4 text; empty: every local address; port 0: any
    // free port). `forListening` sets SO_REUSEADDR so that a restarted server
    // does not fail on connections in TIME_WAIT; a socket not for listening is
    // made a connection (see Accept). Fails with EINVAL for a port outside
    // 0..65535 or an address that is not dotted IPv4, EISCONN when already open.
    bool Create(long port, bool forListening, const std::string& address = {});

    // Starts listening on a created socket with room for `backlog` waiting connections.
    bool Listen(int backlog);

    // Takes one waiting connection off a listening socket into `into`, which must
    // not be open (EISCONN). Never blocks: fails with EAGAIN when none is waiting.
    // Every connection, accepted or made, reads urgent bytes in the stream
    // (SO_OOBINLINE), sends each block at once (TCP_NODELAY: no waiting on
    // Nagle's algorithm) and probes an idle peer (TCP keepalive), so that a
    // peer whose machine vanished is found.
    bool Accept(TcpSocket& into);

    // Connects a created socket to `host` (dotted IPv4 text or a host name,
    // IPv4 only) on `port`. The host lookup and the connect run on a thread of
    // their own, together bounded by `timeout` (then ETIMEDOUT); the calling
    // thread spends that time in `wait`; a wait that gives up before the bound
    // cancels the attempt (ECANCELED). A host that cannot be resolved fails
    // with the resolver's reason (ResolverErrno); a port outside 0..65535 with EINVAL.
    bool Connect(const std::string& host, long port, std::chrono::milliseconds timeout, CompletionWait& wait);

    // Connect with the calling thread simply blocked meanwhile.
    bool Connect(const std::string& host, long port, std::chrono::milliseconds timeout);

    // Sets `count` to the number of bytes one Receive can return now (FIONREAD).
    bool PendingBytes(std::uint32_t* count);

    // Reads at most `len` bytes without blocking: the number read, 0 when nothing
    // could be read or the peer has closed, -1 on error.
    int Receive(void* buf, int len);

    // Hands the kernel what it takes of `len` bytes now, without blocking: the
    // number taken (0 when its buffer is full), -1 on error. Never raises SIGPIPE.
    int Send(const void* buf, int len);

    // The remote end's dotted IPv4 address and port; on failure both outputs
    // keep their values. Either output may be null.
    bool GetPeerName(std::string* addr, unsigned* port);

    // This end's dotted IPv4 address and port (the port a socket created on
    // port 0 got); on failure both outputs keep their values. Either may be null.
    bool GetSockName(std::string* addr, unsigned* port);

    // Peeks at one byte without blocking to tell data from a closed connection.
    ReadCheck CheckReadable();

    // Whether the peer has sent its end (FIN), whether or not the bytes
    // before it were read: the connection's state says so at once.
    bool PeerFinished() const;

    // Bytes handed to the kernel that the peer has not acknowledged yet
    // (SIOCOUTQ); nullopt once the connection was reset or has failed, when
    // that count no longer says what the peer took.
    std::optional<std::uint32_t> Unacknowledged();

    // Closes the socket; calling it on a closed socket does nothing.
    void Close();

    // Drops the connection at once with a reset instead of an orderly close:
    // unread and unsent bytes are discarded and the peer sees ECONNRESET.
    void Abort();

    // The socket's descriptor, or -1 when it is not open.
    int fd() const { return m_fd; }
    // True while the object holds a socket.
    bool IsOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
