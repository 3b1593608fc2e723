#pragma once
// One IPv4 TCP socket of our own over POSIX: the operations the relay's
// network side needs, each giving a plain result and leaving errno set on
// failure so that the caller can turn it into the log's error text.
#include <chrono>
#include <cstdint>
#include <string>

class CompletionWait;

class TcpSocket {
public:
    // What a one-byte peek at a connection found.
    enum class ReadCheck {
        Data,     // at least one byte can be read
        Closed,   // the peer has closed (end of stream) or the connection failed or was reset
        Nothing,  // nothing to read yet; the connection is still open
    };

    // A socket object without a socket; Create or Accept gives it one.
    TcpSocket() = default;
    // Closes the socket if it is still open.
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Makes the socket (non-blocking, close-on-exec) and binds it to `port` on
    // every local address (0: any free port). `forListening` sets SO_REUSEADDR
    // so that a restarted server does not fail on connections in TIME_WAIT.
    // Fails with EINVAL for a port outside 0..65535 and EISCONN when already open.
    bool Create(long port, bool forListening);

    // Starts listening on a created socket with room for `backlog` waiting connections.
    bool Listen(int backlog);

    // Takes one waiting connection off a listening socket into `into`, which must
    // not be open (EISCONN). Never blocks: fails with EAGAIN when none is waiting.
    bool Accept(TcpSocket& into);

    // Connects a created socket to `host` (dotted IPv4 text or a host name,
    // IPv4 only) on `port`. The host lookup and the connect run on a thread of
    // their own, together bounded by `timeout` (then ETIMEDOUT); the calling
    // thread spends that time in `wait`. A host that cannot be resolved fails
    // with the resolver's reason (ResolverErrno); a port outside 0..65535 with EINVAL.
    bool Connect(const std::string& host, long port, std::chrono::milliseconds timeout, CompletionWait& wait);

    // Connect with the calling thread simply blocked meanwhile.
    bool Connect(const std::string& host, long port, std::chrono::milliseconds timeout);

    // Sets `count` to the number of bytes one Receive can return now (FIONREAD).
    bool PendingBytes(std::uint32_t* count);

    // Reads at most `len` bytes without blocking: the number read, 0 when nothing
    // could be read or the peer has closed, -1 on error.
    int Receive(void* buf, int len);

    // Hands all `len` bytes to the kernel, blocking while its buffer is full, and
    // returns len. When the connection takes no byte for `stallLimit` it fails
    // with -1 and ETIMEDOUT (the bytes handed over before stay sent); a zero
    // limit hands over what fits at once. Other failures give -1 too.
    int Send(const void* buf, int len, std::chrono::milliseconds stallLimit);

    // The remote end's dotted IPv4 address and port; on failure both outputs
    // keep their values. Either output may be null.
    bool GetPeerName(std::string* addr, unsigned* port);

    // This end's dotted IPv4 address and port (the port a socket created on
    // port 0 got); on failure both outputs keep their values. Either may be null.
    bool GetSockName(std::string* addr, unsigned* port);

    // Peeks at one byte without blocking to tell data from a closed connection.
    ReadCheck CheckReadable();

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
