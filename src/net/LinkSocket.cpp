#include "net/LinkSocket.h"

#include "platform/Messages.h"
#include "platform/SystemError.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <utility>

namespace {

// The last identity handed to a connection object; 0 is never handed out.
std::atomic<std::uintptr_t> g_lastLinkId{0};

// A read notifier on `fd` for the calling thread that runs `onReadable` each time it fires.
template <typename Handler>
std::unique_ptr<QSocketNotifier> WatchReadable(int fd, Handler onReadable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), onReadable);
    return notifier;
}

}  // namespace

// ---- CLinkSocket ----

CLinkSocket::CLinkSocket(MessageWindow* wnd, std::size_t sendQueueBytes)
    : m_hWndNotify(wnd),
      m_queue(m_socket, sendQueueBytes, kSendStallLimit, [this](int err) { OnQueueFailure(err); }),
      m_linger(std::make_unique<QTimer>()),
      m_id(++g_lastLinkId) {
    m_linger->setSingleShot(true);
    m_linger->setInterval(static_cast<int>(kHalfCloseWait.count()));
    QObject::connect(m_linger.get(), &QTimer::timeout, m_linger.get(), [this] { OnLingerOver(); });
    m_queue.SetDrainedHandler([this] {
        // The linger was over: what is left is the peer's acknowledgement.
        if (m_closeWhenSent && !m_closePosted) {
            m_closeWhenSent = false;
            RestartLinger(kAckPoll);
        }
    });
}

CLinkSocket::~CLinkSocket() { Close(); }

bool CLinkSocket::Create(long port) { return m_socket.Create(port, false); }

bool CLinkSocket::Connect(const std::string& host, long port, std::chrono::milliseconds timeout, CompletionWait* wait) {
    const bool connected = wait ? m_socket.Connect(host, port, timeout, *wait) : m_socket.Connect(host, port, timeout);
    if (!connected) return false;
    Watch();
    return true;
}

bool CLinkSocket::IOCtlPending(std::uint32_t* count) {
    const bool ok = m_socket.PendingBytes(count);
    Rearm();
    return ok;
}

bool CLinkSocket::DataWaiting() { return m_socket.CheckReadable() == TcpSocket::ReadCheck::Data; }

int CLinkSocket::Receive(void* buf, int len) {
    const int n = m_socket.Receive(buf, len);
    Rearm();
    return n;
}

int CLinkSocket::Send(const void* buf, int len) {
    const int sent = m_queue.Send(buf, len);
    const KeepErrno keep;
    if (sent < 0) {
        PostClose();
        return sent;
    }
    m_bytesTaken += static_cast<std::uint64_t>(sent);
    // A peer that closed its side gets what comes for a while after the last block.
    if (m_readEnded && !m_closePosted && !m_closeWhenSent) RestartLinger(kHalfCloseWait);
    return sent;
}

std::optional<std::uint64_t> CLinkSocket::BytesAcknowledged() {
    if (SendFailed() || !m_socket.IsOpen()) return std::nullopt;
    const std::optional<std::uint32_t> unacked = m_socket.Unacknowledged();
    if (!unacked) return std::nullopt;
    const std::uint64_t notTaken = m_queue.Pending() + *unacked;
    return m_bytesTaken > notTaken ? m_bytesTaken - notTaken : 0;
}

bool CLinkSocket::PeerGone(int err) const { return m_readEnded && (err == EPIPE || err == ECONNRESET); }

int CLinkSocket::TakeUnreportedError() { return std::exchange(m_unreportedError, 0); }

bool CLinkSocket::GetPeerName(std::string* addr, unsigned* port) {
    std::string liveAddr;
    unsigned livePort = 0;
    // A connection's peer stays the same until it is closed: asked once
    // (every log line of the connection names it).
    if (!m_peerKnown && m_socket.GetPeerName(&liveAddr, &livePort)) {
        m_peerAddr = liveAddr;
        m_peerPort = livePort;
        m_peerKnown = true;
    } else if (!m_peerKnown) {
        return false;
    }
    if (addr) *addr = m_peerAddr;
    if (port) *port = m_peerPort;
    return true;
}

void CLinkSocket::Close() {
    const KeepErrno keep;
    // The notifiers go first: they must never watch a closed (and maybe reused) descriptor.
    m_notifier.reset();
    m_queue.Reset();
    m_linger->stop();
    m_socket.Close();
    m_peerAddr.clear();
    m_peerPort = 0;
    m_peerKnown = false;
    m_unreportedError = 0;
    m_readEnded = false;
    m_closePosted = false;
    m_closeWhenSent = false;
    m_bytesTaken = 0;
    m_ackWaitSince = {};
}

void CLinkSocket::Watch() {
    RememberPeer();
    m_notifier = WatchReadable(m_socket.fd(), [this] { OnReadable(); });
}

void CLinkSocket::RememberPeer() {
    const KeepErrno keep;
    GetPeerName(nullptr, nullptr);
}

void CLinkSocket::Rearm() {
    const KeepErrno keep;
    // Once the peer's end was seen nothing more is read: one close notification only.
    if (m_notifier && !m_readEnded && !m_closePosted) m_notifier->setEnabled(true);
}

void CLinkSocket::OnReadable() {
    switch (m_socket.CheckReadable()) {
    case TcpSocket::ReadCheck::Data:
        m_notifier->setEnabled(false);
        Notify(WM_SOCK_RECEIVE);
        break;
    case TcpSocket::ReadCheck::Closed:
        m_notifier->setEnabled(false);
        m_readEnded = true;
        // The peer sends no more but may still read: it gets what comes during the linger.
        if (m_lingerAfterPeerClose) RestartLinger(kHalfCloseWait);
        else PostClose();
        break;
    case TcpSocket::ReadCheck::Failed:
        PostClose();
        break;
    case TcpSocket::ReadCheck::Nothing:
        break;
    }
}

void CLinkSocket::OnQueueFailure(int err) {
    // A peer that closed and then went away while it was still sent to ends
    // as a close, not as an error.
    m_unreportedError = PeerGone(err) ? 0 : err;
    PostClose();
}

void CLinkSocket::OnLingerOver() {
    // A peer that asked us to wait and then closed its side can never let the bytes go.
    if (m_queue.Held()) return PostClose();
    // The device is still answering, or was a moment ago: its next bytes are the answer's.
    if (const auto untilQuiet = m_untilDeviceQuiet ? m_untilDeviceQuiet() : std::chrono::milliseconds::zero();
        untilQuiet > std::chrono::milliseconds::zero()) {
        m_ackWaitSince = {};
        return RestartLinger(untilQuiet);
    }
    // The answer under way goes out whole first.
    if (m_queue.Pending() > 0) {
        m_closeWhenSent = true;
        return;
    }
    // Then the peer's acknowledgement of it, a stall limit at most; a reset ends the wait.
    const std::optional<std::uint64_t> acked = BytesAcknowledged();
    const auto now = std::chrono::steady_clock::now();
    if (m_ackWaitSince == std::chrono::steady_clock::time_point{}) m_ackWaitSince = now;
    if (acked && *acked < m_bytesTaken && now - m_ackWaitSince < m_queue.StallLimit()) return RestartLinger(kAckPoll);
    PostClose();
}

void CLinkSocket::RestartLinger(std::chrono::milliseconds after) {
    m_linger->start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(after.count(), 1)));
}

void CLinkSocket::PostClose() {
    if (m_closePosted) return;
    m_closePosted = true;
    m_closeWhenSent = false;
    if (m_notifier) m_notifier->setEnabled(false);
    m_linger->stop();
    Notify(WM_SOCK_CLOSE);
}

void CLinkSocket::Notify(unsigned msg) {
    if (m_hWndNotify) m_hWndNotify->PostMessage(msg, m_id, 0);
}

// ---- CListenSocket ----

CListenSocket::CListenSocket(MessageWindow* wnd) : m_hWndNotify(wnd), m_resume(std::make_unique<QTimer>()) {
    m_resume->setSingleShot(true);
    QObject::connect(m_resume.get(), &QTimer::timeout, m_resume.get(), [this] {
        if (m_notifier) m_notifier->setEnabled(true);
    });
}

CListenSocket::~CListenSocket() { Close(); }

bool CListenSocket::Create(long port, const std::string& address) { return m_socket.Create(port, true, address); }

bool CListenSocket::Listen(int backlog) {
    if (!m_socket.Listen(backlog)) return false;
    m_notifier = WatchReadable(m_socket.fd(), [this] { OnReadable(); });
    return true;
}

bool CListenSocket::Accept(CLinkSocket& into) {
    const bool ok = m_socket.Accept(into.m_socket);
    const KeepErrno keep;
    if (ok) into.Watch();
    if (m_notifier && !m_resume->isActive()) m_notifier->setEnabled(true);
    return ok;
}

void CListenSocket::PauseAccepting(std::chrono::milliseconds pause) {
    if (m_notifier) m_notifier->setEnabled(false);
    m_resume->start(static_cast<int>(pause.count()));
}

bool CListenSocket::GetSockName(std::string* addr, unsigned* port) {
    return m_socket.GetSockName(addr, port);
}

void CListenSocket::Close() {
    const KeepErrno keep;
    // The notifier goes first: it must never watch a closed (and maybe reused) descriptor.
    m_resume->stop();
    m_notifier.reset();
    m_socket.Close();
}

void CListenSocket::OnReadable() {
    m_notifier->setEnabled(false);
    if (m_hWndNotify) m_hWndNotify->PostMessage(WM_SOCK_ACCEPT, 0, 0);
}
