#pragma once
// One TCP connection of the relay and what the relay keeps about it: the
// connection, its codec (raw bytes, or Telnet with Com Port Control), since
// when it is up, the bytes each way, the blocks it missed and why it closed.
#include "log/LogLine.h"
#include "net/Connection.h"
#include "net/LinkCodec.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class LinkComPort;

struct Link {
    Link();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    std::uint64_t id = 0;  // never given to another connection while the relay runs
    std::unique_ptr<Connection> connection;
    std::unique_ptr<LinkCodec> codec;
    // The connection's Com Port Control backend (RFC2217=1): its port
    // commands, carried to the relay on behalf of this connection.
    std::unique_ptr<LinkComPort> comPort;
    std::string address;   // the peer's dotted IPv4 address
    std::string portText;  // the port as the log lines show it
    std::chrono::system_clock::time_point since;  // accepted or connected
    std::uint64_t bytesIn = 0;   // data bytes received from the peer
    std::uint64_t bytesOut = 0;  // data bytes queued for the peer
    std::uint64_t drops = 0;     // blocks the peer did not get (its send failed)
    CloseReason reason = CloseReason::None;
    bool held = false;  // its reading waits for the port to take more
    // The data bytes of the block being received that are not yet written to
    // the port: a port command writes them out first, so that it keeps its
    // place among the bytes. Null between blocks.
    std::string* toPort = nullptr;
    // The sent lines of blocks queued after the peer closed its side, each
    // with where its last byte ends in what the connection took: logged once
    // the peer has acknowledged that byte, never when it resets first.
    struct UnackedLine {
        std::uint64_t end;
        LogLine line;
    };
    std::deque<UnackedLine> unackedLines;
};
