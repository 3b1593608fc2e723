#pragma once
// One TCP connection of the relay on the event loop, accepted in server mode
// or made in client mode. It reads when its owner lets it, and owns its queue
// of blocks to send: a send never waits for the peer, what the kernel does
// not take at once waits in the queue (bounded) and goes out in order as the
// socket becomes writable. A queue that cannot keep its bytes (it would
// overflow, or its socket takes nothing for the stall limit, or a write
// fails) fails the connection: what the peer received is always a prefix of
// the stream.
//
// A peer that closes its sending side (a command, then a half-close) still
// gets the device's answer: the connection stays while the device answers
// and ends once the device has been quiet for kHalfCloseWait, the queue is
// sent and the peer has acknowledged it (a stall limit at most), or at once
// when a send to it meets a reset.
//
// Every event comes from the event loop, never from inside a call of the
// owner's; the owner may destroy the object from inside any of its events.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// How long bytes may wait for a connection that takes none of them before it fails.
inline constexpr std::chrono::milliseconds kSendStallLimit{5000};
// How long the device must have been quiet before a connection whose peer has
// closed its side is closed; it counts from the peer's close, the last block
// queued for it and the device's last byte, whichever came last. As long as
// a reading pass may last, so that an answer being gathered counts.
inline constexpr std::chrono::milliseconds kHalfCloseWait{1000};
// How often a connection whose peer has closed asks whether the peer has
// acknowledged what it was sent.
inline constexpr std::chrono::milliseconds kAckPoll{10};

// `ec` as the relay's core hands errors on: the event library's codes of the
// system's errors in std::system_category() (where they compare with
// std::errc and have the system's text), any other as it came.
std::error_code SystemError(const std::error_code& ec);

// Bytes shared by every connection that sends them: a block is kept once and
// each queue keeps its own place in it.
using SharedBytes = std::shared_ptr<const std::vector<unsigned char>>;

// Why a connection ended.
enum class CloseReason {
    None,        // still open
    PeerClosed,  // the peer closed (after its answer, for a half-close)
    Reset,       // the peer reset the connection, or a read failed
    SendFailed,  // a send failed, the queue overflowed or stalled
    Local,       // the relay closed it
};

class Connection {
public:
    // What the connection tells its owner, on the loop's thread.
    struct Events {
        // Bytes from the peer (the owner has asked for them with Read); they
        // stay valid until the call returns, a Read made during it included.
        std::function<void(const unsigned char* data, std::size_t n)> onData;
        // The peer closed its sending side (nothing more comes from it); the
        // connection lingers. Without the linger (SetLingerAfterPeerClose)
        // onEnded(PeerClosed) comes instead.
        std::function<void()> onPeerClosed;
        // The connection is over (reason, and the error when there was one,
        // as SystemError gives it); the owner closes it. Called once; no
        // event comes after it.
        std::function<void(CloseReason reason, std::error_code ec)> onEnded;
        // Bytes the peer has acknowledged, counted in Taken() terms, after
        // the peer closed its side (see Acknowledged).
        std::function<void(std::uint64_t acknowledged)> onAcknowledged;
        // How long until the device has been quiet for kHalfCloseWait; zero when it has.
        std::function<std::chrono::milliseconds()> untilDeviceQuiet;
    };

    // A connection on `socket` (connected) whose queue holds at most
    // `queueBytes`. It sets the options every connection of the relay has:
    // urgent bytes in the stream, no waiting on Nagle's algorithm, keepalive
    // probes (kept from programs the process starts); a socket that refuses
    // them ends the connection (Reset, from the loop).
    Connection(asio::ip::tcp::socket socket, std::size_t queueBytes, Events events);
    // Closes the socket; no event comes after this.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The peer's dotted IPv4 address and port, as they were when the connection opened.
    const std::string& PeerAddress() const { return m_peerAddress; }
    unsigned PeerPort() const { return m_peerPort; }

    // Reads the next bytes the peer sends (at most `max`) and hands them to
    // onData once; the owner calls it again for more. Nothing is read
    // between (TCP holds the sender back).
    void Read(std::size_t max);
    // A Read is under way.
    bool Reading() const;

    // Queues `bytes` (a shared block: `offset` and `size` within it) behind
    // what waits. False, the connection failing (onEnded follows from the
    // loop), when the block cannot be taken whole.
    bool Send(SharedBytes bytes, std::size_t offset, std::size_t size);
    bool Send(SharedBytes bytes) { const std::size_t n = bytes->size(); return Send(std::move(bytes), 0, n); }
    // Holds every byte back (the peer asked us to stop sending) or lets them go.
    void Hold(bool hold);
    bool Held() const;
    // Whether the peer wants no linger after its close (client mode: the
    // server's close is answered by a reconnect at once).
    void SetLingerAfterPeerClose(bool linger);
    // Replaces kSendStallLimit (tests use a short one).
    void SetStallLimit(std::chrono::milliseconds limit);

    // Bytes Send took since the connection opened, and bytes written to the
    // kernel (not only queued).
    std::uint64_t Taken() const;
    std::uint64_t Written() const;
    // Bytes waiting in the queue.
    std::size_t Queued() const;
    // The peer has closed its sending side.
    bool PeerClosed() const;
    // The peer has closed its sending side, or has sent its end without the
    // relay having read that far yet (the connection's state tells at once).
    bool PeerFinished() const;
    // Bytes (of Taken) the peer has acknowledged; nullopt once the connection
    // was reset or failed. Bytes still in the queue count as unacknowledged.
    std::optional<std::uint64_t> Acknowledged();
    // Watches the peer's acknowledgement of what was taken (after its close),
    // calling onAcknowledged each time it grows, until everything taken is
    // acknowledged; a reset found meanwhile ends the connection (Reset).
    // Nothing when a watch is under way.
    void WatchAcknowledgement();
    // When bytes last crossed either way.
    std::chrono::steady_clock::time_point LastActivity() const;
    // Why it ended (None while open).
    CloseReason Reason() const;

    // Closes at once, dropping what waits; no event comes after this.
    void Close();

private:
    struct Impl;
    // Shared with the handlers under way, which outlive a closed connection.
    std::shared_ptr<Impl> m_impl;
    std::string m_peerAddress;
    unsigned m_peerPort = 0;
};

// The listening socket of server mode: accepts connections one at a time as
// its owner asks, and pauses when the process is out of descriptors.
class Listener {
public:
    // How long accepting pauses when the process is out of descriptors or memory.
    static constexpr std::chrono::milliseconds kOutOfResourcesPause{1000};

    explicit Listener(asio::io_context& io);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on `port` of `address` (dotted IPv4; empty: every address),
    // the address reusable at once after a restart.
    std::error_code Listen(std::uint16_t port, const std::string& address);
    // Accepts the next connection and hands it to `onAccepted`, once per
    // call. Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM),
    // the waiting connection stays offered and accepting pauses for
    // kOutOfResourcesPause before each new try: the first failure of such a
    // spell is handed to `onAccepted` (without a socket), the tries after it
    // go on quietly for the next call's handler until one succeeds. A peer
    // that gave up before it was taken is skipped. Any other error is handed
    // over as it comes. A call while one waits replaces its handler.
    void Accept(std::function<void(std::error_code ec, asio::ip::tcp::socket socket)> onAccepted);
    // The port listened on (the one chosen for port 0); 0 when not listening.
    std::uint16_t Port() const;
    // Stops listening; no handler is called after this.
    void Close();

private:
    struct Impl;
    // Shared with the handlers under way, which outlive a closed listener.
    std::shared_ptr<Impl> m_impl;
};

// A client connect under way: host lookup and connect, bounded by a time
// limit, cancelled by Cancel or by its destruction (the handler is not called then).
class ClientConnect {
public:
    // Called once from the loop: the connected socket, or the error (the
    // resolver's own for a host that cannot be found, ETIMEDOUT past the limit).
    using Handler = std::function<void(std::error_code ec, asio::ip::tcp::socket socket)>;
    // Starts connecting to `host` (dotted IPv4 or a host name, IPv4 only) on
    // `port`, lookup and connect together bounded by `timeout`. Each address
    // the name has is tried in turn.
    ClientConnect(asio::io_context& io, std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                  Handler handler);
    ~ClientConnect();
    ClientConnect(const ClientConnect&) = delete;
    ClientConnect& operator=(const ClientConnect&) = delete;
    // Ends the attempt at once; the handler is not called.
    void Cancel();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};
