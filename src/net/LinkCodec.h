#pragma once
// What a connection's bytes are on the wire: raw data, or Telnet with Com
// Port Control (RFC 2217), whose commands drive the serial port. The relay's
// data paths go through a connection's codec and never ask which one it is.
#include "net/ComPortControl.h"
#include "net/Connection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The forms of one block from the port, each made once, when a connection
// first needs it, and then shared by every connection that takes that form.
struct BlockForms {
    explicit BlockForms(SharedBytes raw) : raw(std::move(raw)) {}
    SharedBytes raw;
    SharedBytes telnetBinary;  // 0xFF doubled
    SharedBytes telnetText;    // 0xFF doubled and CR as CR NUL
};

class LinkCodec {
public:
    virtual ~LinkCodec() = default;
    // Appends what the relay says first, when the connection opens.
    virtual void Open(std::string& toPeer) { (void)toPeer; }
    // Takes bytes from the peer: appends the data among them to `toPort` and
    // what goes back to the peer to `toPeer`. Chunks may split anywhere.
    virtual void Receive(std::string_view fromPeer, std::string& toPort, std::string& toPeer) = 0;
    // The bytes that carry `forms`' block to this peer.
    virtual const SharedBytes& Encode(BlockForms& forms) = 0;
    // The input lines (kComModem* bits) and the line errors (kComLine* bits)
    // as last read: appends what the peer asked to be told.
    virtual void Notify(std::uint8_t modemLines, std::uint8_t lineErrors, std::string& toPeer) {
        (void)modemLines, (void)lineErrors, (void)toPeer;
    }
    // Asks the peer to stop sending (the port has too much to do), or lets it go on; false when it cannot be asked.
    virtual bool AskToWait(bool wait, std::string& toPeer) { (void)wait, (void)toPeer; return false; }
    // Whether the peer asked us to stop sending to it.
    virtual bool PeerAsksToWait() const { return false; }
};

// Raw bytes both ways.
class RawCodec final : public LinkCodec {
public:
    void Receive(std::string_view fromPeer, std::string& toPort, std::string& toPeer) override;
    const SharedBytes& Encode(BlockForms& forms) override { return forms.raw; }
};

// Telnet with Com Port Control: the session's commands go to `port`.
class TelnetCodec final : public LinkCodec {
public:
    TelnetCodec(ComPortBackend& port, std::string signature);
    void Open(std::string& toPeer) override;
    void Receive(std::string_view fromPeer, std::string& toPort, std::string& toPeer) override;
    const SharedBytes& Encode(BlockForms& forms) override;
    void Notify(std::uint8_t modemLines, std::uint8_t lineErrors, std::string& toPeer) override;
    bool AskToWait(bool wait, std::string& toPeer) override;
    bool PeerAsksToWait() const override { return m_session.SendSuspended(); }

    const ComPortControl& Session() const { return m_session; }

private:
    ComPortControl m_session;
    bool m_askedToWait = false;  // we asked the peer to stop sending and have not let it go on
};
