// The network side of the main window: the connection table, opening and
// closing, accepting, and the two data paths on the TCP side.
#include "log/FormatLine.h"
#include "log/Texts.h"
#include "net/LinkSocket.h"
#include "platform/StopAwareWait.h"
#include "platform/SystemError.h"
#include "ui/DialogTemplate.h"
#include "ui/QuillonDlg.h"
#include "ui/Resource.h"
#include "ui/WindowWait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

namespace {

constexpr int kHighestTcpPort = 65535;
// The shortest bound a client connect gets, whatever the window was told.
constexpr std::chrono::milliseconds kShortestConnectTimeout{1000};
constexpr int kReceivePolls = 301;                    // pending-bytes polls of one receive
constexpr std::chrono::milliseconds kReceivePollPause{10};

// Decimal value as the TCP port field is read: blanks skipped, optional sign,
// digits up to the first other character; no digits give 0.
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

std::string PeerAddress(CLinkSocket* socket) {
    std::string addr;
    unsigned port = 0;
    socket->GetPeerName(&addr, &port);
    return addr;
}

// Logs a connection's close, after the error line of a send failure that
// came while nobody was sending (a stall), if there is one.
void LogLinkClosed(CRelayDlg& dlg, CLinkSocket* link) {
    const std::string addr = PeerAddress(link);
    const std::string port = dlg.PeerPortText(link);
    if (const int err = link->TakeUnreportedError())
        dlg.AddLog(FormatLine(kFmtNetError, addr.c_str(), port.c_str(), SystemErrorText(err).c_str()));
    dlg.AddLog(FormatLine(kFmtNetDisconnect, addr.c_str(), port.c_str()));
}

}  // namespace

int CRelayDlg::TcpPortNumber() const { return DecimalValue(m_strTcpPort); }

int CRelayDlg::FindLink(std::uintptr_t id) const {
    for (int i = 0; i < MAX_LINKS; ++i)
        if (m_pLinks[i] && m_pLinks[i]->Id() == id) return i;
    return -1;
}

std::string CRelayDlg::PeerPortText(CLinkSocket* socket) {
    if (!m_pListenSocket) return std::to_string(TcpPortNumber());
    for (const auto& link : m_pLinks) {
        if (!link || link.get() != socket) continue;
        std::string addr;
        unsigned port = 0;
        // A peer whose address cannot be read shows an empty port.
        return link->GetPeerName(&addr, &port) ? std::to_string(port) : std::string();
    }
    return {};
}

bool CRelayDlg::OpenNet() {
    const int port = TcpPortNumber();
    if (IsServerSelected()) {
        m_pListenSocket = std::make_unique<CListenSocket>(this);
        // BIND names the one address to listen on; absent or empty: every address.
        if (!UsablePort(port) || !m_pListenSocket->Create(port, m_strBind.value_or("")) ||
            !m_pListenSocket->Listen(TcpSocket::kSystemBacklog)) {
            const std::string error = LastErrorText();
            AddLog(FormatLine(kFmtNetErrorNum, "", port, error.c_str()));
            m_pListenSocket.reset();
            return false;
        }
        AddLog(FormatLine(kFmtNetConnectNum, "", port));
    } else {
        m_pLinks[0] = std::make_unique<CLinkSocket>(this);
        if (!UsablePort(port) || !m_pLinks[0]->Create(0) || !ConnectClient(*m_pLinks[0], port)) {
            const std::string error = LastErrorText();
            AddLog(FormatLine(kFmtNetErrorNum, m_strIpAddr.c_str(), port, error.c_str()));
            m_pLinks[0].reset();
            return false;
        }
        AddLog(FormatLine(kFmtNetConnectNum, m_strIpAddr.c_str(), port));
    }
    for (int id : {IDC_SERVER, IDC_CLIENT, IDC_TCPPORT, IDC_IPADDR}) EnableItem(id, false);
    return true;
}

bool CRelayDlg::ConnectClient(CLinkSocket& link, int port) {
    // 接続 stays disabled while the connect runs; the caller sets it afterwards.
    const bool connectEnabled = m_template->Item(IDC_CONNECT)->isEnabled();
    EnableItem(IDC_CONNECT, false);
    // With a display the window goes on drawing itself meanwhile; without
    // one there is nothing to draw and the thread simply blocks.
    std::optional<WindowWait> windowWait;
    std::optional<StopAwareWait> stopAwareWait;
    CompletionWait* wait = nullptr;
    if (!m_context.headless) wait = &windowWait.emplace(this);
    else if (m_context.stopFd >= 0) wait = &stopAwareWait.emplace(m_context.stopFd);
    const auto timeout = std::max(m_context.connectTimeout, kShortestConnectTimeout);
    const bool connected = link.Connect(m_strIpAddr, port, timeout, wait);
    const int err = errno;
    windowWait.reset();
    EnableItem(IDC_CONNECT, connectEnabled);
    errno = err;
    return connected;
}

void CRelayDlg::CloseNet() {
    for (auto& link : m_pLinks) {
        if (!link) continue;
        LogLinkClosed(*this, link.get());
        link->Close();
        link.reset();
    }
    if (m_pListenSocket) {
        AddLog(FormatLine(kFmtNetDisconnectNum, "", TcpPortNumber()));
        m_pListenSocket->Close();
        m_pListenSocket.reset();
    }
    for (int id : {IDC_SERVER, IDC_CLIENT, IDC_TCPPORT}) EnableItem(id, true);
    EnableItem(IDC_IPADDR, !IsServerSelected());
}

long CRelayDlg::OnSockAccept(std::uintptr_t, std::intptr_t) {
    UpdateData(true);
    if (!m_pListenSocket) return 0;
    auto link = std::make_unique<CLinkSocket>(this);
    if (!m_pListenSocket->Accept(*link)) return 0;
    auto free = std::find(m_pLinks.begin(), m_pLinks.end(), nullptr);
    if (free == m_pLinks.end()) {
        // Every slot is taken: the connection is closed at once and the
        // refusal logged, so that the peer is not left hanging unserved.
        std::string addr;
        unsigned peerPort = 0;
        link->GetPeerName(&addr, &peerPort);
        const std::string reason = SystemErrorText(ECONNREFUSED);
        AddLog(FormatLine(kFmtNetError, addr.c_str(), std::to_string(peerPort).c_str(), reason.c_str()));
        link->Close();
        UpdateData(false);
        return 0;
    }
    *free = std::move(link);
    AddLog(FormatLine(kFmtNetConnect, PeerAddress(free->get()).c_str(), PeerPortText(free->get()).c_str()));
    UpdateData(false);
    emit relayStateChanged();
    return 0;
}

long CRelayDlg::OnSockClose(std::uintptr_t wParam, std::intptr_t) {
    UpdateData(true);
    const int slot = FindLink(wParam);
    if (slot < 0) return 0;  // already closed and released: nothing to touch
    LogLinkClosed(*this, m_pLinks[slot].get());
    std::unique_ptr<CLinkSocket> closing = std::move(m_pLinks[slot]);
    closing->Close();
    closing.reset();
    if (!m_pListenSocket) {
        for (int id : {IDC_SERVER, IDC_CLIENT, IDC_TCPPORT, IDC_IPADDR, IDC_CONNECT}) EnableItem(id, true);
        EnableItem(IDC_DISCONNECT, false);
        if (OpenNet()) {
            EnableItem(IDC_CONNECT, false);
            EnableItem(IDC_DISCONNECT, true);
        } else {
            CloseComm();
        }
    }
    UpdateData(false);
    emit relayStateChanged();
    return 0;
}

long CRelayDlg::OnSockReceive(std::uintptr_t wParam, std::intptr_t) {
    const int slot = FindLink(wParam);
    if (slot < 0) return 0;  // already closed and released: nothing to touch
    // The port has enough to do: the bytes wait in the kernel, and this
    // message comes again once the port has drained.
    if (!m_backlogGate.MayRead(&m_port, wParam)) return 0;
    CLinkSocket* link = m_pLinks[slot].get();
    UpdateData(true);
    BlinkTrayIcon();
    char* block = m_receiveArea.get();
    int length = 0;
    for (int poll = 0; poll < kReceivePolls; ++poll) {
        std::uint32_t pending = 0;
        if (!link->IOCtlPending(&pending) || pending == 0) {
            // A count of 0 with a byte to read must not leave it unread: read a whole block.
            if (link->DataWaiting()) {
                pending = kCommBlock;
            } else {
                std::this_thread::sleep_for(kReceivePollPause);
                continue;
            }
        }
        const int want = static_cast<int>(std::min<std::uint32_t>(pending, kCommBlock));
        length = std::max(link->Receive(block, want), 0);
        break;
    }
    if (length == 0) return 0;
    const std::string addr = PeerAddress(link);
    auto logged = MakeLogData(block, static_cast<std::size_t>(length), m_bHexDisp != 0);
    AddLog(LogLine(FormatLineHead(kFmtNetReceived, addr.c_str(), PeerPortText(link).c_str()), logged));
    SendToComm(block, length, std::move(logged));
    UpdateData(false);
    return 0;
}

void CRelayDlg::SendToNet(const unsigned char* data, int len, std::shared_ptr<const LogData> logged) {
    if (len <= 0) return;
    for (auto& link : m_pLinks) {
        // A connection whose send failed is on its way to being closed; it gets nothing more.
        if (!link || link->SendFailed()) continue;
        const std::string addr = PeerAddress(link.get());
        // Queued, never waited for: a peer that does not read holds up no one.
        const int sent = link->Send(data, len);
        if (sent >= len) {
            // Every connection's line shares the block's bytes.
            if (!logged) logged = MakeLogData(data, static_cast<std::size_t>(len), m_bHexDisp != 0);
            AddLog(LogLine(FormatLineHead(kFmtNetSent, addr.c_str(), PeerPortText(link.get()).c_str()), logged));
        } else {
            const std::string error = LastErrorText();
            AddLog(FormatLine(kFmtNetError, addr.c_str(), PeerPortText(link.get()).c_str(), error.c_str()));
        }
    }
}
