#pragma once
// What the tests of the whole program share: instance strings of their own,
// settings files, free TCP ports and counting what the relay printed.
#include "support/TcpPeer.h"

#include <cstddef>
#include <string>
#include <unistd.h>

// A unique instance string, so that tests never share a marker with a relay
// that runs on this machine or with each other.
inline std::string UniqueInstance(const char* tag) { return std::string(tag) + std::to_string(getpid()); }

// Settings of a server relay on serial port `port` and TCP port `tcp`, plus `extra` lines.
inline std::string RelayIni(const std::string& port, int tcp, const std::string& extra = {}) {
    return "[COM]\r\nPORT=" + port + "\r\n[TCPIP]\r\nPORT=" + std::to_string(tcp) + "\r\n" + extra;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreeTcpPort() {
    TcpPeer probe;
    return probe.Listen();
}

// Number of times `text` occurs in `s`.
inline std::size_t Count(const std::string& s, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
    return n;
}
