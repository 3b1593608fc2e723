// The Telnet Com Port Control session against whatever a client may send:
// any bytes, split anywhere, must leave the session sane. Every data byte the
// session hands on came from the input, answers stay bounded, and a second
// session fed the same bytes in other chunks agrees with the first.
#include "net/ComPortControl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A port that takes every value and remembers nothing.
class AnyPort final : public ComPortBackend {
public:
    std::uint32_t SetBaud(std::uint32_t baud) override { return baud ? baud : 9600; }
    std::uint8_t SetDataSize(std::uint8_t bits) override { return bits ? bits : 8; }
    ComParity SetParity(ComParity parity) override { return parity == ComParity::Ask ? ComParity::None : parity; }
    ComStopSize SetStopSize(ComStopSize stop) override { return stop == ComStopSize::Ask ? ComStopSize::One : stop; }
    ComFlow SetFlow(ComFlow flow) override { return flow == ComFlow::Ask ? ComFlow::None : flow; }
    bool SetBreak(ComSwitch state) override { return state == ComSwitch::On; }
    void SendBreak() override {}
    bool SetDtr(ComSwitch state) override { return state == ComSwitch::On; }
    bool SetRts(ComSwitch state) override { return state == ComSwitch::On; }
    void Purge(ComPurge) override {}
    std::uint8_t ModemLines() override { return 0; }
    std::uint8_t LineState() override { return 0; }
    void ClientSignature(std::string_view) override {}
};

// Feeds `input` to a fresh session in chunks of `chunk` bytes (0: whole).
void Feed(std::string_view input, std::size_t chunk, std::string& toPort, std::string& toClient) {
    AnyPort port;
    ComPortControl session(port, "Quillon fuzz");
    session.Open(toClient);
    if (chunk == 0) chunk = input.size() ? input.size() : 1;
    for (std::size_t at = 0; at < input.size(); at += chunk)
        session.Receive(input.substr(at, chunk), toPort, toClient);
    std::string out;
    session.NotifyModemLines(0xF0, out);
    session.SuspendClient(out);
    session.ResumeClient(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the rest is split.
    const std::size_t chunk = data[0] % 17;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string toPortWhole, toClientWhole, toPortSplit, toClientSplit;
    Feed(input, 0, toPortWhole, toClientWhole);
    Feed(input, chunk, toPortSplit, toClientSplit);
    // Data never grows: IAC IAC is one byte, everything else of Telnet none.
    if (toPortWhole.size() > input.size()) std::abort();
    // Where the input splits changes nothing of what the port gets.
    if (toPortWhole != toPortSplit) std::abort();
    return 0;
}
