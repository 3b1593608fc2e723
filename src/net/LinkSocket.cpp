#include "net/LinkSocket.h"

#include "app/Messages.h"

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace {

// The last identity handed to a connection object; 0 is never handed out.
std::atomic<std::uintptr_t> g_lastLinkId{0};

// Keeps errno as it is for the scope: Qt's bookkeeping after a socket call
// must not change the error the caller is about to report.
class KeepErrno {
public:
    KeepErrno() : m_saved(errno) {}
    ~KeepErrno() { errno = m_saved; }

private:
    int m_saved;
};

// A read notifier on `fd` for the calling thread that runs `onReadable` each time it fires.
template <typename Handler>
std::unique_ptr<QSocketNotifier> WatchReadable(int fd, Handler onReadable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), onReadable);
    return notifier;
}

}  // namespace

// ---- CLinkSocket ----

CLinkSocket::CLinkSocket(MessageWindow* wnd) : m_hWndNotify(wnd), m_id(++g_lastLinkId) {}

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

int CLinkSocket::Receive(void* buf, int len) {
    const int n = m_socket.Receive(buf, len);
    Rearm();
    return n;
}

int CLinkSocket::Send(const void* buf, int len) {
    const int sent = m_socket.Send(buf, len, m_stalled ? std::chrono::milliseconds{0} : m_stallLimit);
    if (sent == len)
        m_stalled = false;
    else if (errno == ETIMEDOUT)
        m_stalled = true;
    return sent;
}

bool CLinkSocket::GetPeerName(std::string* addr, unsigned* port) {
    return m_socket.GetPeerName(addr, port);
}

void CLinkSocket::Close() {
    const KeepErrno keep;
    // The notifier goes first: it must never watch a closed (and maybe reused) descriptor.
    m_notifier.reset();
    m_socket.Close();
    m_stalled = false;
    m_closePosted = false;
}

void CLinkSocket::Watch() {
    m_notifier = WatchReadable(m_socket.fd(), [this] { OnReadable(); });
}

void CLinkSocket::Rearm() {
    const KeepErrno keep;
    // A notifier left disabled after the close was posted stays so: one close notification only.
    if (m_notifier && !m_closePosted) m_notifier->setEnabled(true);
}

void CLinkSocket::OnReadable() {
    switch (m_socket.CheckReadable()) {
    case TcpSocket::ReadCheck::Data:
        m_notifier->setEnabled(false);
        Notify(WM_SOCK_RECEIVE);
        break;
    case TcpSocket::ReadCheck::Closed:
        m_notifier->setEnabled(false);
        m_closePosted = true;
        Notify(WM_SOCK_CLOSE);
        break;
    case TcpSocket::ReadCheck::Nothing:
        break;
    }
}

void CLinkSocket::Notify(unsigned msg) {
    if (m_hWndNotify) m_hWndNotify->PostMessage(msg, m_id, 0);
}

// ---- CListenSocket ----

CListenSocket::CListenSocket(MessageWindow* wnd) : m_hWndNotify(wnd) {}

CListenSocket::~CListenSocket() { Close(); }

bool CListenSocket::Create(long port) { return m_socket.Create(port, true); }

bool CListenSocket::Listen(int backlog) {
    if (!m_socket.Listen(backlog)) return false;
    m_notifier = WatchReadable(m_socket.fd(), [this] { OnReadable(); });
    return true;
}

bool CListenSocket::Accept(CLinkSocket& into) {
    const bool ok = m_socket.Accept(into.m_socket);
    const KeepErrno keep;
    if (ok) into.Watch();
    if (m_notifier) m_notifier->setEnabled(true);
    return ok;
}

bool CListenSocket::GetSockName(std::string* addr, unsigned* port) {
    return m_socket.GetSockName(addr, port);
}

void CListenSocket::Close() {
    const KeepErrno keep;
    // The notifier goes first: it must never watch a closed (and maybe reused) descriptor.
    m_notifier.reset();
    m_socket.Close();
}

void CListenSocket::OnReadable() {
    m_notifier->setEnabled(false);
    if (m_hWndNotify) m_hWndNotify->PostMessage(WM_SOCK_ACCEPT, 0, 0);
}
