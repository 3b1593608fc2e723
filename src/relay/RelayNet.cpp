// The relay's network side: the connection table, opening and closing,
// accepting, and the two data paths on the TCP side.
#include "log/FormatLine.h"
#include "log/Texts.h"
#include "platform/CompletionWait.h"
#include "platform/Descriptors.h"
#include "platform/SystemError.h"
#include "relay/Relay.h"
#include "relay/RelayComPort.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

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

// Whether `port` can be listened on or connected to; false with errno EINVAL
// for 0 (a port text without digits), which would listen on any free port.
bool UsablePort(int port) {
    if (port >= 1 && port <= kHighestTcpPort) return true;
    errno = EINVAL;
    return false;
}

std::string PeerAddress(CLinkSocket& socket) {
    std::string addr;
    unsigned port = 0;
    socket.GetPeerName(&addr, &port);
    return addr;
}

}  // namespace

int Relay::TcpPortNumber() const { return DecimalValue(m_settings.strTcpPort); }

int Relay::FindLink(std::uintptr_t id) const {
    for (int i = 0; i < static_cast<int>(m_links.size()); ++i)
        if (m_links[i] && m_links[i]->socket.Id() == id) return i;
    return -1;
}

std::string Relay::PeerPortText(Link& link) {
    if (!m_listen) return std::to_string(TcpPortNumber());
    std::string addr;
    unsigned port = 0;
    // A peer whose address cannot be read shows an empty port.
    return link.socket.GetPeerName(&addr, &port) ? std::to_string(port) : std::string();
}

std::unique_ptr<Link> Relay::NewLink() {
    auto link = std::make_unique<Link>(this, m_places.sendQueueBytes);
    link->socket.SetDeviceQuietCheck([this] { return UntilDeviceQuiet(); });
    return link;
}

std::chrono::milliseconds Relay::UntilDeviceQuiet() const {
    using namespace std::chrono;
    if (!SerialOpen()) return milliseconds::zero();
    const steady_clock::time_point last{steady_clock::duration(m_port.lastInputTicks.load())};
    const auto quietFor = steady_clock::now() - last;
    if (quietFor >= kHalfCloseWait) return milliseconds::zero();
    return ceil<milliseconds>(kHalfCloseWait - quietFor);
}

int Relay::OpenLinkCount() const {
    return static_cast<int>(std::count_if(m_links.begin(), m_links.end(),
                                          [](const auto& l) { return l && !l->socket.PeerClosed(); }));
}

int Relay::FreeSlot() {
    auto free = std::find(m_links.begin(), m_links.end(), nullptr);
    if (free != m_links.end()) return static_cast<int>(free - m_links.begin());
    // Every slot holds a connection, most of them waiting for an answer after
    // their peer's close: the one that has waited longest gives way.
    int oldest = -1;
    for (int slot = 0; slot < static_cast<int>(m_links.size()); ++slot)
        if (m_links[slot]->socket.PeerClosed() && (oldest < 0 || m_links[slot]->since < m_links[oldest]->since))
            oldest = slot;
    if (oldest >= 0) CloseLink(oldest);
    return oldest;
}

bool Relay::LogAcknowledged(Link& link) {
    if (link.unackedLines.empty()) return true;
    const std::optional<std::uint64_t> acked = link.socket.BytesAcknowledged();
    if (!acked) return false;
    while (!link.unackedLines.empty() && link.unackedLines.front().end <= *acked) {
        AddLog(std::move(link.unackedLines.front().line));
        link.unackedLines.pop_front();
    }
    return true;
}

void Relay::OnAckWatch() {
    bool waiting = false;
    for (int slot = 0; slot < static_cast<int>(m_links.size()); ++slot) {
        if (!m_links[slot] || m_links[slot]->unackedLines.empty()) continue;
        // A reset: the blocks were not taken. The connection ends at once
        // once everything its peer sent has been read; before that its
        // reading ends it, so that no byte of the client's is lost.
        if (!LogAcknowledged(*m_links[slot])) {
            m_links[slot]->unackedLines.clear();
            if (!m_links[slot]->socket.PeerClosed()) continue;
            CloseLink(slot);
            emit stateChanged();
            continue;
        }
        waiting = waiting || !m_links[slot]->unackedLines.empty();
    }
    if (!waiting) m_ackWatch->stop();
}

bool Relay::OpenNet() {
    const int port = TcpPortNumber();
    m_rfc2217 = Rfc2217On(m_settings.strRfc2217);
    if (m_settings.bServer) {
        m_allow = AllowList::Parse(m_settings.strAllow);
        m_acceptFailing = false;
        m_listen = std::make_unique<CListenSocket>(this);
        // BIND names the one address to listen on; absent or empty: every address.
        if (!UsablePort(port) || !m_listen->Create(port, m_settings.strBind.value_or("")) ||
            !m_listen->Listen(TcpSocket::kSystemBacklog)) {
            m_networkError = SystemErrorText(errno);
            AddLog(LogLine(FormatLine(kFmtNetErrorNum, "", port, m_networkError.c_str())));
            m_listen.reset();
            return false;
        }
        AddLog(LogLine(FormatLine(kFmtNetConnectNum, "", port)));
    } else {
        m_links[0] = NewLink();
        // The server's close means a reconnect at once.
        m_links[0]->socket.SetLingerAfterPeerClose(false);
        if (!UsablePort(port) || !m_links[0]->socket.Create(0) || !ConnectClient(m_links[0]->socket, port)) {
            m_networkError = SystemErrorText(errno);
            AddLog(LogLine(FormatLine(kFmtNetErrorNum, m_settings.strIpAddr.c_str(), port, m_networkError.c_str())));
            m_links[0].reset();
            return false;
        }
        m_links[0]->since = std::chrono::system_clock::now();
        AddLog(LogLine(FormatLine(kFmtNetConnectNum, m_settings.strIpAddr.c_str(), port)));
        OpenComPort(*m_links[0]);
    }
    m_networkError.clear();
    Emit(RelayStep::NetworkOpened);
    return true;
}

bool Relay::ConnectClient(CLinkSocket& link, int port) {
    m_connecting = true;
    Emit(RelayStep::ConnectWaitBegan);
    bool connected = false;
    {
        std::unique_ptr<CompletionWait> wait = m_places.connectWait ? m_places.connectWait() : nullptr;
        const auto timeout = std::max(m_places.connectTimeout, kShortestConnectTimeout);
        connected = link.Connect(m_settings.strIpAddr, port, timeout, wait.get());
    }
    const KeepErrno keep;
    m_connecting = false;
    Emit(RelayStep::ConnectWaitEnded);
    return connected;
}

void Relay::CloseNet() {
    for (int slot = 0; slot < static_cast<int>(m_links.size()); ++slot)
        if (m_links[slot]) CloseLink(slot);
    if (m_listen) {
        AddLog(LogLine(FormatLine(kFmtNetDisconnectNum, "", TcpPortNumber())));
        m_listen->Close();
        m_listen.reset();
    }
    m_clientsSuspended = false;
    Emit(RelayStep::NetworkClosed);
}

void Relay::CloseLink(int slot) {
    Link& link = *m_links[slot];
    // What the peer took before the close is told; the rest it never got.
    LogAcknowledged(link);
    const std::string addr = PeerAddress(link.socket);
    const std::string port = PeerPortText(link);
    // A send failure that came while nobody was sending (a stall) is told first.
    if (const int err = link.socket.TakeUnreportedError())
        AddLog(LogLine(FormatLine(kFmtNetError, addr.c_str(), port.c_str(), SystemErrorText(err).c_str())));
    AddLog(LogLine(FormatLine(kFmtNetDisconnect, addr.c_str(), port.c_str())));
    std::unique_ptr<Link> closing = std::move(m_links[slot]);
    closing->socket.Close();
}

void Relay::OnSockAccept() {
    if (!m_listen) return;
    std::unique_ptr<Link> link = NewLink();
    if (!m_listen->Accept(link->socket)) return OnAcceptFailed(errno);
    m_acceptFailing = false;
    if (!Admit(link->socket)) return;
    // A connection whose peer has closed takes no place from a new one.
    const int slot = OpenLinkCount() < kMaxLinks ? FreeSlot() : -1;
    if (slot < 0) {
        // Every slot is taken: the connection is closed at once and the
        // refusal logged, so that the peer is not left hanging unserved.
        std::string addr;
        unsigned peerPort = 0;
        link->socket.GetPeerName(&addr, &peerPort);
        const std::string reason = SystemErrorText(ECONNREFUSED);
        AddLog(LogLine(FormatLine(kFmtNetError, addr.c_str(), std::to_string(peerPort).c_str(), reason.c_str())));
        link->socket.Close();
        return;
    }
    link->since = std::chrono::system_clock::now();
    Link& added = *(m_links[slot] = std::move(link));
    AddLog(LogLine(FormatLine(kFmtNetConnect, PeerAddress(added.socket).c_str(), PeerPortText(added).c_str())));
    OpenComPort(added);
    emit stateChanged();
}

void Relay::OnAcceptFailed(int err) {
    switch (AcceptFailureOf(err)) {
    case AcceptFailure::OutOfDescriptors:
    case AcceptFailure::OutOfMemory:
        // The waiting connection stays offered: without a pause this would spin.
        m_listen->PauseAccepting(kAcceptPause);
        if (m_acceptFailing) return;
        m_acceptFailing = true;
        AddLog(LogLine(FormatLine(kFmtNetErrorNum, "", TcpPortNumber(), SystemErrorText(err).c_str())));
        return;
    default:
        return;  // the peer gave up, or nothing waits: nothing to say
    }
}

bool Relay::Admit(CLinkSocket& link) {
    if (m_allow.ServesEveryone()) return true;
    std::string addr;
    unsigned port = 0;
    link.GetPeerName(&addr, &port);
    if (m_allow.Allows(addr)) return true;
    // Closed before a byte crosses; one line per address a minute at most.
    const std::optional<Ipv4Address> address = ParseIpv4(addr);
    if (!address || m_refusalLines.ShouldLog(*address, RefusalLineLimiter::Clock::now())) {
        const std::string reason = SystemErrorText(EACCES);
        AddLog(LogLine(FormatLine(kFmtNetError, addr.c_str(), std::to_string(port).c_str(), reason.c_str())));
    }
    link.Close();
    return false;
}

void Relay::OnSockClose(std::uintptr_t id) {
    const int slot = FindLink(id);
    if (slot < 0) return;  // already closed and released: nothing to touch
    CloseLink(slot);
    if (!m_listen) {
        // Client mode: the server closed the connection; connect again at once.
        Emit(RelayStep::ServerLost);
        if (OpenNet()) Emit(RelayStep::WentUp);
        else CloseComm();
    }
    emit stateChanged();
}

void Relay::OnSockReceive(std::uintptr_t id) {
    if (id == kComPortFlowWatch) return ResumeComPortClients();
    const int slot = FindLink(id);
    if (slot < 0) return;  // already closed and released: nothing to touch
    // The port has enough to do: the bytes wait in the kernel, and this
    // message comes again once the port has drained.
    // Past the outage's bound the reads go on: what clients send is logged and dropped.
    const bool dropping = m_outageLong && SerialReopening();
    if (!dropping && !m_backlogGate.MayRead(&m_port, id)) {
        if (m_rfc2217) SuspendComPortClients();
        return;
    }
    Link& link = *m_links[slot];
    emit activity();
    // One read of what is there, a block at most: the notification came
    // because a byte waits, and what is left brings the next one. A read that
    // finds nothing (the peer's urgent byte was taken meanwhile) waits for
    // the next notification rather than polling.
    char* area = m_receiveArea.data();
    const int length = std::max(link.socket.Receive(area, static_cast<int>(kCommBlock)), 0);
    if (length == 0) return;
    if (link.comPort) return ReceiveComPort(link, area, static_cast<std::size_t>(length));
    TakeFromClient(link, area, static_cast<std::size_t>(length));
}

void Relay::TakeFromClient(Link& link, const char* data, std::size_t length) {
    if (length == 0) return;
    link.bytesIn += length;
    auto block = MakeLogData(data, length, m_hex);
    AddLog(LogLine(FormatLineHead(kFmtNetReceived, PeerAddress(link.socket).c_str(), PeerPortText(link).c_str()), block));
    SendToComm(block);
}

void Relay::SendToNet(const std::shared_ptr<const LogData>& block) {
    const std::size_t len = block->bytes.size();
    if (len == 0) return;
    const std::string_view raw(reinterpret_cast<const char*>(block->bytes.data()), len);
    // Each Telnet form of the block is made once, for every client that takes it.
    TelnetBlock telnet(block->bytes);
    for (auto& link : m_links) {
        // A connection whose send failed is on its way to being closed; it gets nothing more.
        if (!link || link->socket.SendFailed()) continue;
        // The log shows the data bytes, whatever form they take on the wire.
        if (!SendToLink(*link, link->comPort ? telnet.For(link->comPort->session) : raw)) continue;
        link->bytesOut += len;
        LogLine sent(FormatLineHead(kFmtNetSent, PeerAddress(link->socket).c_str(), PeerPortText(*link).c_str()), block);
        // A peer that has closed its side may be gone without a word: TCP
        // tells only when a send meets its reset. The block counts as sent
        // once the peer has acknowledged it. Its end may have come before
        // the relay read that far: the connection's state tells at once.
        if (link->socket.PeerFinished()) {
            link->unackedLines.push_back({link->socket.BytesTaken(), std::move(sent)});
            if (!m_ackWatch->isActive()) m_ackWatch->start();
            continue;
        }
        AddLog(std::move(sent));
    }
}

bool Relay::SendToLink(Link& link, std::string_view bytes) {
    const int len = static_cast<int>(bytes.size());
    // Queued, never waited for: a peer that does not read holds up no one.
    if (link.socket.Send(bytes.data(), len) >= len) return true;
    const int err = errno;
    ++link.drops;
    // A client that closed and went away ends with its close line alone.
    if (!link.socket.PeerGone(err))
        AddLog(LogLine(FormatLine(kFmtNetError, PeerAddress(link.socket).c_str(), PeerPortText(link).c_str(),
                                  SystemErrorText(err).c_str())));
    return false;
}
