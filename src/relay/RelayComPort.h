#pragma once
// The relay's side of remote control (Telnet Com Port Control) for one
// connection: the connection's session and the port it drives. The session
// parses and builds the Telnet bytes; this object is its backend and carries
// each command to the relay on behalf of its connection (RelayComPort.cpp):
// the relay changes the one port for every client and logs the change.
#include "net/ComPortControl.h"
#include "serial/CommPort.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Relay;
struct Link;

// The relay's own place in the backlog gate's queue of held reads (no
// connection's id is 0): its WM_SOCK_RECEIVE tells that the port has drained.
inline constexpr std::uintptr_t kComPortFlowWatch = 0;

class LinkComPort final : public ComPortBackend {
public:
    // The session of `link`, whose commands go to `relay`; both outlive it.
    LinkComPort(Relay& relay, Link& link);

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

    ComPortControl session;
    // The data bytes of the Receive under way that have not been written to
    // the port yet; null between receives. A command writes them out first,
    // so that it keeps its place among the bytes.
    std::string* toPort = nullptr;
    // Room for the data bytes and the answers of one Receive, kept from one
    // block to the next (a block of data is up to 100 KiB).
    std::string dataRoom, answerRoom;
    // The relay asked this client to stop sending and has not yet let it go on.
    bool suspendedByRelay = false;

private:
    // Writes the data bytes of the Receive under way to the port, with their lines.
    void WriteOutData();
    // The line settings of the port now (of its next open while it is not open).
    SerialLine LineInEffect() const;
    // Applies `line` (the line in effect with what the client asked for,
    // told by `asked`, changed) unless it changes nothing, and sets it to the
    // line in effect afterwards; true when the port took a change. A change
    // refused (settings locked, or by the port) is logged.
    bool ApplyLine(SerialLine* line, const std::string& asked);
    // Raises or drops the output line that `set` drives, whose value in effect
    // is `inEffect`, as `state` asks (told by `asked`), and logs the change or its refusal.
    void SetOutputLine(ComSwitch state, bool& inEffect, bool (*set)(CommHandle, bool), const std::string& asked);
    // Refuses outbound flow control by the lines (`flow`: by RTS/CTS, DCD or
    // DSR), which the relay does not do, with its error line.
    void RefuseLineFlow(ComFlow flow);
    // Whether the settings are locked (DISABLE=1): no client changes them.
    bool Locked() const;
    // Logs the control line of this connection that tells `what`.
    void LogChange(const std::string& what);
    // Logs the error line of this connection that tells the change `asked`
    // and why it was refused (`reason`).
    void LogRefusal(const std::string& asked, const char* reason);
    // Logs the refusal of `asked` with the channel's pending error text as its reason.
    void LogPortRefusal(const std::string& asked);

    Relay& m_relay;
    Link& m_link;
};

// One block from the port in the Telnet form each kind of client takes
// (BINARY or not), each made once, when a client first needs it, and then
// shared by every client that agrees.
class TelnetBlock {
public:
    explicit TelnetBlock(const std::vector<unsigned char>& data)
        : m_data(reinterpret_cast<const char*>(data.data()), data.size()) {}

    // The bytes for the client of `session`.
    std::string_view For(const ComPortControl& session);

private:
    std::string_view m_data;
    std::optional<std::string> m_binary;  // 0xFF doubled
    std::optional<std::string> m_text;    // 0xFF doubled and CR as CR NUL
};
