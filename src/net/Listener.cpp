#include "net/Connection.h"

#include "platform/Descriptors.h"

#include <cerrno>
#include <utility>

// The system's side of what the event library leaves out.
#include <fcntl.h>

namespace {

// ---- The POSIX way: close-on-exec, and the errors accept() passes on.
// A Windows build puts its own beside these (a handle that is not inherited;
// SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there lets another program take the port).

// The POSIX way: keeps the listening descriptor from the programs this
// process starts (the event library opens it without SOCK_CLOEXEC).
std::error_code KeepFromChildPrograms(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) return {};
    return {errno, std::system_category()};
}

// ---- Portable.

// What a failed accept means (the process's descriptors, a connection that
// failed before it was taken, ...), as the system's side classifies it.
AcceptFailure FailureOf(const std::error_code& ec) {
    return ec.category() == std::system_category() ? AcceptFailureOf(ec.value()) : AcceptFailure::ListenerBroken;
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Impl> {
    using Handler = std::function<void(std::error_code ec, asio::ip::tcp::socket socket)>;

    explicit Impl(asio::io_context& context) : io(context), acceptor(context), pause(context) {}

    std::error_code Listen(std::uint16_t port, const std::string& address);
    void Accept(Handler handler);
    void StartAccept();
    void OnAccepted(unsigned from, const std::error_code& ec, asio::ip::tcp::socket socket);
    void Pause();
    void OnPauseOver(unsigned from, const std::error_code& ec);
    void Close();

    asio::io_context& io;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer pause;  // runs while accepting pauses
    Handler handler;           // the owner's, for the next connection
    bool accepting = false;    // an accept is under way
    bool paused = false;       // out of resources: no accept until the pause is over
    bool shortageTold = false; // the owner was told of this spell of shortage
    bool closed = false;
    // Counts the closes: a handler of an earlier listening finds it changed and does nothing.
    unsigned session = 0;
};

std::error_code Listener::Impl::Listen(std::uint16_t port, const std::string& address) {
    if (acceptor.is_open()) return asio::error::already_open;
    std::error_code ec;
    asio::ip::address_v4 at = asio::ip::address_v4::any();
    // Exactly four dotted decimal numbers, nothing shorter.
    if (!address.empty()) at = asio::ip::make_address_v4(address, ec);
    if (ec) return std::make_error_code(std::errc::invalid_argument);
    const asio::ip::tcp::endpoint endpoint(at, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ec = KeepFromChildPrograms(acceptor.native_handle());
    // A restarted server must not fail on its old connections in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    closed = false;
    return SystemError(ec);
}

void Listener::Impl::Accept(Handler onAccepted) {
    handler = std::move(onAccepted);
    StartAccept();
}

void Listener::Impl::StartAccept() {
    if (closed || accepting || paused || !handler || !acceptor.is_open()) return;
    accepting = true;
    acceptor.async_accept(
        [self = shared_from_this(), from = session](const std::error_code& ec, asio::ip::tcp::socket socket) {
            self->OnAccepted(from, ec, std::move(socket));
        });
}

void Listener::Impl::OnAccepted(unsigned from, const std::error_code& failure, asio::ip::tcp::socket socket) {
    if (from != session) return;
    accepting = false;
    const std::error_code ec = SystemError(failure);
    if (!ec) {
        shortageTold = false;
        return std::exchange(handler, nullptr)(ec, std::move(socket));
    }
    // The peer gave up before it was taken: the next one goes on.
    const AcceptFailure kind = FailureOf(ec);
    if (kind == AcceptFailure::ConnectionGone) return StartAccept();
    // Out of descriptors or memory the connection stays queued and the socket
    // readable: trying again at once would spin.
    if (kind != AcceptFailure::OutOfDescriptors && kind != AcceptFailure::OutOfMemory)
        return std::exchange(handler, nullptr)(ec, asio::ip::tcp::socket(io));
    // The connection waits on: taken once descriptors or memory are free again.
    Pause();
    if (std::exchange(shortageTold, true)) return;
    std::exchange(handler, nullptr)(ec, asio::ip::tcp::socket(io));
}

void Listener::Impl::Pause() {
    paused = true;
    pause.expires_after(kOutOfResourcesPause);
    pause.async_wait(
        [self = shared_from_this(), from = session](const std::error_code& ec) { self->OnPauseOver(from, ec); });
}

void Listener::Impl::OnPauseOver(unsigned from, const std::error_code& ec) {
    if (ec || from != session) return;
    paused = false;
    StartAccept();
}

void Listener::Impl::Close() {
    closed = true;
    ++session;
    accepting = false;
    paused = false;
    shortageTold = false;
    handler = nullptr;
    pause.cancel();
    std::error_code ignored;
    acceptor.close(ignored);
}

Listener::Listener(asio::io_context& io) : m_impl(std::make_shared<Impl>(io)) {}

Listener::~Listener() { Close(); }

std::error_code Listener::Listen(std::uint16_t port, const std::string& address) {
    return m_impl->Listen(port, address);
}

void Listener::Accept(std::function<void(std::error_code ec, asio::ip::tcp::socket socket)> onAccepted) {
    m_impl->Accept(std::move(onAccepted));
}

std::uint16_t Listener::Port() const {
    std::error_code ec;
    const asio::ip::tcp::endpoint local = m_impl->acceptor.local_endpoint(ec);
    return ec ? 0 : local.port();
}

void Listener::Close() { m_impl->Close(); }
