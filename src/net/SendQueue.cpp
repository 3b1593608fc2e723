#include "net/SendQueue.h"

#include "platform/Socket.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <climits>

namespace {

// Sets errno to `err` and gives the -1 of a failed send.
int FailCount(int err) {
    errno = err;
    return -1;
}

// Most bytes handed to one write call.
constexpr std::size_t kMaxWrite = INT_MAX;

}  // namespace

SendQueue::SendQueue(TcpSocket& socket, std::size_t capacity, std::chrono::milliseconds stallLimit,
                     FailureHandler onFailure)
    : m_socket(socket),
      m_capacity(capacity),
      m_stallLimit(stallLimit),
      m_onFailure(std::move(onFailure)),
      m_stall(std::make_unique<QTimer>()) {
    m_stall->setSingleShot(true);
    QObject::connect(m_stall.get(), &QTimer::timeout, m_stall.get(), [this] { OnStalled(); });
}

SendQueue::~SendQueue() = default;

int SendQueue::Send(const void* data, int len) {
    if (m_error) return FailCount(m_error);
    if (len < 0) return FailCount(EINVAL);
    // Room the kernel made since the last notification counts before the bound.
    if (m_pending > 0 && !m_held && !Drain()) return FailSend(errno);
    const auto size = static_cast<std::size_t>(len);
    if (m_pending + size > m_capacity) return FailSend(ENOBUFS);
    const auto* bytes = static_cast<const char*>(data);
    // The kernel may take bytes at once only while none wait: order first.
    const int taken = m_pending == 0 && !m_held ? m_socket.Send(bytes, len) : 0;
    if (taken < 0) return FailSend(errno);
    if (taken < len) Enqueue(bytes + taken, size - static_cast<std::size_t>(taken));
    return len;
}

void SendQueue::Reset() {
    StopWaiting();
    m_blocks.clear();
    m_frontSent = 0;
    m_pending = 0;
    m_error = 0;
    m_held = false;
}

void SendQueue::SetStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }

void SendQueue::Hold(bool hold) {
    if (hold == m_held || m_error) return;
    m_held = hold;
    // Held bytes wait for the peer's word, not for room: no stall clock meanwhile.
    if (hold) StopWaiting();
    else if (m_pending > 0) StartWaiting();
}

bool SendQueue::Drain() {
    bool progress = false;
    while (!m_blocks.empty()) {
        const std::string& front = m_blocks.front();
        const std::size_t left = std::min(front.size() - m_frontSent, kMaxWrite);
        const int n = m_socket.Send(front.data() + m_frontSent, static_cast<int>(left));
        if (n < 0) return false;
        if (n == 0) break;
        progress = true;
        m_frontSent += static_cast<std::size_t>(n);
        m_pending -= static_cast<std::size_t>(n);
        if (m_frontSent == front.size()) {
            m_blocks.pop_front();
            m_frontSent = 0;
        }
    }
    if (m_pending == 0) StopWaiting();
    else if (progress) m_stall->start();  // the stall clock counts from the last byte that went
    return true;
}

void SendQueue::OnWritable() {
    if (m_held) return;  // a notification that was already on its way
    if (Drain()) {
        if (m_pending == 0 && m_onDrained) m_onDrained();
        return;
    }
    const int err = errno;
    Fail(err);
    if (m_onFailure) m_onFailure(err);
}

void SendQueue::OnStalled() {
    Fail(ETIMEDOUT);
    if (m_onFailure) m_onFailure(ETIMEDOUT);
}

void SendQueue::Enqueue(const char* bytes, std::size_t size) {
    const bool wasEmpty = m_pending == 0;
    m_blocks.emplace_back(bytes, size);
    m_pending += size;
    if (wasEmpty && !m_held) StartWaiting();
}

void SendQueue::Fail(int err) {
    Reset();
    m_error = err;
}

int SendQueue::FailSend(int err) {
    Fail(err);
    return FailCount(err);
}

void SendQueue::StartWaiting() {
    // One notifier per descriptor: made when the first byte waits, kept (disabled) while none does.
    if (!m_writable || m_writable->socket() != m_socket.fd()) {
        if (m_writable) {
            m_writable->setEnabled(false);
            m_writable.release()->deleteLater();  // it may be this one's signal that runs
        }
        m_writable = std::make_unique<QSocketNotifier>(m_socket.fd(), QSocketNotifier::Write);
        QObject::connect(m_writable.get(), &QSocketNotifier::activated, m_writable.get(), [this] { OnWritable(); });
    }
    m_writable->setEnabled(true);
    m_stall->start(static_cast<int>(m_stallLimit.count()));
}

void SendQueue::StopWaiting() {
    // Disabled, a notifier no longer watches its descriptor, which may then be closed.
    if (m_writable) m_writable->setEnabled(false);
    m_stall->stop();
}
