#pragma once
// One TCP connection of the relay and what the relay keeps about it: the
// socket, since when it is up, the bytes each way and the blocks it missed.
// Per-connection protocol state lives here too.
#include "log/LogLine.h"
#include "net/LinkSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class MessageWindow;
class LinkComPort;

struct Link {
    // A connection object that posts to `wnd`, whose queue holds `sendQueueBytes` at most.
    Link(MessageWindow* wnd, std::size_t sendQueueBytes);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    CLinkSocket socket;
    std::chrono::system_clock::time_point since;  // accepted or connected
    std::uint64_t bytesIn = 0;   // data bytes received from the peer
    std::uint64_t bytesOut = 0;  // data bytes queued for the peer
    std::uint64_t drops = 0;     // blocks the peer did not get (its send failed)
    // The sent lines of blocks queued after the peer closed its side, each
    // with where its last byte ends in what Send took: logged once the peer
    // has acknowledged that byte, never when the connection is reset first.
    struct UnackedLine {
        std::uint64_t end;
        LogLine line;
    };
    std::deque<UnackedLine> unackedLines;
    // The connection's Telnet Com Port Control session when connections
    // speak it (RFC2217=1); null for raw bytes.
    std::unique_ptr<LinkComPort> comPort;
};
