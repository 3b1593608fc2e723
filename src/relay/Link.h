#pragma once
// One TCP connection of the relay and what the relay keeps about it: the
// socket, since when it is up, the bytes each way and the blocks it missed.
// Per-connection protocol state lives here too.
#include "net/LinkSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class MessageWindow;

struct Link {
    // A connection object that posts to `wnd`, whose queue holds `sendQueueBytes` at most.
    Link(MessageWindow* wnd, std::size_t sendQueueBytes) : socket(wnd, sendQueueBytes) {}

    CLinkSocket socket;
    std::chrono::system_clock::time_point since;  // accepted or connected
    std::uint64_t bytesIn = 0;   // data bytes received from the peer
    std::uint64_t bytesOut = 0;  // data bytes queued for the peer
    std::uint64_t drops = 0;     // blocks the peer did not get (its send failed)
};
