#pragma once
// The relay's two socket classes. They only watch their socket on the thread
// that made it and post a private message to the main window for each event;
// the window's handlers do the real work later, from its queue.
#include "platform/MessageWindow.h"
#include "platform/Socket.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class CompletionWait;
class QSocketNotifier;

// How long a client Connect may take before it gives up, so that an address
// that never answers cannot freeze the window thread for minutes.
inline constexpr std::chrono::milliseconds kConnectTimeout{20000};

// How long a Send waits for a connection that takes no byte before it fails.
inline constexpr std::chrono::milliseconds kSendStallLimit{5000};

// One TCP connection, accepted in server mode or made in client mode. It posts
// WM_SOCK_RECEIVE once when bytes arrive, then nothing more until the handler
// reads (Receive or IOCtlPending); it posts WM_SOCK_CLOSE once, after the last
// byte has been read, when the peer has closed or the connection has failed.
class CLinkSocket {
public:
    // A connection object without a socket that posts to `wnd` (null: posts nothing).
    explicit CLinkSocket(MessageWindow* wnd = nullptr);
    // Closes the connection if it is still open.
    ~CLinkSocket();
    CLinkSocket(const CLinkSocket&) = delete;
    CLinkSocket& operator=(const CLinkSocket&) = delete;

    // This object's identity, posted as wParam: never 0 and never given to
    // another object while the process runs, so a handler can look it up in
    // the connection table and drop a message whose connection is gone.
    std::uintptr_t Id() const { return m_id; }

    // Makes the socket on local `port` (0: any free port) before Connect.
    bool Create(long port = 0);

    // Connects to `host` (dotted IPv4 or a host name) on `port`; returns once
    // connected, refused, or `timeout` (host lookup included) has passed. The
    // calling thread spends that time in `wait`; without one it simply blocks.
    bool Connect(const std::string& host, long port, std::chrono::milliseconds timeout = kConnectTimeout,
                 CompletionWait* wait = nullptr);

    // Sets `count` to the number of bytes one Receive can return now; lets the
    // next read notification come.
    bool IOCtlPending(std::uint32_t* count);

    // Reads at most `len` bytes without blocking: the number read, 0 when
    // nothing could be read or the peer has closed, -1 on error. Lets the next
    // read notification come.
    int Receive(void* buf, int len);

    // Sends all `len` bytes, blocking until the connection has taken them, and
    // returns len; -1 on error. A connection that takes no byte for the stall
    // limit fails with ETIMEDOUT and counts as stalled: later Sends to it hand
    // over what fits at once and fail at once for the rest, until one goes
    // through whole again.
    int Send(const void* buf, int len);

    // The remote end's dotted IPv4 address and port; on failure both outputs
    // keep their values.
    bool GetPeerName(std::string* addr, unsigned* port);

    // Closes the connection; no notification comes after this.
    void Close();

    // Replaces kSendStallLimit for this connection (tests use a short one).
    void SetSendStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }

    // The window that receives this connection's messages, or null.
    MessageWindow* m_hWndNotify;

private:
    friend class CListenSocket;

    // Starts watching the connected socket for data and for the peer's close.
    void Watch();
    // Lets the next read notification come, unless the close has been posted.
    void Rearm();
    // The socket became readable: posts data or close, as a peek tells.
    void OnReadable();
    // Posts `msg` with this object's identity, when there is a window.
    void Notify(unsigned msg);

    TcpSocket m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    const std::uintptr_t m_id;
    std::chrono::milliseconds m_stallLimit = kSendStallLimit;
    bool m_stalled = false;      // the last Send ran out of time and none has gone through whole since
    bool m_closePosted = false;  // WM_SOCK_CLOSE has been posted; nothing more is posted
};

// The listening socket of server mode. It posts WM_SOCK_ACCEPT once when a
// connection is waiting, then nothing more until the handler calls Accept.
class CListenSocket {
public:
    // A listening object without a socket that posts to `wnd` (null: posts nothing).
    explicit CListenSocket(MessageWindow* wnd = nullptr);
    // Closes the socket if it is still open.
    ~CListenSocket();
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    // Makes the socket on `port` of every local address (0: any free port).
    bool Create(long port);

    // Starts listening with room for `backlog` waiting connections, and watching for them.
    bool Listen(int backlog);

    // Hands one waiting connection to `into`, which must not be open; from then
    // on `into` posts its own notifications. Lets the next accept notification come.
    bool Accept(CLinkSocket& into);

    // The local address and port the socket is bound to (the port a socket
    // created on port 0 got); on failure both outputs keep their values.
    bool GetSockName(std::string* addr, unsigned* port);

    // Closes the socket; no notification comes after this.
    void Close();

    // The window that receives this socket's messages, or null.
    MessageWindow* m_hWndNotify;

private:
    // A connection is waiting: posts WM_SOCK_ACCEPT and waits for Accept.
    void OnReadable();

    TcpSocket m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
