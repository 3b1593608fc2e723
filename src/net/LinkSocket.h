#pragma once
// The relay's two socket classes. They only watch their socket on the thread
// that made it and post a private message to the main window for each event;
// the window's handlers do the real work later, from its queue.
#include "net/SendQueue.h"
#include "platform/MessageWindow.h"
#include "platform/Socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CompletionWait;
class QSocketNotifier;
class QTimer;

// How long a client Connect may take before it gives up, so that an address
// that never answers cannot freeze the window thread for minutes.
inline constexpr std::chrono::milliseconds kConnectTimeout{20000};

// How long bytes may wait for a connection that takes none of them before
// the connection fails.
inline constexpr std::chrono::milliseconds kSendStallLimit{5000};

// Bytes that may wait for one connection unless its owner says otherwise.
inline constexpr std::size_t kDefaultSendQueueBytes = 4 * 102400;

// How long the device must have been quiet before a connection whose peer
// has closed its sending side is closed: a client that sends a command and
// half-closes gets the device's answer whole, pauses inside it included. It
// counts from the peer's close, from the last block queued for the
// connection and from the device's last byte, whichever came last; as long
// as a reading pass may last, so that an answer being gathered counts.
inline constexpr std::chrono::milliseconds kHalfCloseWait{1000};

// How often a connection whose peer has closed is asked whether the peer has
// acknowledged what it was sent, while the answer waits for that.
inline constexpr std::chrono::milliseconds kAckPoll{10};

// One TCP connection, accepted in server mode or made in client mode. It posts
// WM_SOCK_RECEIVE once when bytes arrive, then nothing more until the handler
// reads (Receive or IOCtlPending); it posts WM_SOCK_CLOSE once: after the last
// byte has been read, when the connection has failed, when a send to it has
// failed, or once the peer has closed its side: at once, or (lingering, the
// default) once the device has been quiet for kHalfCloseWait, the queue is
// sent and the peer has acknowledged every byte (bounded by the stall limit).
class CLinkSocket {
public:
    // A connection object without a socket that posts to `wnd` (null: posts
    // nothing), whose queue holds at most `sendQueueBytes`.
    explicit CLinkSocket(MessageWindow* wnd = nullptr, std::size_t sendQueueBytes = kDefaultSendQueueBytes);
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

    // True when a byte can be read now, whatever the pending count says.
    bool DataWaiting();

    // Reads at most `len` bytes without blocking: the number read, 0 when
    // nothing could be read or the peer has closed, -1 on error. Lets the next
    // read notification come.
    int Receive(void* buf, int len);

    // Sends `len` bytes without ever waiting for the peer: what the kernel
    // does not take at once waits in the connection's own bounded queue and
    // goes out in order. Returns len; -1 with errno when the block cannot be
    // taken whole (ENOBUFS: the queue would overflow). A failed send fails the
    // connection: its queued bytes are dropped, later sends fail at once, and
    // WM_SOCK_CLOSE is posted so that the window closes it.
    int Send(const void* buf, int len);

    // Bytes waiting in the connection's queue for the kernel to take them.
    std::size_t Queued() const { return m_queue.Pending(); }

    // Bytes Send has taken since the connection opened.
    std::uint64_t BytesTaken() const { return m_bytesTaken; }

    // How many of the bytes Send took the peer has acknowledged; nullopt once
    // the connection was reset or failed (what it took is unknown then).
    std::optional<std::uint64_t> BytesAcknowledged();

    // True once a send has failed; the connection is on its way to being closed.
    bool SendFailed() const { return m_queue.Error() != 0; }

    // Holds every byte for the peer back in the connection's queue (the peer
    // asked us to stop sending), or lets them go in order. While held, a
    // block that would overflow the queue fails the connection, as one for a
    // peer that does not read does; the stall limit does not run. A peer that
    // closes its side while held is closed at the end of the linger.
    void HoldSending(bool hold) { m_queue.Hold(hold); }

    // The error of a send failure that came while no Send was under way (the
    // queue stalled, or a write of queued bytes failed), for its error line;
    // 0 when there is none. Given once.
    int TakeUnreportedError();

    // The remote end's dotted IPv4 address and port, asked of the system
    // once per connection and kept until Close (also after the peer reset);
    // on failure both outputs keep their values.
    bool GetPeerName(std::string* addr, unsigned* port);

    // Closes the connection, dropping bytes still queued; no notification
    // comes after this.
    void Close();

    // Replaces kSendStallLimit for this connection (tests use a short one).
    void SetSendStallLimit(std::chrono::milliseconds limit) { m_queue.SetStallLimit(limit); }

    // Whether the connection stays a while after the peer closed its sending
    // side (a client that half-closes still gets its answer), or is closed at once.
    void SetLingerAfterPeerClose(bool linger) { m_lingerAfterPeerClose = linger; }

    // Tells a lingering connection how long it is until the device has been
    // quiet for kHalfCloseWait (zero: it has been); without it the device counts as quiet.
    void SetDeviceQuietCheck(std::function<std::chrono::milliseconds()> untilQuiet) {
        m_untilDeviceQuiet = std::move(untilQuiet);
    }

    // True once the peer has closed its sending side.
    bool PeerClosed() const { return m_readEnded; }
    // True once the peer has closed its sending side or has sent its end
    // without the relay having read that far yet.
    bool PeerFinished() const { return m_readEnded || (m_socket.IsOpen() && m_socket.PeerFinished()); }

    // Whether a send that failed with `err` failed only because the peer,
    // which closed its side, is gone: not worth an error line.
    bool PeerGone(int err) const;

    // The window that receives this connection's messages, or null.
    MessageWindow* m_hWndNotify;

private:
    friend class CListenSocket;

    // Starts watching the connected socket for data and for the peer's close.
    void Watch();
    // Lets the next read notification come, unless the peer's end has been seen.
    void Rearm();
    // The socket became readable: posts data or close, or starts the linger, as a peek tells.
    void OnReadable();
    // The queue failed while nobody was sending: keeps the error and has the connection closed.
    void OnQueueFailure(int err);
    // The linger after the peer's close is over: closes once nothing waits to be sent.
    void OnLingerOver();
    // Runs the linger again, to end `after` from now.
    void RestartLinger(std::chrono::milliseconds after);
    // Stops reading and posts WM_SOCK_CLOSE, once.
    void PostClose();
    // Posts `msg` with this object's identity, when there is a window.
    void Notify(unsigned msg);
    // Keeps the peer's address and port while it can still be asked.
    void RememberPeer();

    TcpSocket m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    SendQueue m_queue;                 // bytes the kernel has not taken yet
    std::unique_ptr<QTimer> m_linger;  // runs from the peer's half-close to the close
    std::function<std::chrono::milliseconds()> m_untilDeviceQuiet;
    std::uint64_t m_bytesTaken = 0;  // bytes Send took since the connection opened
    // When the linger first found the device quiet and the queue sent, while
    // the peer's acknowledgement is awaited; zero otherwise.
    std::chrono::steady_clock::time_point m_ackWaitSince{};
    const std::uintptr_t m_id;
    std::string m_peerAddr;  // the peer as last read, for when it can no longer be asked
    unsigned m_peerPort = 0;
    bool m_peerKnown = false;
    int m_unreportedError = 0;   // a queue failure not yet logged
    bool m_readEnded = false;    // the peer's end was seen: nothing more is read
    bool m_closePosted = false;  // WM_SOCK_CLOSE has been posted; nothing more is posted
    bool m_lingerAfterPeerClose = true;
    bool m_closeWhenSent = false;  // the linger is over: WM_SOCK_CLOSE once the queue is sent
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

    // Makes the socket on `port` (0: any free port) of `address` (dotted IPv4;
    // empty: every local address).
    bool Create(long port, const std::string& address = {});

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

    // Takes no connection for `pause` (the process is out of descriptors or
    // memory, and the waiting connection would be offered again at once).
    void PauseAccepting(std::chrono::milliseconds pause);

    // The window that receives this socket's messages, or null.
    MessageWindow* m_hWndNotify;

private:
    // A connection is waiting: posts WM_SOCK_ACCEPT and waits for Accept.
    void OnReadable();

    TcpSocket m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_resume;  // ends a pause of accepting
};
