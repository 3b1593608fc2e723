// The relay's network side: the connection table, opening and closing,
// accepting, and the two data paths on the TCP side.
#include "log/FormatLine.h"
#include "log/Texts.h"
#include "platform/SystemError.h"
#include "relay/Relay.h"
#include "relay/RelayComPort.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace {

constexpr int kHighestTcpPort = 65535;
// The shortest bound a client connect gets, whatever the owner asked for.
constexpr std::chrono::milliseconds kShortestConnectTimeout{1000};

// Decimal value as the TCP port setting is read: blanks skipped, optional
// sign, digits up to the first other character; no digits give 0.
int DecimalValue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
    return static_cast<int>(negative ? -value : value);
}

// Whether `port` can be listened on or connected to; 0 (a port text without
// digits) would listen on any free port.
bool UsablePort(int port) { return port >= 1 && port <= kHighestTcpPort; }

std::error_code SystemError(int err) { return std::error_code(err, std::system_category()); }

// Whether an accept failed because the process ran out of descriptors or memory.
bool OutOfResources(const std::error_code& ec) {
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

int Relay::TcpPortNumber() const { return DecimalValue(m_settings.strTcpPort); }

std::string Relay::PeerPortText(const Link& link) const {
    if (!m_settings.bServer) return std::to_string(TcpPortNumber());
    return link.portText;
}

int Relay::SlotOf(const Link& link) const {
    for (int i = 0; i < static_cast<int>(m_links.size()); ++i)
        if (m_links[i].get() == &link) return i;
    return -1;
}

bool Relay::OpenNet() {
    const int port = TcpPortNumber();
    m_rfc2217 = Rfc2217On(m_settings.strRfc2217);
    if (!m_settings.bServer) {
        if (!UsablePort(port)) {
            m_networkError = SystemErrorText(EINVAL);
            AddLog(LogLine(FormatLine(kFmtNetErrorNum, m_settings.strIpAddr.c_str(), port, m_networkError.c_str())));
            return false;
        }
        StartClientConnect(port);
        return true;
    }
    m_allow = AllowList::Parse(m_settings.strAllow);
    m_acceptFailing = false;
    m_listen = std::make_unique<Listener>(m_io);
    // BIND names the one address to listen on; absent or empty: every address.
    const std::error_code ec = UsablePort(port) ? m_listen->Listen(static_cast<std::uint16_t>(port),
                                                                    m_settings.strBind.value_or(""))
                                                 : SystemError(EINVAL);
    if (ec) {
        m_networkError = SystemErrorText(ec);
        AddLog(LogLine(FormatLine(kFmtNetErrorNum, "", port, m_networkError.c_str())));
        m_listen.reset();
        return false;
    }
    AddLog(LogLine(FormatLine(kFmtNetConnectNum, "", port)));
    m_networkError.clear();
    Emit(RelayStep::NetworkOpened);
    AcceptNext();
    return true;
}

void Relay::StartClientConnect(int port) {
    const auto timeout = std::max(m_places.connectTimeout, kShortestConnectTimeout);
    m_connect = std::make_unique<ClientConnect>(
        m_io, m_settings.strIpAddr, static_cast<std::uint16_t>(port), timeout,
        [this, port](std::error_code ec, asio::ip::tcp::socket socket) { OnClientConnected(ec, std::move(socket), port); });
    Emit(RelayStep::ConnectWaitBegan);
}

void Relay::OnClientConnected(std::error_code ec, asio::ip::tcp::socket socket, int port) {
    // The connect object goes once its handler has returned.
    std::unique_ptr<ClientConnect> done = std::move(m_connect);
    asio::post(m_io, [done = std::shared_ptr<ClientConnect>(std::move(done))] {});
    Emit(RelayStep::ConnectWaitEnded);
    if (ec) {
        m_networkError = SystemErrorText(ec);
        AddLog(LogLine(FormatLine(kFmtNetErrorNum, m_settings.strIpAddr.c_str(), port, m_networkError.c_str())));
        CloseComm();
        StateChanged();
        return;
    }
    Link& link = AddLink(0, std::move(socket));
    // The server's close means a reconnect at once.
    link.connection->SetLingerAfterPeerClose(false);
    AddLog(LogLine(FormatLine(kFmtNetConnectNum, m_settings.strIpAddr.c_str(), port)));
    m_networkError.clear();
    Emit(RelayStep::NetworkOpened);
    Emit(RelayStep::WentUp);
    StateChanged();
}

void Relay::CloseNet() {
    if (m_connect) {
        // A connect under way ends now, as if it had failed.
        m_connect.reset();
        Emit(RelayStep::ConnectWaitEnded);
        m_networkError = SystemErrorText(ECANCELED);
        AddLog(LogLine(FormatLine(kFmtNetErrorNum, m_settings.strIpAddr.c_str(), TcpPortNumber(),
                                  m_networkError.c_str())));
        CloseComm();
    }
    for (int slot = 0; slot < static_cast<int>(m_links.size()); ++slot)
        if (m_links[slot]) CloseLink(slot);
    if (m_listen) {
        AddLog(LogLine(FormatLine(kFmtNetDisconnectNum, "", TcpPortNumber())));
        m_listen->Close();
        m_listen.reset();
    }
    m_held.clear();
    m_clientsAskedToWait = false;
    Emit(RelayStep::NetworkClosed);
}

Link& Relay::AddLink(int slot, asio::ip::tcp::socket socket) {
    auto link = std::make_unique<Link>();
    Link& l = *link;
    l.id = ++m_nextLinkId;
    l.since = std::chrono::system_clock::now();
    Connection::Events events;
    events.onData = [this, &l](const unsigned char* data, std::size_t n) { OnLinkData(l, data, n); };
    events.onPeerClosed = [] {};
    events.onEnded = [this, &l](CloseReason reason, std::error_code ec) { OnLinkEnded(l, reason, ec); };
    events.onAcknowledged = [this, &l](std::uint64_t acked) { LogAcknowledged(l, acked); };
    events.untilDeviceQuiet = [this] { return UntilDeviceQuiet(); };
    l.connection = std::make_unique<Connection>(std::move(socket), m_places.sendQueueBytes, std::move(events));
    l.address = l.connection->PeerAddress();
    l.portText = std::to_string(l.connection->PeerPort());
    if (m_rfc2217) {
        l.comPort = std::make_unique<LinkComPort>(*this, l);
        l.codec = std::make_unique<TelnetCodec>(*l.comPort, LinkComPort::Signature());
    } else {
        l.codec = std::make_unique<RawCodec>();
    }
    m_links[slot] = std::move(link);
    std::string opening;
    l.codec->Open(opening);
    SendToLink(l, opening);
    ReadNext(l);
    return l;
}

void Relay::CloseLink(int slot) {
    std::unique_ptr<Link> link = std::move(m_links[slot]);
    link->held = false;
    // What the peer took before the close is told; the rest it never got.
    if (!link->unackedLines.empty())
        if (const auto acked = link->connection->Acknowledged()) LogAcknowledged(*link, *acked);
    link->connection->Close();
    AddLog(LogLine(FormatLine(kFmtNetDisconnect, link->address.c_str(), PeerPortText(*link).c_str())));
    // The record may be in the middle of its own handler: it goes once that has returned.
    asio::post(m_io, [gone = std::shared_ptr<Link>(std::move(link))] {});
}

void Relay::AcceptNext() {
    if (!m_listen) return;
    m_listen->Accept([this, alive = std::weak_ptr<bool>(m_alive)](std::error_code ec, asio::ip::tcp::socket socket) {
        if (alive.expired()) return;
        OnAccepted(ec, std::move(socket));
    });
}

void Relay::OnAccepted(std::error_code ec, asio::ip::tcp::socket socket) {
    if (!m_listen) return;
    if (ec) {
        if (ec == std::errc::operation_canceled) return;
        // Out of descriptors or memory: the listener pauses; one line per episode.
        if (OutOfResources(ec) && !m_acceptFailing) {
            m_acceptFailing = true;
            AddLog(LogLine(FormatLine(kFmtNetErrorNum, "", TcpPortNumber(), SystemErrorText(ec).c_str())));
        }
        return AcceptNext();
    }
    m_acceptFailing = false;
    AcceptNext();
    std::error_code peerError;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(peerError);
    const std::string address = peerError ? std::string() : peer.address().to_string();
    const unsigned port = peerError ? 0 : peer.port();
    if (!Admit(address, port)) return;
    // A connection whose peer has closed takes no place from a new one.
    const int slot = OpenLinkCount() < kMaxLinks ? FreeSlot() : -1;
    if (slot < 0) {
        // Every place is taken: the connection is closed at once and the
        // refusal logged, so that the peer is not left hanging unserved.
        AddLog(LogLine(FormatLine(kFmtNetError, address.c_str(), std::to_string(port).c_str(),
                                  SystemErrorText(ECONNREFUSED).c_str())));
        return;
    }
    Link& link = AddLink(slot, std::move(socket));
    AddLog(LogLine(FormatLine(kFmtNetConnect, link.address.c_str(), PeerPortText(link).c_str())));
    StateChanged();
}

bool Relay::Admit(const std::string& address, unsigned port) {
    if (m_allow.ServesEveryone()) return true;
    if (m_allow.Allows(address)) return true;
    // Closed before a byte crosses; one line per address a minute at most.
    const std::optional<Ipv4Address> parsed = ParseIpv4(address);
    if (!parsed || m_refusalLines.ShouldLog(*parsed, RefusalLineLimiter::Clock::now()))
        AddLog(LogLine(FormatLine(kFmtNetError, address.c_str(), std::to_string(port).c_str(),
                                  SystemErrorText(EACCES).c_str())));
    return false;
}

int Relay::OpenLinkCount() const {
    return static_cast<int>(std::count_if(m_links.begin(), m_links.end(),
                                          [](const auto& l) { return l && !l->connection->PeerClosed(); }));
}

int Relay::FreeSlot() {
    // Slot 0 is the client connection's in client mode; a server fills from it too.
    auto free = std::find(m_links.begin(), m_links.end(), nullptr);
    if (free != m_links.end()) return static_cast<int>(free - m_links.begin());
    // Every slot holds a connection, most of them waiting for an answer after
    // their peer's close: the one that has waited longest gives way.
    int oldest = -1;
    for (int slot = 0; slot < static_cast<int>(m_links.size()); ++slot)
        if (m_links[slot]->connection->PeerClosed() && (oldest < 0 || m_links[slot]->since < m_links[oldest]->since))
            oldest = slot;
    if (oldest >= 0) CloseLink(oldest);
    return oldest;
}

std::chrono::milliseconds Relay::UntilDeviceQuiet() const {
    using namespace std::chrono;
    if (!SerialOpen()) return milliseconds::zero();
    const auto quietFor = steady_clock::now() - m_serial.LastInput();
    if (quietFor >= kHalfCloseWait) return milliseconds::zero();
    return ceil<milliseconds>(kHalfCloseWait - quietFor);
}

void Relay::OnLinkEnded(Link& link, CloseReason reason, std::error_code ec) {
    const int slot = SlotOf(link);
    if (slot < 0) return;
    link.reason = reason;
    // A send that failed on its own (a stall, a peer that does not read) is
    // told; a peer that closed or reset ends with its close line alone.
    if (reason == CloseReason::SendFailed && ec && ec != std::errc::broken_pipe && ec != std::errc::connection_reset)
        AddLog(LogLine(FormatLine(kFmtNetError, link.address.c_str(), PeerPortText(link).c_str(),
                                  SystemErrorText(ec).c_str())));
    const bool client = !m_settings.bServer;
    CloseLink(slot);
    if (client && reason != CloseReason::Local) {
        // Client mode: the server closed the connection; connect again at once.
        Emit(RelayStep::ServerLost);
        if (!OpenNet()) CloseComm();
    }
    StateChanged();
}

void Relay::ReadNext(Link& link) {
    if (link.connection->Reading() || link.connection->PeerClosed()) return;
    if (!MayRead()) {
        // TCP holds the sender back meanwhile; its turn comes when the port has room.
        if (!link.held) {
            link.held = true;
            m_held.push_back(link.id);
        }
        AskClientsToWait(true);
        return;
    }
    link.connection->Read(kCommBlock);
}

bool Relay::MayRead() const {
    if (m_serial.Reopening()) return m_outageLong;
    return m_serial.Backlog() <= kBacklogBound;
}

void Relay::ReleaseHeld() {
    if (!MayRead()) {
        if (m_serial.Running() && !m_serial.Reopening()) m_serial.WatchDrain(kBacklogBound);
        return;
    }
    std::deque<std::uint64_t> held;
    held.swap(m_held);
    for (std::uint64_t id : held) {
        auto it = std::find_if(m_links.begin(), m_links.end(), [id](const auto& l) { return l && l->id == id; });
        if (it == m_links.end()) continue;
        (*it)->held = false;
        ReadNext(**it);
    }
    if (m_held.empty()) AskClientsToWait(false);
}

void Relay::AskClientsToWait(bool wait) {
    if (wait) {
        // The port tells when it has room again.
        if (m_serial.Running() && !m_serial.Reopening()) m_serial.WatchDrain(kBacklogBound);
    }
    if (wait == m_clientsAskedToWait) return;
    m_clientsAskedToWait = wait;
    for (auto& link : m_links) {
        if (!link) continue;
        std::string toPeer;
        if (link->codec->AskToWait(wait, toPeer)) SendToLink(*link, toPeer);
    }
}

void Relay::OnLinkData(Link& link, const unsigned char* data, std::size_t n) {
    if (m_observer) m_observer->OnActivity();
    m_toPort.clear();
    m_toPeer.clear();
    link.toPort = &m_toPort;
    link.codec->Receive(std::string_view(reinterpret_cast<const char*>(data), n), m_toPort, m_toPeer);
    link.toPort = nullptr;
    TakeFromClient(link, m_toPort.data(), m_toPort.size());
    // The link may have been closed meanwhile (a command failed it).
    if (SlotOf(link) < 0) return;
    // A client that asked us to wait gets nothing more, answers included,
    // until it lets us go on; what waits for it stays in its bounded queue.
    const bool hold = link.codec->PeerAsksToWait();
    if (!hold) link.connection->Hold(false);
    SendToLink(link, m_toPeer);
    if (hold) link.connection->Hold(true);
    ReadNext(link);
}

void Relay::TakeFromClient(Link& link, const char* data, std::size_t length) {
    if (length == 0) return;
    link.bytesIn += length;
    auto block = MakeLogData(data, length, m_hex);
    AddLog(LogLine(FormatLineHead(kFmtNetReceived, link.address.c_str(), PeerPortText(link).c_str()), block));
    SendToComm(block);
}

void Relay::SendToNet(const std::shared_ptr<const LogData>& block) {
    const std::size_t len = block->bytes.size();
    if (len == 0) return;
    // Each form of the block is made once, for every client that takes it.
    BlockForms forms(SharedBytes(block, &block->bytes));
    for (auto& link : m_links) {
        if (!link || link->connection->Reason() != CloseReason::None) continue;
        if (!link->connection->Send(link->codec->Encode(forms))) {
            ++link->drops;  // its end follows from the loop, with its line
            continue;
        }
        link->bytesOut += len;
        // The log shows the data bytes, whatever form they take on the wire.
        LogLine sent(FormatLineHead(kFmtNetSent, link->address.c_str(), PeerPortText(*link).c_str()), block);
        // A peer that has closed its side may be gone without a word: TCP
        // tells only when a send meets its reset. The block counts as sent
        // once the peer has acknowledged it. Its end may have come before
        // the relay read that far: the connection's state tells at once.
        if (link->connection->PeerFinished()) {
            link->unackedLines.push_back({link->connection->Taken(), std::move(sent)});
            link->connection->WatchAcknowledgement();
            continue;
        }
        AddLog(std::move(sent));
    }
}

void Relay::SendToLink(Link& link, const std::string& bytes) {
    if (bytes.empty() || link.connection->Reason() != CloseReason::None) return;
    if (!link.connection->Send(std::make_shared<const std::vector<unsigned char>>(bytes.begin(), bytes.end())))
        ++link.drops;
}

void Relay::LogAcknowledged(Link& link, std::uint64_t acknowledged) {
    while (!link.unackedLines.empty() && link.unackedLines.front().end <= acknowledged) {
        AddLog(std::move(link.unackedLines.front().line));
        link.unackedLines.pop_front();
    }
}

void Relay::NotifyClients(std::uint32_t lineErrors) {
    const auto lines = static_cast<std::uint8_t>(m_modemBits & kComModemLines);
    const auto errors = static_cast<std::uint8_t>(lineErrors & (kComLineOverrun | kComLineParityError |
                                                                 kComLineFramingError | kComLineBreak));
    for (auto& link : m_links) {
        if (!link) continue;
        std::string toPeer;
        link->codec->Notify(lines, errors ? static_cast<std::uint8_t>(errors | LinkComPort::LineStateOf(*this)) : 0,
                            toPeer);
        SendToLink(*link, toPeer);
    }
}
