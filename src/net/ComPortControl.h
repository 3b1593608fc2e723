#pragma once
// One client's Telnet session with the Com Port Control option, seen from the
// access server (the relay). The session only parses and builds bytes: it
// never touches the port or a socket. Bytes from the client go in through
// Receive, which hands out the data bytes for the port and the bytes to send
// back; commands that act on the port go to a ComPortBackend that the owner
// implements. Data for the client goes out through Encode.
//
// Telnet's own BRK (IAC BRK) sends a break of the usual length on the port,
// whether or not the client enabled COM-PORT-OPTION: it is the break of the
// clients that have no SET-CONTROL (a plain telnet) and the one that gensio
// and microcom send.
//
// Negotiation follows the Q method of RFC 1143 (no loops): the client may
// enable COM-PORT-OPTION (44) on its side, BINARY (0) and SUPPRESS-GO-AHEAD (3)
// on either side; everything else, ECHO (1) and COM-PORT-OPTION on our side
// included, is refused once and then ignored, and an option switched more
// than kMaxSwitches times stays as it is. Open sends only WILL and DO BINARY,
// so that clients get an 8-bit clean path both ways. It does not send DO
// COM-PORT-OPTION: the clients send WILL themselves at once and open on our
// DO, and pyserial, when our DO reaches it before it has sent its own WILL,
// takes it as the answer and never sends the WILL, which would leave the
// option off here for good.
//
// Without BINARY from the client, a CR NUL from it becomes CR (Telnet's rule
// for a bare CR; CR LF stays CR LF); with BINARY every byte is data. Towards a
// client that refused our BINARY, Encode sends every CR as CR NUL, which such a
// client turns back into a plain CR, so the data stay exact in both modes.
//
// Memory is fixed: a sub-negotiation longer than kMaxSubnegotiation is
// dropped, and the parser picks up again at its IAC SE (or at the next IAC
// command); no input makes the session allocate beyond the caller's buffers.
//
// Use, on the thread that owns the connection (a session has no lock):
//   accepted:         Open(out), send out;
//   client bytes:     Receive(bytes, toPort, out), write toPort to the port, send out;
//   a block from the port: Encode it once for each value of SendsBinary() among
//                     the sessions and send it to each session, holding it back
//                     from a session while its SendSuspended() holds;
//   lines sampled:    NotifyModemLines(lines, out) on every session, send out.
// What a session appends for its client goes out in the order it was appended,
// among the encoded data, for the client parses one stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Parity as the option numbers it; Ask only asks for the value in effect.
enum class ComParity : std::uint8_t { Ask = 0, None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
// Stop bits as the option numbers them; Ask only asks for the value in effect.
enum class ComStopSize : std::uint8_t { Ask = 0, One = 1, Two = 2, OneAndHalf = 3 };
// Outbound flow control as the option numbers it (by RTS/CTS, by DCD, by DSR);
// Ask only asks for the value in effect.
enum class ComFlow : std::uint8_t { Ask = 0, None = 1, XonXoff = 2, Hardware = 3, OnDcd = 17, OnDsr = 19 };
// What a client wants of a switched line (break, DTR, RTS).
enum class ComSwitch : std::uint8_t { Ask, On, Off };
// Which buffers PURGE-DATA empties: Receive holds port data not yet sent to the
// network, Transmit holds network data not yet written to the port.
enum class ComPurge : std::uint8_t { Receive = 1, Transmit = 2, Both = 3 };

// Modem state bits of NOTIFY-MODEMSTATE: the four input lines in bits 4..7.
inline constexpr std::uint8_t kComModemCts = 0x10;
inline constexpr std::uint8_t kComModemDsr = 0x20;
inline constexpr std::uint8_t kComModemRi = 0x40;
inline constexpr std::uint8_t kComModemRlsd = 0x80;  // carrier detect
inline constexpr std::uint8_t kComModemLines = 0xF0;
// Modem state bits 0..3: which lines changed since the last notification.
inline constexpr std::uint8_t kComModemDeltaCts = 0x01;
inline constexpr std::uint8_t kComModemDeltaDsr = 0x02;
inline constexpr std::uint8_t kComModemRiTrailingEdge = 0x04;  // RI went from on to off
inline constexpr std::uint8_t kComModemDeltaRlsd = 0x08;

// Line state bits of NOTIFY-LINESTATE.
inline constexpr std::uint8_t kComLineDataReady = 0x01;
inline constexpr std::uint8_t kComLineOverrun = 0x02;
inline constexpr std::uint8_t kComLineParityError = 0x04;
inline constexpr std::uint8_t kComLineFramingError = 0x08;
inline constexpr std::uint8_t kComLineBreak = 0x10;
inline constexpr std::uint8_t kComLineHoldingEmpty = 0x20;  // transfer holding register empty
inline constexpr std::uint8_t kComLineShiftEmpty = 0x40;    // transfer shift register empty
inline constexpr std::uint8_t kComLineTimeout = 0x80;

// The serial port as a session drives it; the relay implements it. Each call
// tries what the client asked for and returns the value in effect afterwards
// (the old one when the port refused). When any of these is called, every data
// byte that came before the command is already in the toPort buffer of the
// Receive under way: an owner that cares for the order (a break, a purge, a
// new baud rate) writes that buffer out first.
class ComPortBackend {
public:
    virtual ~ComPortBackend() = default;
    // Sets the baud rate (0 only asks); returns the rate in effect.
    virtual std::uint32_t SetBaud(std::uint32_t baud) = 0;
    // Sets the data bits, 5 to 8 (0 only asks); returns the size in effect.
    virtual std::uint8_t SetDataSize(std::uint8_t bits) = 0;
    // Sets the parity; returns the parity in effect.
    virtual ComParity SetParity(ComParity parity) = 0;
    // Sets the stop bits; returns the stop bits in effect.
    virtual ComStopSize SetStopSize(ComStopSize stop) = 0;
    // Sets outbound flow control; returns the flow in effect.
    virtual ComFlow SetFlow(ComFlow flow) = 0;
    // Starts or ends a break; returns whether the break is on.
    virtual bool SetBreak(ComSwitch state) = 0;
    // Sends a break of the port's usual length, which ends by itself (Telnet's BRK).
    virtual void SendBreak() = 0;
    // Raises or drops DTR; returns whether DTR is on.
    virtual bool SetDtr(ComSwitch state) = 0;
    // Raises or drops RTS; returns whether RTS is on.
    virtual bool SetRts(ComSwitch state) = 0;
    // Empties the buffers named.
    virtual void Purge(ComPurge which) = 0;
    // The input lines now, as kComModemCts | kComModemDsr | kComModemRi | kComModemRlsd.
    virtual std::uint8_t ModemLines() = 0;
    // The line state now (kLine* bits; 0 when the port reports none).
    virtual std::uint8_t LineState() = 0;
    // The client told its own signature text (for the log).
    virtual void ClientSignature(std::string_view text) = 0;
};

class ComPortControl {
public:
    // Longest sub-negotiation kept, from the option byte to the last value byte.
    static constexpr std::size_t kMaxSubnegotiation = 64;
    // Most times the client may switch one side of an option on or off; past
    // that the option stays as it is, so that a client answering our answers
    // while it switches cannot keep an exchange going for ever.
    static constexpr std::uint8_t kMaxSwitches = 8;

    // A session for one client that drives `port` (which must outlive it) and
    // answers a signature request with `signature` (for example "Quillon 0.1.0").
    ComPortControl(ComPortBackend& port, std::string signature);

    // Appends the requests the server opens with; call once, when the client connects.
    void Open(std::string& toClient);

    // Takes bytes received from the client: appends the data bytes among them
    // to `toPort`, in order and without any Telnet command, and whatever the
    // session answers to `toClient`. Chunks may split anywhere.
    void Receive(std::string_view fromClient, std::string& toPort, std::string& toClient);

    // Appends `data` as Telnet data for a client: every 0xFF doubled and, when
    // `binary` is false (see SendsBinary), every CR followed by NUL. Stateless,
    // so one encoding of a block serves every session that agrees on `binary`.
    static void Encode(std::string_view data, std::string& out, bool binary = true);

    // The port's input lines were sampled as `lines` (kModem* line bits):
    // appends NOTIFY-MODEMSTATE with the lines and the change bits, within the
    // client's mask, when something changed and the masked value is not zero.
    void NotifyModemLines(std::uint8_t lines, std::string& toClient);
    // The port reported line state `state` (kLine* bits): appends
    // NOTIFY-LINESTATE within the client's mask when that is not zero.
    void NotifyLineState(std::uint8_t state, std::string& toClient);
    // Appends FLOWCONTROL-SUSPEND: asks the client to stop sending.
    void SuspendClient(std::string& toClient);
    // Appends FLOWCONTROL-RESUME: lets the client send again.
    void ResumeClient(std::string& toClient);

    // Whether the client has COM-PORT-OPTION enabled (its commands are served).
    bool Enabled() const;
    // Whether the client asked us to stop sending (FLOWCONTROL-SUSPEND, not yet resumed).
    bool SendSuspended() const { return m_sendSuspended; }
    // Whether our data for the client goes as BINARY (the argument Encode wants).
    bool SendsBinary() const;
    // Whether the client's data comes as BINARY (no CR NUL rule).
    bool ReceivesBinary() const;
    // The client's mask for NOTIFY-LINESTATE (0 until it sets one).
    std::uint8_t LineStateMask() const { return m_lineMask; }
    // The client's mask for NOTIFY-MODEMSTATE (all bits until it sets one).
    std::uint8_t ModemStateMask() const { return m_modemMask; }

private:
    // Where the parser stands between two bytes from the client.
    enum class Rx : std::uint8_t { Data, Iac, Will, Wont, Do, Dont, Sb, SbIac };
    // One side of one option (RFC 1143 without WANTNO: we never turn an option off ourselves).
    enum class Q : std::uint8_t { No, Yes, WantYes };
    struct Option {
        Q us = Q::No;          // we perform the option (WILL/WONT from us)
        Q him = Q::No;         // the client performs it (WILL/WONT from the client)
        bool usRefused = false;   // we answered the client's DO with WONT once
        bool himRefused = false;  // we answered the client's WILL with DONT once
        std::uint8_t usSwitches = 0;   // times the client switched our side on or off
        std::uint8_t himSwitches = 0;  // times the client switched its side on or off
    };

    // Appends data bytes from `in` at `pos` up to the next IAC; returns where it stopped.
    std::size_t TakeData(std::string_view in, std::size_t pos, std::string& toPort);
    // Appends one data byte to `toPort`, dropping the NUL of a CR NUL outside BINARY.
    void PutData(std::uint8_t b, std::string& toPort);
    // Keeps one byte of the sub-negotiation being read, or marks it too long.
    void KeepSb(std::uint8_t b);
    // Handles the byte after an IAC outside a sub-negotiation.
    void TakeCommand(std::uint8_t b, std::string& toPort);
    // Handles WILL/WONT/DO/DONT `verb` for option `opt`.
    void Negotiate(std::uint8_t verb, std::uint8_t opt, std::string& toClient);
    // Asks the client to enable `opt` on side `him` (true) or ours; in Open.
    void Request(bool him, std::uint8_t opt, std::string& toClient);
    // Side `him` of `opt` was just enabled (true) or disabled.
    void Changed(bool him, std::uint8_t opt, bool enabled, std::string& toClient);
    // Handles the complete sub-negotiation kept in m_sb.
    void Subnegotiation(std::string& toClient);
    // Handles Com Port Control command `cmd` with value bytes `value`.
    void Command(std::uint8_t cmd, std::span<const std::uint8_t> value, std::string& toClient);
    // Answers SET-CONTROL value `value`.
    void Control(std::uint8_t value, std::string& toClient);
    // Appends IAC SB COM-PORT-OPTION `code` <value, 0xFF doubled> IAC SE.
    static void AppendCommand(std::string& out, std::uint8_t code, std::span<const std::uint8_t> value);
    // Appends a server command with a one-byte value.
    static void AppendCommand(std::string& out, std::uint8_t code, std::uint8_t value);

    ComPortBackend& m_port;
    const std::string m_signature;
    std::array<Option, 256> m_options{};
    Rx m_rx = Rx::Data;
    bool m_crPending = false;      // the last data byte was a CR (non-binary: a NUL next is dropped)
    std::array<std::uint8_t, kMaxSubnegotiation> m_sb{};  // the sub-negotiation being read
    std::size_t m_sbLength = 0;    // bytes of it kept
    bool m_sbOverflow = false;     // it grew past kMaxSubnegotiation and is dropped at its end
    bool m_sendSuspended = false;
    std::uint8_t m_lineMask = 0;
    std::uint8_t m_modemMask = 0xFF;
    std::uint8_t m_modemLines = 0;  // the lines last told to (or, before enabling, sampled for) the client
};
