#pragma once
// What the relay can say about itself (a service's status line), apart from
// the relay so that code without Qt can read it.
#include <cstdint>
#include <string>

struct RelayStatus {
    enum class Serial { Closed, Open, Reopening };
    Serial serial = Serial::Closed;
    std::string serialError;   // the serial side's last failure (its error text), empty after a success
    bool networkUp = false;    // the server listens, or the client is connected
    std::string networkError;  // the network side's last failure to open, empty after a success
    int links = 0;             // connections now
    std::uint64_t bytesIn = 0;   // data bytes the connections now have received from their peers
    std::uint64_t bytesOut = 0;  // bytes the connections now have written to their peers
};
