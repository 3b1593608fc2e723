// The relay's remote control (RFC2217=1): each connection's Telnet Com Port
// Control session, the data through it both ways, the commands carried to the
// one port for every client, the notifications of the input lines and line
// errors, and the flow control between the port's backlog and the clients.
//
// Policy: any client may change the port, and the change holds for every
// client until the relay disconnects (the record keeps it through a reopen);
// the stored settings never change. With the settings locked (DISABLE=1) a
// change of a setting is refused and the reply carries the value in effect;
// a break and a purge are actions, not settings, and are served. A change
// the port refuses gets the value still in effect. Each change is one control
// line, and each refused change one error line that names the client and
// what it asked for.
//
// Settings come one command at a time (pyserial sends the rate, the data
// bits, the parity and the stop bits in turn), while a port takes only some
// combinations: one and a half stop bits only with 5 data bits, two only with
// more. A new data size therefore takes the long stop bits that another
// client (or the settings) left in the form that goes with it, as a UART
// does with the same setting: 1.5 becomes 2 past 5 data bits, and 2 becomes
// 1.5 at 5. The client's own stop size, which follows, settles them; one
// that cannot go with its data size is refused then.
#include "relay/RelayComPort.h"

#include "log/FormatLine.h"
#include "log/RenderBytes.h"
#include "log/Texts.h"
#include "platform/SystemError.h"
#include "relay/Relay.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

// What the relay tells a client that asks for its signature.
constexpr char kSignature[] = "Quillon " QUILLON_VERSION;

// The texts of the errors that have no channel call of their own.
constexpr char kTextLineError[] = "RS232C EscapeCommFunction Error";
// Why a change was refused while the settings are locked.
constexpr char kTextLocked[] = "Settings Locked(DISABLE=1)";
// The detail of a refused change's error line: the change asked for, why it was refused.
constexpr char kFmtRefusal[] = "%s %s";
// Why flow control by the lines is refused: the relay drives the lines only as asked.
constexpr char kTextLineFlowError[] = "RS232C Flow Control Error";
// Flow control by the lines as a refusal names it: by RTS/CTS, by DCD, by DSR.
constexpr char kTextFlowHardware[] = "FLOW=RTS/CTS";
constexpr char kTextFlowOnDcd[] = "FLOW=DCD";
constexpr char kTextFlowOnDsr[] = "FLOW=DSR";

// How long Telnet's BRK holds the line in a break: the 250 ms that Linux
// gives a break of POSIX's default length (tcsendbreak with 0) and that
// pyserial's send_break lasts unless told.
constexpr std::chrono::milliseconds kTelnetBreak{250};
// The change a control line tells for Telnet's BRK: a break of this many milliseconds.
constexpr char kFmtControlTimedBreak[] = "BREAK=%lldms";

// Stop bits as the line codes them.
constexpr std::uint8_t kStopOne = 0;
constexpr std::uint8_t kStopOneAndHalf = 1;
constexpr std::uint8_t kStopTwo = 2;
// Data bits that take one and a half stop bits, and no two.
constexpr std::uint8_t kShortestByte = 5;

// The line errors a hand-off carries are the line state bits of the option.
static_assert(kLineErrOverrun == kComLineOverrun && kLineErrParity == kComLineParityError &&
              kLineErrFrame == kComLineFramingError && kLineErrBreak == kComLineBreak);
constexpr std::uint32_t kLineErrors = kLineErrOverrun | kLineErrParity | kLineErrFrame | kLineErrBreak;
// And the input lines the same bits of the modem state.
static_assert(kModemCts == kComModemCts && kModemDsr == kComModemDsr && kModemRing == kComModemRi &&
              kModemRlsd == kComModemRlsd);

// Whether two lines agree in what a client can set.
bool SameLine(const SerialLine& a, const SerialLine& b) {
    return a.baudRate == b.baudRate && a.byteSize == b.byteSize && a.parity == b.parity && a.stopBits == b.stopBits &&
           a.outX == b.outX && a.inX == b.inX;
}

// Stop bits of the option from the line's code, and back.
ComStopSize StopSizeOf(std::uint8_t stopBits) {
    switch (stopBits) {
    case kStopOneAndHalf: return ComStopSize::OneAndHalf;
    case kStopTwo: return ComStopSize::Two;
    default: return ComStopSize::One;
    }
}
std::uint8_t StopBitsOf(ComStopSize stop) {
    switch (stop) {
    case ComStopSize::OneAndHalf: return kStopOneAndHalf;
    case ComStopSize::Two: return kStopTwo;
    default: return kStopOne;
    }
}

// The stop bits `stopBits` in the form that goes with `byteSize` data bits: a
// UART's long stop bits are one and a half with 5 data bits and two with more.
std::uint8_t StopBitsWith(std::uint8_t byteSize, std::uint8_t stopBits) {
    if (stopBits == kStopOne) return kStopOne;
    return byteSize == kShortestByte ? kStopOneAndHalf : kStopTwo;
}

// Entry `index` of a list of names as the window shows them; "?" past its end.
template <std::size_t N>
const char* NameOf(const char* const (&names)[N], std::size_t index) {
    return index < N ? names[index] : "?";
}

// The option's parity numbers the line's codes from 1.
ComParity ParityOf(std::uint8_t parity) { return static_cast<ComParity>(parity + 1); }

// The control text of the stop bits `stopBits`.
std::string StopBitText(std::uint8_t stopBits) {
    return FormatLine(kFmtControlStopBit, NameOf(kTextStopBitNames, stopBits));
}

}  // namespace

// Made here, where the session's type is complete.
Link::Link(MessageWindow* wnd, std::size_t sendQueueBytes) : socket(wnd, sendQueueBytes) {}
Link::~Link() = default;

// ---- one connection's backend ----

LinkComPort::LinkComPort(Relay& relay, Link& link) : session(*this, kSignature), m_relay(relay), m_link(link) {}

std::uint32_t LinkComPort::SetBaud(std::uint32_t baud) {
    SerialLine line = LineInEffect();
    if (baud == 0) return line.baudRate;  // only asks
    line.baudRate = baud;
    const std::string asked = FormatLine(kFmtControlBaud, baud);
    if (ApplyLine(&line, asked)) LogChange(asked);
    return line.baudRate;
}

std::uint8_t LinkComPort::SetDataSize(std::uint8_t bits) {
    SerialLine line = LineInEffect();
    if (bits == 0) return line.byteSize;
    const std::uint8_t stopBefore = line.stopBits;
    line.byteSize = bits;
    line.stopBits = StopBitsWith(bits, line.stopBits);
    const std::string asked = FormatLine(kFmtControlByteSize, unsigned{bits});
    if (!ApplyLine(&line, asked)) return line.byteSize;
    // Stop bits taken along are told on the same line.
    LogChange(line.stopBits == stopBefore ? asked : asked + " " + StopBitText(line.stopBits));
    return line.byteSize;
}

ComParity LinkComPort::SetParity(ComParity parity) {
    SerialLine line = LineInEffect();
    if (parity == ComParity::Ask) return ParityOf(line.parity);
    line.parity = static_cast<std::uint8_t>(static_cast<std::uint8_t>(parity) - 1);
    const std::string asked = FormatLine(kFmtControlParity, NameOf(kTextParityNames, line.parity));
    if (ApplyLine(&line, asked)) LogChange(asked);
    return ParityOf(line.parity);
}

ComStopSize LinkComPort::SetStopSize(ComStopSize stop) {
    SerialLine line = LineInEffect();
    if (stop == ComStopSize::Ask) return StopSizeOf(line.stopBits);
    line.stopBits = StopBitsOf(stop);
    const std::string asked = StopBitText(line.stopBits);
    if (ApplyLine(&line, asked)) LogChange(asked);
    return StopSizeOf(line.stopBits);
}

ComFlow LinkComPort::SetFlow(ComFlow flow) {
    SerialLine line = LineInEffect();
    if (flow == ComFlow::None || flow == ComFlow::XonXoff) {
        line.outX = line.inX = flow == ComFlow::XonXoff;
        const std::string asked = FormatLine(kFmtControlXonXoff, kTextXonXoffNames[line.outX ? 1 : 0]);
        if (ApplyLine(&line, asked)) LogChange(asked);
    } else if (flow != ComFlow::Ask) {
        RefuseLineFlow(flow);
    }
    return line.outX ? ComFlow::XonXoff : ComFlow::None;
}

bool LinkComPort::SetBreak(ComSwitch state) {
    bool& inEffect = m_relay.m_break;
    const bool on = state == ComSwitch::On;
    if (state == ComSwitch::Ask || on == inEffect) return inEffect;
    const std::string asked = FormatLine(kFmtControlBreak, on ? 1 : 0);
    WriteOutData();
    if (!CommSetBreak(&m_relay.m_port, on)) {
        LogPortRefusal(asked);
        return inEffect;
    }
    inEffect = on;
    LogChange(asked);
    return inEffect;
}

void LinkComPort::SendBreak() {
    // A break that a client started and has not ended holds the line already.
    if (m_relay.m_break) return;
    const std::string asked = FormatLine(kFmtControlTimedBreak, static_cast<long long>(kTelnetBreak.count()));
    WriteOutData();
    if (CommSendBreak(&m_relay.m_port, kTelnetBreak)) LogChange(asked);
    else LogPortRefusal(asked);
}

bool LinkComPort::SetDtr(ComSwitch state) {
    SetOutputLine(state, m_relay.m_dtr, SerialSetDtr, FormatLine(kFmtControlDtr, state == ComSwitch::On ? 1 : 0));
    return m_relay.m_dtr;
}

bool LinkComPort::SetRts(ComSwitch state) {
    SetOutputLine(state, m_relay.m_rts, SerialSetRts, FormatLine(kFmtControlRts, state == ComSwitch::On ? 1 : 0));
    return m_relay.m_rts;
}

void LinkComPort::Purge(ComPurge which) {
    const std::string asked = FormatLine(kFmtControlPurge, NameOf(kTextPurgeNames, static_cast<std::size_t>(which) - 1));
    WriteOutData();
    if (CommPurge(&m_relay.m_port, which != ComPurge::Transmit, which != ComPurge::Receive)) LogChange(asked);
    else LogPortRefusal(asked);
}

std::uint8_t LinkComPort::ModemLines() {
    std::uint32_t bits = m_relay.m_modemBits;
    // Fresh when the port is open: a client that asks wants the lines now.
    if (m_relay.m_port.bOpen.load()) SerialModemStatus(m_relay.m_port.hComm.load(), &bits);
    return static_cast<std::uint8_t>(bits & kComModemLines);
}

std::uint8_t LinkComPort::LineState() {
    std::uint32_t queued = 0;
    const bool open = m_relay.m_port.bOpen.load();
    if (open && SerialOutputQueued(m_relay.m_port.hComm.load(), &queued) && queued == 0)
        return kComLineHoldingEmpty | kComLineShiftEmpty;
    return 0;
}

void LinkComPort::ClientSignature(std::string_view text) {
    // The client's text as a data line shows bytes: a log line stays one line.
    auto rendered = std::make_unique<char[]>(RenderedSize(text.size()));
    *RenderBytesTo(rendered.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), false) = '\0';
    LogChange(FormatLine(kFmtControlSignature, rendered.get()));
}

void LinkComPort::WriteOutData() {
    if (!toPort || toPort->empty()) return;
    m_relay.TakeFromClient(m_link, toPort->data(), toPort->size());
    toPort->clear();
}

SerialLine LinkComPort::LineInEffect() const {
    CommPort& port = m_relay.m_port;
    SerialLine line;
    if (CommGetLine(&port, &line)) return line;
    // Closed, or being reopened: the line it opens with.
    line.baudRate = port.nBaudRate;
    line.byteSize = static_cast<std::uint8_t>(port.nByteSize);
    line.parity = static_cast<std::uint8_t>(port.nParity);
    line.stopBits = static_cast<std::uint8_t>(port.nStopBits);
    line.outX = (port.nOutX & 1) != 0;
    line.inX = (port.nInX & 1) != 0;
    return line;
}

bool LinkComPort::ApplyLine(SerialLine* line, const std::string& asked) {
    const SerialLine wanted = *line;
    *line = LineInEffect();
    if (SameLine(wanted, *line)) return false;
    if (Locked()) {
        LogRefusal(asked, kTextLocked);
        return false;
    }
    WriteOutData();
    if (!CommSetLine(&m_relay.m_port, wanted)) {
        LogPortRefusal(asked);
        return false;
    }
    *line = LineInEffect();
    return true;
}

void LinkComPort::SetOutputLine(ComSwitch state, bool& inEffect, bool (*set)(CommHandle, bool),
                                const std::string& asked) {
    const bool on = state == ComSwitch::On;
    if (state == ComSwitch::Ask || on == inEffect) return;
    if (Locked()) return LogRefusal(asked, kTextLocked);
    WriteOutData();
    CommPort& port = m_relay.m_port;
    // A device without modem lines (a pseudo-terminal) takes the value asked, as the window's check boxes do.
    if (!port.bOpen.load()) errno = EBADF;
    else if (set(port.hComm.load(), on)) {
        inEffect = on;
        return LogChange(asked);
    }
    CommSetError(&port, kTextLineError);
    LogPortRefusal(asked);
}

void LinkComPort::RefuseLineFlow(ComFlow flow) {
    const char* asked = flow == ComFlow::Hardware ? kTextFlowHardware
                        : flow == ComFlow::OnDcd  ? kTextFlowOnDcd
                                                  : kTextFlowOnDsr;
    if (Locked()) return LogRefusal(asked, kTextLocked);
    const std::string reason = FormatLine("%s(%s)", kTextLineFlowError, SystemErrorText(ENOTSUP).c_str());
    LogRefusal(asked, reason.c_str());
}

bool LinkComPort::Locked() const { return m_relay.m_settings.bLockSettings != 0; }

void LinkComPort::LogChange(const std::string& what) {
    std::string addr;
    m_link.socket.GetPeerName(&addr, nullptr);
    m_relay.AddLog(LogLine(FormatLine(kFmtNetControl, addr.c_str(), m_relay.PeerPortText(m_link).c_str(), what.c_str())));
}

void LinkComPort::LogRefusal(const std::string& asked, const char* reason) {
    std::string addr;
    m_link.socket.GetPeerName(&addr, nullptr);
    const std::string detail = FormatLine(kFmtRefusal, asked.c_str(), reason);
    m_relay.AddLog(LogLine(FormatLine(kFmtNetError, addr.c_str(), m_relay.PeerPortText(m_link).c_str(), detail.c_str())));
}

void LinkComPort::LogPortRefusal(const std::string& asked) {
    CommPort& port = m_relay.m_port;
    LogRefusal(asked, port.szError);
    std::memset(port.szError, 0, sizeof port.szError);
}

// ---- a block in Telnet form ----

std::string_view TelnetBlock::For(const ComPortControl& session) {
    const bool binary = session.SendsBinary();
    std::optional<std::string>& form = binary ? m_binary : m_text;
    if (!form) {
        form.emplace();
        form->reserve(m_data.size() + m_data.size() / 128 + 16);
        ComPortControl::Encode(m_data, *form, binary);
    }
    return *form;
}

// ---- the relay's side ----

void Relay::OpenComPort(Link& link) {
    if (!m_rfc2217) return;
    link.comPort = std::make_unique<LinkComPort>(*this, link);
    std::string toClient;
    link.comPort->session.Open(toClient);
    SendComPortBytes(link, toClient);
}

void Relay::ReceiveComPort(Link& link, const char* bytes, std::size_t length) {
    LinkComPort& control = *link.comPort;
    std::string& toPort = control.dataRoom;
    std::string& toClient = control.answerRoom;
    toPort.clear();
    toClient.clear();
    control.toPort = &toPort;
    control.session.Receive(std::string_view(bytes, length), toPort, toClient);
    control.toPort = nullptr;
    TakeFromClient(link, toPort.data(), toPort.size());
    // A client that asked us to wait gets nothing more, answers included,
    // until it lets us go on; what waits for it stays in its bounded queue.
    const bool hold = control.session.SendSuspended();
    if (!hold) link.socket.HoldSending(false);
    SendComPortBytes(link, toClient);
    if (hold) link.socket.HoldSending(true);
}

void Relay::SendComPortBytes(Link& link, const std::string& bytes) {
    if (bytes.empty() || link.socket.SendFailed()) return;
    SendToLink(link, bytes);
}

void Relay::NotifyComPorts(std::uint32_t lineErrors) {
    const auto lines = static_cast<std::uint8_t>(m_modemBits & kComModemLines);
    const auto errors = static_cast<std::uint8_t>(lineErrors & kLineErrors);
    for (auto& link : m_links) {
        if (!link || !link->comPort) continue;
        std::string toClient;
        link->comPort->session.NotifyModemLines(lines, toClient);
        if (errors) link->comPort->session.NotifyLineState(errors | link->comPort->LineState(), toClient);
        SendComPortBytes(*link, toClient);
    }
}

void Relay::SuspendComPortClients() {
    if (m_clientsSuspended) return;
    // The relay takes a place of its own in the gate's queue, behind the
    // connections it holds: its turn comes once the port has drained. A gate
    // that lets it through has drained already.
    if (m_backlogGate.MayRead(&m_port, kComPortFlowWatch)) return;
    m_clientsSuspended = true;
    for (auto& link : m_links) {
        if (!link || !link->comPort || !link->comPort->session.Enabled()) continue;
        std::string toClient;
        link->comPort->session.SuspendClient(toClient);
        link->comPort->suspendedByRelay = true;
        SendComPortBytes(*link, toClient);
    }
}

void Relay::ResumeComPortClients() {
    if (!m_clientsSuspended) return;  // from an earlier network side
    if (!m_backlogGate.MayRead(&m_port, kComPortFlowWatch)) return;  // held again: its turn comes again
    m_clientsSuspended = false;
    for (auto& link : m_links) {
        if (!link || !link->comPort || !link->comPort->suspendedByRelay) continue;
        std::string toClient;
        link->comPort->session.ResumeClient(toClient);
        link->comPort->suspendedByRelay = false;
        SendComPortBytes(*link, toClient);
    }
}
