/*
 * Runs the server side of a Telnet session with the Com Port Control option, between one client
 * and a serial port behind ComPortBackend. Receive feeds the client's bytes through a state
 * machine (m_rx) kept between calls, so a command may be split over blocks at any byte. Port data
 * is appended to toPort, answers to toClient, and settings are applied through m_port while the
 * block is still being parsed. Port commands and notifications take effect once the client has
 * offered option 44 and Negotiate has agreed. For the other direction, Encode escapes the port's
 * data and the Notify methods report line changes, using the masks the client set.
 */
#include "net/ComPortControl.h"

#include <cstring>
#include <utility>

namespace {

// Telnet command bytes.
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kBrk = 243;
constexpr std::uint8_t kSe = 240;

// Telnet options the session knows.
constexpr std::uint8_t kOptBinary = 0;
constexpr std::uint8_t kOptSga = 3;
constexpr std::uint8_t kOptComPort = 44;

// The bytes of Telnet's rule for a bare CR outside BINARY.
constexpr char kCr = '\r';
constexpr char kNul = '\0';

// Com Port Control command codes as the client sends them.
constexpr std::uint8_t kSignature = 0;
constexpr std::uint8_t kSetBaud = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kNotifyLineState = 6;
constexpr std::uint8_t kNotifyModemState = 7;
constexpr std::uint8_t kFlowSuspend = 8;
constexpr std::uint8_t kFlowResume = 9;
constexpr std::uint8_t kSetLineMask = 10;
constexpr std::uint8_t kSetModemMask = 11;
constexpr std::uint8_t kPurgeData = 12;
// The server sends each code plus this.
constexpr std::uint8_t kServer = 100;

// SET-CONTROL values (outbound flow, break, DTR, RTS, inbound flow).
constexpr std::uint8_t kFlowAsk = 0;
constexpr std::uint8_t kFlowNone = 1;
constexpr std::uint8_t kFlowXonXoff = 2;
constexpr std::uint8_t kFlowHardware = 3;
constexpr std::uint8_t kBreakAsk = 4;
constexpr std::uint8_t kBreakOn = 5;
constexpr std::uint8_t kBreakOff = 6;
constexpr std::uint8_t kDtrAsk = 7;
constexpr std::uint8_t kDtrOn = 8;
constexpr std::uint8_t kDtrOff = 9;
constexpr std::uint8_t kRtsAsk = 10;
constexpr std::uint8_t kRtsOn = 11;
constexpr std::uint8_t kRtsOff = 12;
constexpr std::uint8_t kInFlowAsk = 13;
constexpr std::uint8_t kInFlowNone = 14;
constexpr std::uint8_t kInFlowXonXoff = 15;
constexpr std::uint8_t kInFlowHardware = 16;
constexpr std::uint8_t kFlowDcd = 17;    // outbound flow on DCD
constexpr std::uint8_t kInFlowDtr = 18;  // inbound flow on DTR
constexpr std::uint8_t kFlowDsr = 19;    // outbound flow on DSR
// Control casts the client's byte straight to ComFlow and casts the port's answer back into the
// reply, so these enumerators must keep the values used on the wire.
static_assert(static_cast<std::uint8_t>(ComFlow::Hardware) == kFlowHardware &&
              static_cast<std::uint8_t>(ComFlow::OnDcd) == kFlowDcd && static_cast<std::uint8_t>(ComFlow::OnDsr) == kFlowDsr);

// Appends IAC `verb` `opt`.
void AppendVerb(std::string& out, std::uint8_t verb, std::uint8_t opt) {
    const char bytes[] = {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(opt)};
    out.append(bytes, sizeof bytes);
}

// Whether the session agrees to option `opt` on the client's side (`him`) or on ours.
bool Accepts(bool him, std::uint8_t opt) {
    // BINARY and SGA are taken in both directions, Com Port Control when the client offers it
    // (WILL 44). A client's DO 44 is therefore refused with WONT 44, and an unknown option such as
    // DO 1 with WONT 1.
    if (opt == kOptBinary || opt == kOptSga) return true;
    return him && opt == kOptComPort;
}

// The change bits between the input lines `before` and `now`.
std::uint8_t ModemDeltas(std::uint8_t before, std::uint8_t now) {
    // The XOR leaves the bits that differ, so CTS, DSR and RLSD count a change either way.
    const std::uint8_t changed = before ^ now;
    std::uint8_t deltas = 0;
    if (changed & kComModemCts) deltas |= kComModemDeltaCts;
    if (changed & kComModemDsr) deltas |= kComModemDeltaDsr;
    if (changed & kComModemRlsd) deltas |= kComModemDeltaRlsd;
    // RI counts when it goes from on to off. A ring that starts yields no change bit here; it
    // shows through the RI line bit itself.
    if ((before & kComModemRi) && !(now & kComModemRi)) deltas |= kComModemRiTrailingEdge;
    return deltas;
}

// The inbound SET-CONTROL value that goes with the outbound flow `flow`.
std::uint8_t InboundFlowCode(ComFlow flow) {
    // Flow on DCD or DSR concerns the outbound side alone, so it falls to the default and is
    // reported as no inbound flow.
    switch (flow) {
    case ComFlow::XonXoff: return kInFlowXonXoff;
    case ComFlow::Hardware: return kInFlowHardware;
    default: return kInFlowNone;
    }
}

// What a SET-CONTROL value asks of a switched line whose ask/on/off values start at `ask`.
ComSwitch SwitchOf(std::uint8_t value, std::uint8_t ask) {
    // The three values lie in the order ask, on, off. With ask = 7 (DTR), 7 gives Ask, 8 gives On
    // and 9 gives Off. Anything else would also give Off, so Control passes a value after its case
    // labels have limited it to the three.
    if (value == ask) return ComSwitch::Ask;
    return value == ask + 1 ? ComSwitch::On : ComSwitch::Off;
}

}  // namespace

ComPortControl::ComPortControl(ComPortBackend& port, std::string signature)
    : m_port(port), m_signature(std::move(signature)) {}

// Asks for BINARY in each direction separately: WILL for what we send, DO for what the client
// sends. Until the client agrees, the CR NUL rule stays in force for that direction. Com Port
// Control is not requested here; the client has to offer it.
void ComPortControl::Open(std::string& toClient) {
    Request(false, kOptBinary, toClient);
    Request(true, kOptBinary, toClient);
}

void ComPortControl::Receive(std::string_view in, std::string& toPort, std::string& toClient) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        // Plain data is taken as a whole run up to the next IAC; the other states consume one byte
        // per turn.
        if (m_rx == Rx::Data) {
            pos = TakeData(in, pos, toPort);
            continue;
        }
        const auto b = static_cast<std::uint8_t>(in[pos++]);
        switch (m_rx) {
        case Rx::Data: break;  // handled above
        case Rx::Iac: TakeCommand(b, toPort); break;
        // The state returns to Data before the option byte is handled, as a negotiation is
        // complete with its third byte.
        case Rx::Will: m_rx = Rx::Data; Negotiate(kWill, b, toClient); break;
        case Rx::Wont: m_rx = Rx::Data; Negotiate(kWont, b, toClient); break;
        case Rx::Do: m_rx = Rx::Data; Negotiate(kDo, b, toClient); break;
        case Rx::Dont: m_rx = Rx::Data; Negotiate(kDont, b, toClient); break;
        case Rx::Sb:
            if (b == kIac) m_rx = Rx::SbIac;
            else KeepSb(b);
            break;
        case Rx::SbIac:
            // Inside a sub-negotiation a doubled IAC stands for one value byte 255, and IAC SE
            // ends it.
            if (b == kIac) {
                KeepSb(b);
                m_rx = Rx::Sb;
            } else if (b == kSe) {
                m_rx = Rx::Data;
                // An overlong sub-negotiation is dropped whole, so that no command is carried out
                // on a value that was cut short.
                if (!m_sbOverflow) Subnegotiation(toClient);
            } else {
                TakeCommand(b, toPort);  // IAC and a command inside: the sub-negotiation was broken off
            }
            break;
        }
    }
}

std::size_t ComPortControl::TakeData(std::string_view in, std::size_t pos, std::string& toPort) {
    const char* start = in.data() + pos;
    const std::size_t left = in.size() - pos;
    const void* iac = std::memchr(start, kIac, left);
    // For the bytes 41 42 FF F3 from pos 0, length is 2: two bytes go to the port, the state
    // becomes Iac and the result is 3, where Receive reads F3 as the command.
    const std::size_t length = iac ? static_cast<std::size_t>(static_cast<const char*>(iac) - start) : left;
    if (ReceivesBinary()) {
        toPort.append(start, length);
        // Binary data ends the wait for a NUL after an earlier CR; otherwise a genuine NUL could
        // be swallowed once BINARY is switched off again.
        if (length != 0) m_crPending = false;
    } else {
        for (std::size_t i = 0; i < length; ++i) PutData(static_cast<std::uint8_t>(start[i]), toPort);
    }
    if (!iac) return in.size();
    m_rx = Rx::Iac;
    return pos + length + 1;
}

void ComPortControl::PutData(std::uint8_t b, std::string& toPort) {
    // Outside BINARY a client sends a bare CR as CR NUL, and the NUL is padding. So 0D 00 reaches
    // the port as 0D, while 0D 0A passes unchanged. The flag is a member because the NUL may come
    // in the next block.
    const bool dropNul = m_crPending && b == 0;
    m_crPending = b == static_cast<std::uint8_t>(kCr) && !ReceivesBinary();
    if (!dropNul) toPort.push_back(static_cast<char>(b));
}

void ComPortControl::KeepSb(std::uint8_t b) {
    if (m_sbLength == m_sb.size()) {
        m_sbOverflow = true;
        return;
    }
    m_sb[m_sbLength++] = b;
}

void ComPortControl::TakeCommand(std::uint8_t b, std::string& toPort) {
    // Data is the state after any command that needs no further byte; the cases below that do need
    // one override it.
    m_rx = Rx::Data;
    switch (b) {
    // IAC IAC is one data byte 255. It goes through PutData so that it also clears a pending CR.
    case kIac: PutData(kIac, toPort); break;
    case kWill: m_rx = Rx::Will; break;
    case kWont: m_rx = Rx::Wont; break;
    case kDo: m_rx = Rx::Do; break;
    case kDont: m_rx = Rx::Dont; break;
    case kSb:
        m_rx = Rx::Sb;
        m_sbLength = 0;
        m_sbOverflow = false;
        break;
    case kBrk: m_port.SendBreak(); break;
    default: break;  // NOP, GA, AYT, a stray SE and the like carry nothing for the port
    }
}

void ComPortControl::Negotiate(std::uint8_t verb, std::uint8_t opt, std::string& toClient) {
    const bool him = verb == kWill || verb == kWont;
    const bool enable = verb == kWill || verb == kDo;
    Option& option = m_options[opt];
    Q& q = him ? option.him : option.us;
    // The client's reply to Request settles the state without another answer, because answering an
    // answer could go on without end. After our WILL 0, a DO 0 makes it Yes and a DONT 0 makes it
    // No.
    if (q == Q::WantYes) {  // the answer to our own request
        q = enable ? Q::Yes : Q::No;
        if (enable) Changed(him, opt, true, toClient);
        return;
    }
    if ((q == Q::Yes) == enable) return;  // no change asked: a repeat or an answer to our answer
    if (enable && !Accepts(him, opt)) {
        // A refusal is sent once for each side of an option; repeats of the same request are met
        // with silence.
        bool& refused = him ? option.himRefused : option.usRefused;
        if (!refused) AppendVerb(toClient, him ? kDont : kWont, opt);
        refused = true;
        return;
    }
    std::uint8_t& switches = him ? option.himSwitches : option.usSwitches;
    // The count covers changes the client starts and we agree to; refusals and answers to our own
    // requests do not use it up.
    if (switches == kMaxSwitches) return;  // switched too often: it stays as it is
    ++switches;
    q = enable ? Q::Yes : Q::No;
    // The answer mirrors the request: WILL gets DO, WONT gets DONT, DO gets WILL and DONT gets
    // WONT. It is appended before Changed runs, so the client reads the agreement ahead of the
    // first notifications.
    AppendVerb(toClient, enable ? (him ? kDo : kWill) : (him ? kDont : kWont), opt);
    Changed(him, opt, enable, toClient);
}

void ComPortControl::Request(bool him, std::uint8_t opt, std::string& toClient) {
    Q& q = him ? m_options[opt].him : m_options[opt].us;
    // A side that is already on or still awaiting its answer is not asked again.
    if (q != Q::No) return;
    q = Q::WantYes;
    AppendVerb(toClient, him ? kDo : kWill, opt);
}

void ComPortControl::Changed(bool him, std::uint8_t opt, bool enabled, std::string& toClient) {
    if (!him || opt != kOptComPort) return;
    if (!enabled) {
        // With the option off, Subnegotiation ignores a FLOWCONTROL-RESUME, so a suspension left
        // in place could not be lifted by the client.
        m_sendSuspended = false;
        return;
    }
    // The client learns the lines at once, even when none is on: a client
    // (pyserial) refuses to read them before its first notification.
    m_modemLines = m_port.ModemLines() & kComModemLines;
    AppendCommand(toClient, kServer + kNotifyModemState, static_cast<std::uint8_t>(m_modemLines & m_modemMask));
    AppendCommand(toClient, kServer + kNotifyLineState, static_cast<std::uint8_t>(m_port.LineState() & m_lineMask));
}

void ComPortControl::Subnegotiation(std::string& toClient) {
    // The first byte is the option and the second the command, so two bytes are the least that can
    // be acted on. The value after them may be empty, which several commands take as a question.
    if (m_sbLength < 2 || m_sb[0] != kOptComPort || !Enabled()) return;
    Command(m_sb[1], std::span<const std::uint8_t>(m_sb.data() + 2, m_sbLength - 2), toClient);
}

void ComPortControl::Command(std::uint8_t cmd, std::span<const std::uint8_t> value, std::string& toClient) {
    const std::uint8_t reply = kServer + cmd;
    if (cmd == kSignature) {
        // An empty signature asks for ours; one with text tells the client's. That text is a view
        // into m_sb, which the next sub-negotiation overwrites.
        if (value.empty()) {
            AppendCommand(toClient, reply, std::span(reinterpret_cast<const std::uint8_t*>(m_signature.data()), m_signature.size()));
        } else {
            m_port.ClientSignature(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
        }
        return;
    }
    if (cmd == kSetBaud) {
        if (value.size() != 4) return;
        // The rate travels as four bytes, highest first: 00 00 25 80 is 0x25 * 256 + 0x80 = 9472 +
        // 128 = 9600. The reply carries the rate the port returned, which may differ from the one
        // wanted.
        const std::uint32_t wanted = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                                     std::uint32_t{value[2]} << 8 | value[3];
        const std::uint32_t baud = m_port.SetBaud(wanted);
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                      static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
        AppendCommand(toClient, reply, bytes);
        return;
    }
    const bool none = value.empty();
    if (cmd == kNotifyModemState || cmd == kNotifyLineState || cmd == kFlowSuspend || cmd == kFlowResume) {
        if (!none) return;
        if (cmd == kFlowSuspend || cmd == kFlowResume) {
            // Records whether the client wants our data held back. Encode does not look at it, so
            // the holding back is up to the caller.
            m_sendSuspended = cmd == kFlowSuspend;
        } else if (cmd == kNotifyLineState) {
            AppendCommand(toClient, reply, m_port.LineState());  // a poll: the whole state, unmasked
        } else {
            const std::uint8_t lines = m_port.ModemLines() & kComModemLines;
            // A poll reports the lines without the mask, with the changes since the last known
            // state. Storing the lines afterwards keeps the same change from being reported twice.
            AppendCommand(toClient, reply, static_cast<std::uint8_t>(lines | ModemDeltas(m_modemLines, lines)));
            m_modemLines = lines;
        }
        return;
    }
    // The remaining commands take exactly one byte; with any other length they are dropped without
    // an answer.
    if (value.size() != 1) return;
    const std::uint8_t v = value[0];
    switch (cmd) {
    case kSetDataSize: {
        const bool valid = v >= 5 && v <= 8;  // any other size only asks
        AppendCommand(toClient, reply, m_port.SetDataSize(valid ? v : 0));
        break;
    }
    case kSetParity: {
        // The range is checked before the cast, so an undefined value becomes a question and the
        // reply tells the parity in force.
        const auto parity = v <= static_cast<std::uint8_t>(ComParity::Space) ? static_cast<ComParity>(v) : ComParity::Ask;
        AppendCommand(toClient, reply, static_cast<std::uint8_t>(m_port.SetParity(parity)));
        break;
    }
    case kSetStopSize: {
        const auto stop = v <= static_cast<std::uint8_t>(ComStopSize::OneAndHalf) ? static_cast<ComStopSize>(v)
                                                                                 : ComStopSize::Ask;
        AppendCommand(toClient, reply, static_cast<std::uint8_t>(m_port.SetStopSize(stop)));
        break;
    }
    case kSetControl: Control(v, toClient); break;
    case kSetLineMask:
        m_lineMask = v;
        AppendCommand(toClient, reply, v);
        break;
    case kSetModemMask:
        m_modemMask = v;
        AppendCommand(toClient, reply, v);
        break;
    case kPurgeData:
        // The check comes before the cast, so an undefined purge value neither reaches the port
        // nor gets a reply.
        if (v < static_cast<std::uint8_t>(ComPurge::Receive) || v > static_cast<std::uint8_t>(ComPurge::Both)) break;
        m_port.Purge(static_cast<ComPurge>(v));
        AppendCommand(toClient, reply, v);
        break;
    default: break;  // a server's code, or one the option does not define
    }
}

void ComPortControl::Control(std::uint8_t value, std::string& toClient) {
    const std::uint8_t reply = kServer + kSetControl;
    switch (value) {
    case kFlowAsk:
    case kFlowNone:
    case kFlowXonXoff:
    case kFlowHardware:
    case kFlowDcd:
    case kFlowDsr:
        AppendCommand(toClient, reply, static_cast<std::uint8_t>(m_port.SetFlow(static_cast<ComFlow>(value))));
        break;
    case kBreakAsk:
    case kBreakOn:
    case kBreakOff:
        // The port is told On, Off or Ask, and the reply is built from the state it returns, not
        // from the value requested.
        AppendCommand(toClient, reply, m_port.SetBreak(SwitchOf(value, kBreakAsk)) ? kBreakOn : kBreakOff);
        break;
    case kDtrAsk:
    case kDtrOn:
    case kDtrOff:
        AppendCommand(toClient, reply, m_port.SetDtr(SwitchOf(value, kDtrAsk)) ? kDtrOn : kDtrOff);
        break;
    case kRtsAsk:
    case kRtsOn:
    case kRtsOff:
        AppendCommand(toClient, reply, m_port.SetRts(SwitchOf(value, kRtsAsk)) ? kRtsOn : kRtsOff);
        break;
    case kInFlowAsk:
    case kInFlowNone:
    case kInFlowXonXoff:
    case kInFlowHardware:
    case kInFlowDtr:  // inbound flow follows the outbound setting: answered, never changed
        AppendCommand(toClient, reply, InboundFlowCode(m_port.SetFlow(ComFlow::Ask)));
        break;
    default: break;
    }
}

void ComPortControl::Encode(std::string_view data, std::string& out, bool binary) {
    const char* p = data.data();
    const char* const end = p + data.size();
    // Outside BINARY a CR is followed by a NUL, the counterpart of what PutData removes: FF 0D
    // becomes FF FF 0D 00. In BINARY the same bytes become FF FF 0D. The caller chooses the rule;
    // SendsBinary tells which one this session has agreed.
    if (!binary) {
        for (; p < end; ++p) {
            out.push_back(*p);
            if (*p == static_cast<char>(kIac)) out.push_back(*p);
            else if (*p == kCr) out.push_back(kNul);
        }
        return;
    }
    // Most blocks hold no 0xFF: one search and one append.
    while (p < end) {
        const void* iac = std::memchr(p, kIac, static_cast<std::size_t>(end - p));
        if (!iac) {
            out.append(p, end);
            return;
        }
        const char* after = static_cast<const char*>(iac) + 1;
        // The run is copied with its 0xFF included, then a second one is added: 41 FF 42 goes out
        // as 41 FF, FF, and 42 on the next turn.
        out.append(p, after);
        out.push_back(static_cast<char>(kIac));
        p = after;
    }
}

void ComPortControl::NotifyModemLines(std::uint8_t lines, std::string& toClient) {
    lines &= kComModemLines;
    if (lines == m_modemLines) return;
    // The change bits are part of the value, so a line that drops is reported even when no line is
    // left on. The mask is applied to line and change bits alike.
    const std::uint8_t value = (lines | ModemDeltas(m_modemLines, lines)) & m_modemMask;
    // Stored even when the mask or a disabled option suppresses the message, so a later report
    // covers just what changed since this call.
    m_modemLines = lines;
    if (Enabled() && value != 0) AppendCommand(toClient, kServer + kNotifyModemState, value);
}

void ComPortControl::NotifyLineState(std::uint8_t state, std::string& toClient) {
    // No earlier state is kept here: every call with a bit the mask lets through sends a message,
    // even if the state is the same as before.
    const std::uint8_t value = state & m_lineMask;
    if (Enabled() && value != 0) AppendCommand(toClient, kServer + kNotifyLineState, value);
}

void ComPortControl::SuspendClient(std::string& toClient) {
    // Asks the client to stop sending. This is the opposite direction to m_sendSuspended, which it
    // leaves alone.
    if (Enabled()) AppendCommand(toClient, kServer + kFlowSuspend, std::span<const std::uint8_t>());
}

void ComPortControl::ResumeClient(std::string& toClient) {
    if (Enabled()) AppendCommand(toClient, kServer + kFlowResume, std::span<const std::uint8_t>());
}

bool ComPortControl::Enabled() const { return m_options[kOptComPort].him == Q::Yes; }

bool ComPortControl::SendsBinary() const { return m_options[kOptBinary].us == Q::Yes; }

bool ComPortControl::ReceivesBinary() const { return m_options[kOptBinary].him == Q::Yes; }

void ComPortControl::AppendCommand(std::string& out, std::uint8_t code, std::span<const std::uint8_t> value) {
    const char head[] = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kOptComPort),
                         static_cast<char>(code)};
    out.append(head, sizeof head);
    for (std::uint8_t b : value) {
        out.push_back(static_cast<char>(b));
        // A value byte of 255 is doubled, or the client would take it for the start of a command.
        // Confirming a modem mask of 255 thus gives 255 250 44 111 255 255 255 240.
        if (b == kIac) out.push_back(static_cast<char>(kIac));
    }
    out.push_back(static_cast<char>(kIac));
    out.push_back(static_cast<char>(kSe));
}

void ComPortControl::AppendCommand(std::string& out, std::uint8_t code, std::uint8_t value) {
    AppendCommand(out, code, std::span<const std::uint8_t>(&value, 1));
}
