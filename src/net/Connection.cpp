#include "net/Connection.h"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <utility>

// The system's side of the socket options and counts the event library leaves out.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keepalive of every connection: the first probe after this long without
// traffic, then one every kKeepaliveInterval; after kKeepaliveProbes
// unanswered ones the connection fails, so a peer whose machine vanished
// frees its place.
constexpr std::chrono::seconds kKeepaliveIdle{60};
constexpr std::chrono::seconds kKeepaliveInterval{10};
constexpr int kKeepaliveProbes = 3;

// Most queued blocks handed to one write (one system call gathers them).
constexpr std::size_t kMostBlocksPerWrite = 16;

// ---- The POSIX way (Linux): keepalive timing, close-on-exec, acknowledged bytes.
// A Windows build puts its own beside these (SIO_KEEPALIVE_VALS, a handle
// that is not inherited, SIO_TCP_INFO).

// Sets one integer option of the descriptor `fd`.
std::error_code SetIntOption(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
    return {errno, std::system_category()};
}

// The POSIX way: the keepalive's idle time, interval and number of probes.
std::error_code SetKeepaliveTiming(int fd) {
    std::error_code ec = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count()));
    if (!ec) ec = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count()));
    if (!ec) ec = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes);
    return ec;
}

// The POSIX way: keeps the descriptor from the programs this process starts
// (the event library opens and accepts sockets without SOCK_CLOEXEC).
std::error_code KeepFromChildPrograms(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) return {};
    return {errno, std::system_category()};
}

// The POSIX way (Linux): bytes handed to the kernel that the peer has not
// acknowledged yet; nullopt once the connection was reset or failed, when
// that count no longer says what the peer took.
std::optional<std::uint64_t> UnacknowledgedBytes(int fd) {
    int unacked = 0;
    // The count first, then the state: a reset empties the queue, and a state
    // read before it could let that empty queue pass for acknowledged bytes.
    if (ioctl(fd, SIOCOUTQ, &unacked) != 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return std::nullopt;
    return static_cast<std::uint64_t>(std::max(unacked, 0));
}

// The POSIX way (Linux): whether the peer has sent its end (FIN) or the
// connection is gone, read or not.
bool PeerSentItsEnd(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_ESTABLISHED;
}

// ---- Portable.

// Gives `socket` what every connection of the relay has: urgent bytes stay in
// the stream (without this, a count of pending bytes stops at an urgent mark
// and a read can find none for ever), a block goes out at once instead of
// waiting for the peer's acknowledgement of the last one (Nagle's algorithm
// off), and an idle peer is probed.
std::error_code SetConnectionOptions(asio::ip::tcp::socket& socket) {
    std::error_code ec;
    socket.set_option(asio::socket_base::out_of_band_inline(true), ec);
    if (!ec) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) ec = SetKeepaliveTiming(socket.native_handle());
    if (!ec) ec = KeepFromChildPrograms(socket.native_handle());
    return ec;
}

// Whether a write failed with `ec` because the peer is gone (its reset).
bool PeerGone(const std::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The front blocks of a queue as the buffers of one write, without an allocation.
struct WriteBuffers {
    using value_type = asio::const_buffer;
    using const_iterator = const asio::const_buffer*;
    const_iterator begin() const { return parts.data(); }
    const_iterator end() const { return parts.data() + count; }

    std::array<asio::const_buffer, kMostBlocksPerWrite> parts;
    std::size_t count = 0;
};

}  // namespace

std::error_code SystemError(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
    return ec;
}

struct Connection::Impl : std::enable_shared_from_this<Impl> {
    // One block waiting to be written: its place in a shared buffer.
    struct Block {
        SharedBytes bytes;
        std::size_t offset;
        std::size_t size;  // bytes of it not yet written
    };

    // A timer whose wait, once replaced or stopped, never runs its action,
    // even when its expiry was already on its way.
    struct Timer {
        explicit Timer(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        unsigned generation = 0;
        bool armed = false;
    };

    Impl(asio::ip::tcp::socket s, std::size_t queueBytes, Events e)
        : socket(std::move(s)),
          bound(queueBytes),
          events(std::move(e)),
          stall(socket.get_executor()),
          linger(socket.get_executor()),
          ackWatch(socket.get_executor()),
          lastActivity(Clock::now()) {}

    void Read(std::size_t max);
    void StartRead(std::size_t max);
    void OnRead(const std::error_code& ec, std::size_t n);
    void OnPeerClosed();

    bool Send(SharedBytes bytes, std::size_t offset, std::size_t size);
    void StartWrite();
    void OnWritten(const std::error_code& ec, std::size_t n);
    void Consume(std::size_t n);
    void WaitForRoom();
    void OnStalled();
    void Hold(bool hold);
    void Fail(const std::error_code& ec);

    void OnLingerOver();
    std::optional<std::uint64_t> Acknowledged();
    void WatchAcknowledgement();
    void OnAckPoll();

    void EndLater(CloseReason why, const std::error_code& ec);
    void End(CloseReason why, const std::error_code& ec);
    void Close();

    void Arm(Timer& t, milliseconds after, void (Impl::*action)());
    void Disarm(Timer& t);

    asio::ip::tcp::socket socket;
    const std::size_t bound;  // most bytes the queue holds
    Events events;
    milliseconds stallLimit = kSendStallLimit;

    // Net to device: the peer's bytes, read only when the owner asks.
    std::unique_ptr<unsigned char[]> readArea;  // what one read fills; handed to onData
    std::size_t readCapacity = 0;
    std::size_t readDeferred = 0;  // a Read asked during onData, started once it returns
    bool reading = false;          // a Read is asked and its bytes not yet handed over
    bool delivering = false;       // onData runs: the read area must stay as it is
    bool peerClosed = false;       // the peer's end of stream was read

    // Device to net: the queue, written in order as the socket takes it.
    std::deque<Block> queue;
    std::size_t queued = 0;            // bytes in the queue, the write under way included
    std::vector<SharedBytes> writing;  // the blocks the write under way reads from
    bool writeUnderWay = false;
    bool held = false;                 // the peer asked us to stop sending
    std::error_code failure;           // why the queue failed; nothing is taken after it
    std::uint64_t taken = 0;
    std::uint64_t written = 0;
    Timer stall;  // runs while bytes wait and none goes; restarted when some go

    // After the peer's close: waiting for the device to be quiet, the queue
    // to be sent and the peer to acknowledge it.
    bool lingerAfterPeerClose = true;
    bool closeWhenSent = false;     // the device is quiet: the acknowledgement once the queue is sent
    Clock::time_point ackWaitSince;  // when the wait for the acknowledgement began; zero before
    Timer linger;
    Timer ackWatch;                  // polls the acknowledgement for the owner
    std::uint64_t acknowledgedTold = 0;

    Clock::time_point lastActivity;
    CloseReason reason = CloseReason::None;
    bool ended = false;   // onEnded came (or is the next event)
    bool closed = false;  // Close ran: nothing more happens
};

// ---- Reading

void Connection::Impl::Read(std::size_t max) {
    if (closed || ended || peerClosed || reading || max == 0) return;
    reading = true;
    // The bytes being handed over stay valid until onData returns.
    if (delivering) {
        readDeferred = max;
        return;
    }
    StartRead(max);
}

void Connection::Impl::StartRead(std::size_t max) {
    if (readCapacity < max) {
        readArea.reset(new unsigned char[max]);
        readCapacity = max;
    }
    socket.async_read_some(asio::buffer(readArea.get(), max),
                           [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                               self->OnRead(ec, n);
                           });
}

void Connection::Impl::OnRead(const std::error_code& ec, std::size_t n) {
    if (closed || ended) return;
    reading = false;
    if (ec == asio::error::eof) return OnPeerClosed();
    if (ec) return End(CloseReason::Reset, ec);
    lastActivity = Clock::now();
    delivering = true;
    if (events.onData) events.onData(readArea.get(), n);
    delivering = false;
    // The owner may have closed (or destroyed) the connection meanwhile.
    if (!closed && readDeferred > 0) StartRead(std::exchange(readDeferred, 0));
}

void Connection::Impl::OnPeerClosed() {
    peerClosed = true;
    if (!lingerAfterPeerClose) return End(CloseReason::PeerClosed, {});
    // The peer sends no more but may still read: it gets what comes during the linger.
    Arm(linger, kHalfCloseWait, &Impl::OnLingerOver);
    if (events.onPeerClosed) events.onPeerClosed();
}

// ---- Sending

bool Connection::Impl::Send(SharedBytes bytes, std::size_t offset, std::size_t size) {
    if (closed || ended || failure) return false;
    if (!bytes || offset > bytes->size() || size > bytes->size() - offset) {
        Fail(asio::error::invalid_argument);
        return false;
    }
    if (size == 0) return true;
    // A block is taken whole or not at all: the peer never gets a stream with a gap.
    if (queued + size > bound) {
        Fail(asio::error::no_buffer_space);
        return false;
    }
    queue.push_back({std::move(bytes), offset, size});
    queued += size;
    taken += size;
    // A peer that closed its side gets what comes for a while after the last block.
    if (peerClosed && !closeWhenSent) {
        ackWaitSince = {};
        Arm(linger, kHalfCloseWait, &Impl::OnLingerOver);
    }
    StartWrite();
    return true;
}

void Connection::Impl::StartWrite() {
    if (writeUnderWay || held || failure || closed || queue.empty()) return;
    WriteBuffers buffers;
    for (const Block& block : queue) {
        if (buffers.count == kMostBlocksPerWrite) break;
        buffers.parts[buffers.count++] = asio::buffer(block.bytes->data() + block.offset, block.size);
        writing.push_back(block.bytes);
    }
    writeUnderWay = true;
    WaitForRoom();
    socket.async_write_some(buffers, [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
        self->OnWritten(ec, n);
    });
}

void Connection::Impl::OnWritten(const std::error_code& ec, std::size_t n) {
    writeUnderWay = false;
    writing.clear();
    if (closed) return;
    written += n;
    if (n > 0) lastActivity = Clock::now();
    if (failure || ended) return;
    if (ec) return Fail(ec);
    Consume(n);
    if (queue.empty()) {
        Disarm(stall);
        // The device was quiet: what is left is the peer's acknowledgement.
        if (std::exchange(closeWhenSent, false)) Arm(linger, kAckPoll, &Impl::OnLingerOver);
        return;
    }
    // The stall clock counts from the last byte that went.
    if (n > 0 && !held) Arm(stall, stallLimit, &Impl::OnStalled);
    StartWrite();
}

void Connection::Impl::Consume(std::size_t n) {
    while (n > 0 && !queue.empty()) {
        Block& front = queue.front();
        const std::size_t done = std::min(n, front.size);
        front.offset += done;
        front.size -= done;
        queued -= done;
        n -= done;
        if (front.size == 0) queue.pop_front();
    }
}

void Connection::Impl::WaitForRoom() {
    if (!queue.empty() && !held && !failure && !stall.armed) Arm(stall, stallLimit, &Impl::OnStalled);
}

void Connection::Impl::OnStalled() {
    if (queue.empty() || held || failure) return;
    Fail(asio::error::timed_out);
}

void Connection::Impl::Hold(bool hold) {
    if (hold == held || failure || closed) return;
    held = hold;
    // Held bytes wait for the peer's word, not for room: no stall clock meanwhile.
    if (hold) return Disarm(stall);
    WaitForRoom();
    StartWrite();
}

void Connection::Impl::Fail(const std::error_code& ec) {
    failure = ec;
    queue.clear();
    queued = 0;
    closeWhenSent = false;
    Disarm(stall);
    // A peer that closed its side and then went away is found by the send
    // that meets its reset: it ends as a reset, not as a failed send.
    EndLater(peerClosed && PeerGone(ec) ? CloseReason::Reset : CloseReason::SendFailed, ec);
}

// ---- After the peer's close

void Connection::Impl::OnLingerOver() {
    if (ended || failure) return;
    // A peer that asked us to wait and then closed its side can never let the bytes go.
    if (held) return End(CloseReason::PeerClosed, {});
    // The device is still answering, or was a moment ago: its next bytes are the answer's.
    const milliseconds untilQuiet = events.untilDeviceQuiet ? events.untilDeviceQuiet() : milliseconds::zero();
    if (closed || ended) return;
    if (untilQuiet > milliseconds::zero()) {
        ackWaitSince = {};
        return Arm(linger, untilQuiet, &Impl::OnLingerOver);
    }
    // The answer under way goes out whole first.
    if (queued > 0) {
        closeWhenSent = true;
        return;
    }
    // Then the peer's acknowledgement of it, a stall limit at most; a reset ends the wait.
    const std::optional<std::uint64_t> acked = Acknowledged();
    if (!acked) return End(CloseReason::Reset, asio::error::connection_reset);
    const auto now = Clock::now();
    if (ackWaitSince == Clock::time_point{}) ackWaitSince = now;
    if (*acked < taken && now - ackWaitSince < stallLimit) return Arm(linger, kAckPoll, &Impl::OnLingerOver);
    End(CloseReason::PeerClosed, {});
}

std::optional<std::uint64_t> Connection::Impl::Acknowledged() {
    if (closed || failure || reason == CloseReason::Reset) return std::nullopt;
    const std::optional<std::uint64_t> unacked = UnacknowledgedBytes(socket.native_handle());
    if (!unacked) return std::nullopt;
    const std::uint64_t notTaken = queued + *unacked;
    return taken > notTaken ? taken - notTaken : 0;
}

void Connection::Impl::WatchAcknowledgement() {
    if (closed || ended || ackWatch.armed) return;
    Arm(ackWatch, kAckPoll, &Impl::OnAckPoll);
}

void Connection::Impl::OnAckPoll() {
    if (ended || failure) return;
    const std::optional<std::uint64_t> acked = Acknowledged();
    // A reset: the bytes were not taken. The connection ends at once once
    // everything its peer sent has been read; before that its reading ends
    // it, so that no byte of the peer's is lost.
    if (!acked) {
        if (peerClosed) End(CloseReason::Reset, asio::error::connection_reset);
        return;
    }
    if (*acked < taken) Arm(ackWatch, kAckPoll, &Impl::OnAckPoll);
    if (*acked <= acknowledgedTold) return;
    acknowledgedTold = *acked;
    if (events.onAcknowledged) events.onAcknowledged(*acked);
}

// ---- The end

void Connection::Impl::EndLater(CloseReason why, const std::error_code& ec) {
    asio::post(socket.get_executor(), [self = shared_from_this(), why, ec] { self->End(why, ec); });
}

void Connection::Impl::End(CloseReason why, const std::error_code& ec) {
    if (closed || ended) return;
    ended = true;
    reason = why;
    Disarm(stall);
    Disarm(linger);
    Disarm(ackWatch);
    if (events.onEnded) events.onEnded(why, SystemError(ec));
}

void Connection::Impl::Close() {
    if (closed) return;
    closed = true;
    if (!ended) reason = CloseReason::Local;
    Disarm(stall);
    Disarm(linger);
    Disarm(ackWatch);
    // Reads and writes under way end with operation_aborted; their handlers
    // keep this state (and the blocks they read from) alive until then.
    std::error_code ignored;
    socket.close(ignored);
    queue.clear();
    queued = 0;
}

void Connection::Impl::Arm(Timer& t, milliseconds after, void (Impl::*action)()) {
    const unsigned generation = ++t.generation;
    t.armed = true;
    t.timer.expires_after(std::max(after, milliseconds{1}));
    t.timer.async_wait([self = shared_from_this(), &t, generation, action](const std::error_code& ec) {
        if (ec || generation != t.generation || self->closed) return;
        t.armed = false;
        (self.get()->*action)();
    });
}

void Connection::Impl::Disarm(Timer& t) {
    ++t.generation;
    t.armed = false;
    t.timer.cancel();
}

// ---- Connection

Connection::Connection(asio::ip::tcp::socket socket, std::size_t queueBytes, Events events) {
    std::error_code ec;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (!ec) {
        m_peerAddress = peer.address().to_string();
        m_peerPort = peer.port();
    }
    const std::error_code optionsError = SetConnectionOptions(socket);
    m_impl = std::make_shared<Impl>(std::move(socket), queueBytes, std::move(events));
    if (optionsError) m_impl->EndLater(CloseReason::Reset, optionsError);
}

Connection::~Connection() { Close(); }

void Connection::Read(std::size_t max) { m_impl->Read(max); }

bool Connection::Reading() const { return m_impl->reading; }

bool Connection::Send(SharedBytes bytes, std::size_t offset, std::size_t size) {
    return m_impl->Send(std::move(bytes), offset, size);
}

void Connection::Hold(bool hold) { m_impl->Hold(hold); }

bool Connection::Held() const { return m_impl->held; }

void Connection::SetLingerAfterPeerClose(bool linger) { m_impl->lingerAfterPeerClose = linger; }

void Connection::SetStallLimit(std::chrono::milliseconds limit) { m_impl->stallLimit = limit; }

std::uint64_t Connection::Taken() const { return m_impl->taken; }

std::uint64_t Connection::Written() const { return m_impl->written; }

std::size_t Connection::Queued() const { return m_impl->queued; }

bool Connection::PeerClosed() const { return m_impl->peerClosed; }

bool Connection::PeerFinished() const {
    const Impl& d = *m_impl;
    return d.peerClosed || (d.socket.is_open() && PeerSentItsEnd(const_cast<Impl&>(d).socket.native_handle()));
}

std::optional<std::uint64_t> Connection::Acknowledged() { return m_impl->Acknowledged(); }

void Connection::WatchAcknowledgement() { m_impl->WatchAcknowledgement(); }

std::chrono::steady_clock::time_point Connection::LastActivity() const { return m_impl->lastActivity; }

CloseReason Connection::Reason() const { return m_impl->reason; }

void Connection::Close() { m_impl->Close(); }
