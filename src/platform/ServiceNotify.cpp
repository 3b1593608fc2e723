#include "platform/ServiceNotify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = StatusCoalescer::Clock;

// The environment variable in which the service manager names its socket.
constexpr char kNotifySocketVariable[] = "NOTIFY_SOCKET";
constexpr char kReady[] = "READY=1";
constexpr char kStatus[] = "STATUS=";
constexpr char kStopping[] = "STOPPING=1";

// A status line is one line: a line break would start a field of its own.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// The bytes of sun_path for NOTIFY_SOCKET's `address`: a path as it is, '@'
// as the NUL that starts a name in the abstract namespace; empty when the
// address is of no form this notifier speaks or does not fit.
std::string SocketPathOf(const std::string& address) {
    constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path);
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) return {};
    // A path needs room for its terminating NUL; an abstract name has none.
    if (address.size() > (address[0] == '/' ? kRoom - 1 : kRoom)) return {};
    std::string path = address;
    if (path[0] == '@') path[0] = '\0';
    return path;
}

// NOTIFY_SOCKET's value, or empty when it is not set.
std::string NotifySocketFromEnvironment() {
    const char* value = std::getenv(kNotifySocketVariable);
    return value ? value : "";
}

}  // namespace

StatusCoalescer::Step StatusCoalescer::Update(const std::string& text, Clock::time_point now) {
    if (m_shown && text == *m_shown) {
        m_waiting.reset();
        return {};
    }
    if (!m_lastAt || now >= *m_lastAt + m_gap) {
        Sent(text, now);
        return {true, std::nullopt};
    }
    m_waiting = text;
    return {false, Due()};
}

std::optional<std::string> StatusCoalescer::TakeDue(Clock::time_point now) {
    if (!m_waiting || now < *m_lastAt + m_gap) return std::nullopt;
    std::string text = std::move(*m_waiting);
    Sent(text, now);
    return text;
}

std::optional<Clock::time_point> StatusCoalescer::Due() const {
    if (!m_waiting) return std::nullopt;
    return *m_lastAt + m_gap;
}

void StatusCoalescer::Sent(const std::string& text, Clock::time_point now) {
    m_waiting.reset();
    m_shown = text;
    m_handedOut = text;
    m_lastAt = now;
}

void StatusCoalescer::SendFailed(Clock::time_point now) {
    if (!m_waiting) m_waiting = m_handedOut;
    // What the manager shows is no longer known: the same text may be sent again.
    m_shown.reset();
    m_lastAt = now;
}

ServiceNotifier::ServiceNotifier() : ServiceNotifier(NotifySocketFromEnvironment()) {}

ServiceNotifier::ServiceNotifier(const std::string& address, std::chrono::milliseconds gap)
    : m_address(SocketPathOf(address)), m_status(gap) {
    if (m_address.empty()) return;
    // Non-blocking besides MSG_DONTWAIT, so that no send can ever wait.
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

ServiceNotifier::~ServiceNotifier() {
    // No retry on EINTR: Linux has released the descriptor whatever close() returns.
    if (m_fd >= 0) close(m_fd);
}

std::optional<Clock::time_point> ServiceNotifier::Ready(const std::string& status, Clock::time_point now) {
    if (!Active()) return std::nullopt;
    m_readyOwed = true;
    const std::string line = OneLine(status);
    m_status.Sent(line, now);
    SendStatus(line, now);
    return m_status.Due();
}

std::optional<Clock::time_point> ServiceNotifier::Status(const std::string& status, Clock::time_point now) {
    if (!Active()) return std::nullopt;
    const std::string line = OneLine(status);
    if (m_status.Update(line, now).sendNow) SendStatus(line, now);
    return m_status.Due();
}

std::optional<Clock::time_point> ServiceNotifier::Flush(Clock::time_point now) {
    if (!Active()) return std::nullopt;
    if (const auto line = m_status.TakeDue(now)) SendStatus(*line, now);
    return m_status.Due();
}

void ServiceNotifier::Stopping() {
    if (!Active()) return;
    m_readyOwed = false;
    (void)Send(kStopping);
}

void ServiceNotifier::SendStatus(const std::string& text, Clock::time_point now) {
    const std::string message = (m_readyOwed ? std::string(kReady) + "\n" : std::string()) + kStatus + text;
    switch (Send(message)) {
    case SendResult::Sent:
        m_readyOwed = false;
        break;
    case SendResult::Full:
        m_status.SendFailed(now);
        break;
    case SendResult::Failed:
        // A manager that is gone or refuses is no reason to stop: the line is dropped.
        break;
    }
}

ServiceNotifier::SendResult ServiceNotifier::Send(const std::string& message) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_address.data(), m_address.size());
    // A path's length counts its NUL; an abstract name's length is exactly its bytes.
    const std::size_t pathLength = m_address.size() + (m_address[0] == '\0' ? 0 : 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
    for (;;) {
        if (sendto(m_fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), length) >= 0)
            return SendResult::Sent;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Full;
        if (errno != EINTR) return SendResult::Failed;
    }
}

namespace {

// The notifier of the free functions: the manager NOTIFY_SOCKET names at the
// call (made again when that changes), with no gap between lines (without a
// timer, a waiting line would never go out), so that a line that found the
// socket full goes with the next one.
ServiceNotifier& ProcessNotifier() {
    static std::unique_ptr<ServiceNotifier> notifier;
    static std::string notifierAddress;
    const std::string address = NotifySocketFromEnvironment();
    if (!notifier || address != notifierAddress) {
        notifier = std::make_unique<ServiceNotifier>(address, std::chrono::milliseconds{0});
        notifierAddress = address;
    }
    return *notifier;
}

}  // namespace

void NotifyServiceReady(const std::string& status) { ProcessNotifier().Ready(status, Clock::now()); }

void NotifyServiceStatus(const std::string& status) { ProcessNotifier().Status(status, Clock::now()); }

void NotifyServiceStopping() { ProcessNotifier().Stopping(); }
