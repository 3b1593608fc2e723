// The relay's remote control (RFC2217=1): each connection's commands carried
// to the one port for every client.
//
// Policy: any client may change the port, and the change holds for every
// client until the relay disconnects (the channel keeps it through a reopen);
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
#include <cstdlib>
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

// The line errors the channel reports are the line state bits of the option,
// and the input lines the same bits of the modem state.
static_assert(kLineErrOverrun == kComLineOverrun && kLineErrParity == kComLineParityError &&
              kLineErrFrame == kComLineFramingError && kLineErrBreak == kComLineBreak);
static_assert(kModemCts == kComModemCts && kModemDsr == kComModemDsr && kModemRing == kComModemRi &&
              kModemRlsd == kComModemRlsd);

// Whether two lines agree in what a client can set.
bool SameLine(const LineSettings& a, const LineSettings& b) {
    return a.baudRate == b.baudRate && a.byteSize == b.byteSize && a.parity == b.parity && a.stopBits == b.stopBits &&
           a.xonXoff == b.xonXoff;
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

// "what(system text)", as a refusal by the port tells it.
std::string FailureText(const SerialFailure& failure) {
    return std::string(failure.what) + "(" + SystemErrorText(failure.ec) + ")";
}

// The failure of an action on a port that is not open.
SerialFailure NotOpen(const char* what) { return SerialFailure{what, std::error_code(EBADF, std::system_category())}; }

}  // namespace

LinkComPort::LinkComPort(Relay& relay, Link& link) : m_relay(relay), m_link(link) {}

std::string LinkComPort::Signature() { return kSignature; }

std::uint8_t LinkComPort::LineStateOf(const Relay& relay) {
    const SerialChannel& channel = relay.m_serial;
    if (channel.Running() && !channel.Reopening() && channel.Backlog() == 0)
        return kComLineHoldingEmpty | kComLineShiftEmpty;
    return 0;
}

std::uint32_t LinkComPort::SetBaud(std::uint32_t baud) {
    LineSettings line = LineInEffect();
    if (baud == 0) return line.baudRate;  // only asks
    line.baudRate = baud;
    const std::string asked = FormatLine(kFmtControlBaud, baud);
    if (ApplyLine(&line, asked)) LogChange(asked);
    return line.baudRate;
}

std::uint8_t LinkComPort::SetDataSize(std::uint8_t bits) {
    LineSettings line = LineInEffect();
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
    LineSettings line = LineInEffect();
    if (parity == ComParity::Ask) return ParityOf(line.parity);
    line.parity = static_cast<std::uint8_t>(static_cast<std::uint8_t>(parity) - 1);
    const std::string asked = FormatLine(kFmtControlParity, NameOf(kTextParityNames, line.parity));
    if (ApplyLine(&line, asked)) LogChange(asked);
    return ParityOf(line.parity);
}

ComStopSize LinkComPort::SetStopSize(ComStopSize stop) {
    LineSettings line = LineInEffect();
    if (stop == ComStopSize::Ask) return StopSizeOf(line.stopBits);
    line.stopBits = StopBitsOf(stop);
    const std::string asked = StopBitText(line.stopBits);
    if (ApplyLine(&line, asked)) LogChange(asked);
    return StopSizeOf(line.stopBits);
}

ComFlow LinkComPort::SetFlow(ComFlow flow) {
    LineSettings line = LineInEffect();
    if (flow == ComFlow::None || flow == ComFlow::XonXoff) {
        line.xonXoff = flow == ComFlow::XonXoff;
        const std::string asked = FormatLine(kFmtControlXonXoff, kTextXonXoffNames[line.xonXoff ? 1 : 0]);
        if (ApplyLine(&line, asked)) LogChange(asked);
    } else if (flow != ComFlow::Ask) {
        RefuseLineFlow(flow);
    }
    return line.xonXoff ? ComFlow::XonXoff : ComFlow::None;
}

bool LinkComPort::SetBreak(ComSwitch state) {
    bool& inEffect = m_relay.m_break;
    const bool on = state == ComSwitch::On;
    if (state == ComSwitch::Ask || on == inEffect) return inEffect;
    const std::string asked = FormatLine(kFmtControlBreak, on ? 1 : 0);
    WriteOutData();
    SerialFailure failure = NotOpen("RS232C Break Error");
    if (!m_relay.m_serial.Running() || !m_relay.m_serial.SetBreak(on, &failure)) {
        LogRefusal(asked, FailureText(failure));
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
    SerialFailure failure = NotOpen("RS232C Break Error");
    if (m_relay.m_serial.Running() && m_relay.m_serial.SendBreak(kTelnetBreak, &failure)) LogChange(asked);
    else LogRefusal(asked, FailureText(failure));
}

bool LinkComPort::SetDtr(ComSwitch state) {
    SetOutputLine(state, true, FormatLine(kFmtControlDtr, state == ComSwitch::On ? 1 : 0));
    return m_relay.m_dtr;
}

bool LinkComPort::SetRts(ComSwitch state) {
    SetOutputLine(state, false, FormatLine(kFmtControlRts, state == ComSwitch::On ? 1 : 0));
    return m_relay.m_rts;
}

void LinkComPort::Purge(ComPurge which) {
    const std::string asked = FormatLine(kFmtControlPurge, NameOf(kTextPurgeNames, static_cast<std::size_t>(which) - 1));
    WriteOutData();
    SerialFailure failure = NotOpen("RS232C Purge Error");
    if (m_relay.m_serial.Running() &&
        m_relay.m_serial.Purge(which != ComPurge::Transmit, which != ComPurge::Receive, &failure))
        LogChange(asked);
    else
        LogRefusal(asked, FailureText(failure));
}

std::uint8_t LinkComPort::ModemLines() {
    return static_cast<std::uint8_t>(m_relay.m_serial.ModemLines() & kComModemLines);
}

std::uint8_t LinkComPort::LineState() { return LineStateOf(m_relay); }

void LinkComPort::ClientSignature(std::string_view text) {
    // The client's text as a data line shows bytes: a log line stays one line.
    auto rendered = std::make_unique<char[]>(RenderedSize(text.size()));
    *RenderBytesTo(rendered.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), false) = '\0';
    LogChange(FormatLine(kFmtControlSignature, rendered.get()));
}

void LinkComPort::WriteOutData() {
    std::string* toPort = m_link.toPort;
    if (!toPort || toPort->empty()) return;
    m_relay.TakeFromClient(m_link, toPort->data(), toPort->size());
    toPort->clear();
}

LineSettings LinkComPort::LineInEffect() const {
    const SerialChannel& channel = m_relay.m_serial;
    if (channel.Running()) return channel.Settings().line;
    // Closed: the line it opens with.
    const RelaySettings& s = m_relay.m_settings;
    LineSettings line;
    line.baudRate = static_cast<std::uint32_t>(std::strtoul(s.strBaudRate.c_str(), nullptr, 10));
    line.byteSize = static_cast<std::uint8_t>(std::atoi(s.strByteSize.c_str()));
    line.parity = static_cast<std::uint8_t>(s.nParity);
    line.stopBits = static_cast<std::uint8_t>(s.nStopBit);
    line.xonXoff = (s.nXonXoff & 1) != 0;
    return line;
}

bool LinkComPort::ApplyLine(LineSettings* line, const std::string& asked) {
    const LineSettings wanted = *line;
    *line = LineInEffect();
    if (SameLine(wanted, *line)) return false;
    if (Locked()) {
        LogRefusal(asked, kTextLocked);
        return false;
    }
    WriteOutData();
    LineSettings next = *line;
    next.baudRate = wanted.baudRate;
    next.byteSize = wanted.byteSize;
    next.parity = wanted.parity;
    next.stopBits = wanted.stopBits;
    next.xonXoff = wanted.xonXoff;
    SerialFailure failure = NotOpen("RS232C SetCommState Error");
    if (!m_relay.m_serial.Running() || !m_relay.m_serial.SetLine(next, &failure)) {
        LogRefusal(asked, FailureText(failure));
        return false;
    }
    *line = LineInEffect();
    return true;
}

void LinkComPort::SetOutputLine(ComSwitch state, bool dtr, const std::string& asked) {
    bool& inEffect = dtr ? m_relay.m_dtr : m_relay.m_rts;
    const bool on = state == ComSwitch::On;
    if (state == ComSwitch::Ask || on == inEffect) return;
    if (Locked()) return LogRefusal(asked, kTextLocked);
    WriteOutData();
    SerialChannel& channel = m_relay.m_serial;
    std::error_code ec(EBADF, std::system_category());
    // A device without modem lines (a pseudo-terminal) takes the value asked, as the window's check boxes do.
    if (channel.Running() && !channel.Reopening())
        ec = dtr ? channel.SetLines(on, m_relay.m_rts) : channel.SetLines(m_relay.m_dtr, on);
    if (!ec) {
        inEffect = on;
        return LogChange(asked);
    }
    LogRefusal(asked, FailureText(SerialFailure{kTextLineError, ec}));
}

void LinkComPort::RefuseLineFlow(ComFlow flow) {
    const char* asked = flow == ComFlow::Hardware ? kTextFlowHardware
                        : flow == ComFlow::OnDcd  ? kTextFlowOnDcd
                                                  : kTextFlowOnDsr;
    if (Locked()) return LogRefusal(asked, kTextLocked);
    LogRefusal(asked, FormatLine("%s(%s)", kTextLineFlowError, SystemErrorText(ENOTSUP).c_str()));
}

bool LinkComPort::Locked() const { return m_relay.m_settings.bLockSettings != 0; }

void LinkComPort::LogChange(const std::string& what) {
    m_relay.AddLog(
        LogLine(FormatLine(kFmtNetControl, m_link.address.c_str(), m_relay.PeerPortText(m_link).c_str(), what.c_str())));
}

void LinkComPort::LogRefusal(const std::string& asked, const std::string& reason) {
    const std::string detail = FormatLine(kFmtRefusal, asked.c_str(), reason.c_str());
    m_relay.AddLog(
        LogLine(FormatLine(kFmtNetError, m_link.address.c_str(), m_relay.PeerPortText(m_link).c_str(), detail.c_str())));
}
