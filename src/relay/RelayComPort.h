#pragma once
// The relay's side of remote control (Telnet Com Port Control) for one
// connection: the backend its session drives. It carries each command to the
// one port on behalf of its connection (RelayComPort.cpp): the relay changes
// the port for every client and logs the change, or its refusal.
#include "net/ComPortControl.h"
#include "platform/SerialLine.h"

#include <cstdint>
#include <string>
#include <string_view>

class Relay;
struct Link;

class LinkComPort final : public ComPortBackend {
public:
    // The backend of `link`, whose commands go to `relay`; both outlive it.
    LinkComPort(Relay& relay, Link& link);

    // What the relay tells a client that asks for its signature.
    static std::string Signature();
    // The line state the relay reports beside line errors (the output drained or not).
    static std::uint8_t LineStateOf(const Relay& relay);

    std::uint32_t SetBaud(std::uint32_t baud) override;
    std::uint8_t SetDataSize(std::uint8_t bits) override;
    ComParity SetParity(ComParity parity) override;
    ComStopSize SetStopSize(ComStopSize stop) override;
    ComFlow SetFlow(ComFlow flow) override;
    bool SetBreak(ComSwitch state) override;
    void SendBreak() override;
    bool SetDtr(ComSwitch state) override;
    bool SetRts(ComSwitch state) override;
    void Purge(ComPurge which) override;
    std::uint8_t ModemLines() override;
    std::uint8_t LineState() override;
    void ClientSignature(std::string_view text) override;

private:
    // Writes the data bytes of the block under way to the port, with their lines.
    void WriteOutData();
    // The line settings of the port now (of its next open while it is not open).
    LineSettings LineInEffect() const;
    // Applies `line` (the line in effect with what the client asked for,
    // told by `asked`, changed) unless it changes nothing, and sets it to the
    // line in effect afterwards; true when the port took a change. A change
    // refused (settings locked, or by the port) is logged.
    bool ApplyLine(LineSettings* line, const std::string& asked);
    // Raises or drops DTR (`dtr`) or RTS as `state` asks (told by `asked`),
    // and logs the change or its refusal.
    void SetOutputLine(ComSwitch state, bool dtr, const std::string& asked);
    // Refuses outbound flow control by the lines (`flow`: by RTS/CTS, DCD or
    // DSR), which the relay does not do, with its error line.
    void RefuseLineFlow(ComFlow flow);
    // Whether the settings are locked (DISABLE=1): no client changes them.
    bool Locked() const;
    // Logs the control line of this connection that tells `what`.
    void LogChange(const std::string& what);
    // Logs the error line of this connection that tells the change `asked`
    // and why it was refused (`reason`).
    void LogRefusal(const std::string& asked, const std::string& reason);

    Relay& m_relay;
    Link& m_link;
};
