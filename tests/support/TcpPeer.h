#pragma once
// A TCP peer on 127.0.0.1 for tests: a client of the relay, or a server the
// relay connects to. Every wait is bounded.
#include <string>

class TcpPeer {
public:
    TcpPeer() = default;
    ~TcpPeer();
    TcpPeer(TcpPeer&& other) noexcept;
    TcpPeer& operator=(TcpPeer&& other) noexcept;

    // Connects to 127.0.0.1:port; false when refused.
    bool Connect(int port);
    // Listens on 127.0.0.1 on `port`, or on a free port for 0, and returns
    // the port (0 on failure).
    int Listen(int port = 0);
    // Connects as a peer across a real network looks to the relay: segments
    // of 1460 bytes and a 4 KiB receive buffer, so that the relay's kernel
    // holds only a little for it once it stops reading (over loopback with
    // its 64 KiB segments it would hold megabytes).
    bool ConnectNarrow(int port);
    // Takes one connection on a listening peer within `ms`; the accepted peer.
    TcpPeer Accept(int ms);

    bool SendAll(const std::string& bytes);
    // Reads until `n` bytes have come or `ms` have passed.
    std::string Receive(std::size_t n, int ms);
    // Reads what comes within `ms`.
    std::string ReceiveFor(int ms);
    // True when the other end closed within `ms`.
    bool WaitClosed(int ms);
    // The local port of this peer.
    int LocalPort() const;
    // Stops reading but keeps the connection (the kernel buffers fill up).
    void SetReceiveBuffer(int bytes);
    // Closes with a reset instead of an orderly close.
    void Reset();
    void Close();
    int fd() const { return m_fd; }

    // Takes over a connected socket made by the test itself.
    explicit TcpPeer(int fd) : m_fd(fd) {}

private:
    int m_fd = -1;
};

// A plain blocking connection to `address`:`port` (a loopback address): its
// descriptor, or -1 with errno set.
int ConnectRaw(const char* address, int port);
