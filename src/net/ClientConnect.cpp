#include "net/Connection.h"

#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>

#include <utility>

// The resolver's own codes, for its error texts.
#include <netdb.h>

namespace {

// ---- The POSIX way: the resolver's own code of a failed lookup.
// A Windows build gives the lookup's error as it comes (a WSA code, which is
// the system's own there).

// The error of a failed lookup as the resolver's own code (getaddrinfo's
// EAI_*), whose text the log shows: the event library turns the commonest
// ones into codes of its own, with texts of its own.
std::error_code LookupError(const std::error_code& ec) {
    if (ec.category() != asio::error::get_netdb_category()) return ec;
    switch (ec.value()) {
    case asio::error::host_not_found:
        return {EAI_NONAME, asio::error::get_addrinfo_category()};
    case asio::error::host_not_found_try_again:
        return {EAI_AGAIN, asio::error::get_addrinfo_category()};
    case asio::error::no_recovery:
        return {EAI_FAIL, asio::error::get_addrinfo_category()};
    default:
        return ec;
    }
}

}  // namespace

struct ClientConnect::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& context, Handler h)
        : io(context), resolver(context), socket(context), limit(context), handler(std::move(h)) {}

    void Start(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    void OnResolved(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results);
    void ConnectNext();
    void OnConnected(const std::error_code& ec);
    void Finish(const std::error_code& ec);
    void Cancel();

    asio::io_context& io;
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer limit;  // the whole attempt's bound
    Handler handler;
    std::vector<asio::ip::tcp::endpoint> endpoints;  // the host's addresses, tried in turn
    std::size_t next = 0;                            // the address to try next
    bool over = false;  // the handler was called, or the attempt cancelled
};

void ClientConnect::Impl::Start(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    limit.expires_after(timeout);
    limit.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->Finish(asio::error::timed_out);
    });
    // Dotted IPv4 needs no lookup (and no thread of the resolver's).
    std::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
        // From the loop, as every outcome.
        return asio::post(io, [self = shared_from_this()] { self->ConnectNext(); });
    }
    resolver.async_resolve(asio::ip::tcp::v4(), host, std::to_string(port),
                           asio::ip::tcp::resolver::numeric_service,
                           [self = shared_from_this()](const std::error_code& ec,
                                                       const asio::ip::tcp::resolver::results_type& results) {
                               self->OnResolved(ec, results);
                           });
}

void ClientConnect::Impl::OnResolved(const std::error_code& ec,
                                     const asio::ip::tcp::resolver::results_type& results) {
    if (over) return;
    if (ec) return Finish(LookupError(ec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    ConnectNext();
}

void ClientConnect::Impl::ConnectNext() {
    if (over) return;
    if (next == endpoints.size()) return Finish(asio::error::host_not_found);
    std::error_code ignored;
    socket.close(ignored);
    socket.async_connect(endpoints[next++],
                         [self = shared_from_this()](const std::error_code& ec) { self->OnConnected(ec); });
}

void ClientConnect::Impl::OnConnected(const std::error_code& ec) {
    if (over) return;
    if (!ec) return Finish({});
    // The last address's error is the attempt's.
    if (next == endpoints.size()) return Finish(ec);
    ConnectNext();
}

void ClientConnect::Impl::Finish(const std::error_code& ec) {
    if (over) return;
    Handler done = std::exchange(handler, nullptr);
    asio::ip::tcp::socket connected(io);
    if (!ec) connected = std::move(socket);
    Cancel();
    if (done) done(SystemError(ec), std::move(connected));
}

void ClientConnect::Impl::Cancel() {
    over = true;
    handler = nullptr;
    limit.cancel();
    // A lookup under way ends on the resolver's thread in its own time; its result is dropped.
    resolver.cancel();
    std::error_code ignored;
    socket.close(ignored);
}

ClientConnect::ClientConnect(asio::io_context& io, std::string host, std::uint16_t port,
                             std::chrono::milliseconds timeout, Handler handler)
    : m_impl(std::make_shared<Impl>(io, std::move(handler))) {
    m_impl->Start(host, port, timeout);
}

ClientConnect::~ClientConnect() { Cancel(); }

void ClientConnect::Cancel() { m_impl->Cancel(); }
