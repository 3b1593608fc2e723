// The Telnet Com Port Control session as byte exchanges: what a client sends,
// what reaches the port, what goes back. Byte strings are written in
// hexadecimal ("ff fb 2c" is IAC WILL COM-PORT-OPTION); failures print them so.
#include "net/ComPortControl.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// Bytes as hexadecimal pairs, for readable failures.
std::string Hex(const std::string& bytes) {
    std::string out;
    char pair[4];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, out.empty() ? "%02x" : " %02x", c);
        out += pair;
    }
    return out;
}

// A port that records each call and refuses what a pseudo-terminal or a plain
// UART would: data sizes but 8, mark and space parity, 1.5 stop bits, DTR
// changes, flow control by the lines.
class FakePort : public ComPortBackend {
public:
    std::uint32_t SetBaud(std::uint32_t b) override {
        Record("baud " + std::to_string(b));
        if (b >= kMinBaud && b <= kMaxBaud) baud = b;
        return baud;
    }
    std::uint8_t SetDataSize(std::uint8_t bits) override {
        Record("datasize " + std::to_string(bits));
        return dataSize;
    }
    ComParity SetParity(ComParity p) override {
        Record("parity " + std::to_string(static_cast<int>(p)));
        if (p == ComParity::None || p == ComParity::Odd || p == ComParity::Even) parity = p;
        return parity;
    }
    ComStopSize SetStopSize(ComStopSize s) override {
        Record("stopsize " + std::to_string(static_cast<int>(s)));
        if (s == ComStopSize::One || s == ComStopSize::Two) stop = s;
        return stop;
    }
    ComFlow SetFlow(ComFlow f) override {
        Record("flow " + std::to_string(static_cast<int>(f)));
        if (f == ComFlow::None || f == ComFlow::XonXoff) flow = f;
        return flow;
    }
    bool SetBreak(ComSwitch s) override {
        Record("break " + Name(s));
        if (s != ComSwitch::Ask) breakOn = s == ComSwitch::On;
        return breakOn;
    }
    void SendBreak() override { Record("send break"); }
    bool SetDtr(ComSwitch s) override {
        Record("dtr " + Name(s));
        return true;  // refused: stays on
    }
    bool SetRts(ComSwitch s) override {
        Record("rts " + Name(s));
        if (s != ComSwitch::Ask) rts = s == ComSwitch::On;
        return rts;
    }
    void Purge(ComPurge which) override { Record("purge " + std::to_string(static_cast<int>(which))); }
    std::uint8_t ModemLines() override { return lines; }
    std::uint8_t LineState() override { return lineState; }
    void ClientSignature(std::string_view text) override { Record("signature " + std::string(text)); }

    static constexpr std::uint32_t kMinBaud = 50;
    static constexpr std::uint32_t kMaxBaud = 4000000;
    std::uint32_t baud = 9600;
    std::uint8_t dataSize = 8;
    ComParity parity = ComParity::None;
    ComStopSize stop = ComStopSize::One;
    ComFlow flow = ComFlow::None;
    bool breakOn = false;
    bool rts = true;
    std::uint8_t lines = kComModemCts | kComModemDsr;
    std::uint8_t lineState = 0;
    std::vector<std::string> calls;
    const std::string* toPort = nullptr;  // the data buffer of the Receive under way
    std::vector<std::string> dataAtCall;  // what that buffer held at each call

private:
    static std::string Name(ComSwitch s) {
        return s == ComSwitch::Ask ? "ask" : s == ComSwitch::On ? "on" : "off";
    }
    void Record(std::string call) {
        calls.push_back(std::move(call));
        dataAtCall.push_back(toPort ? *toPort : std::string());
    }
};

// One session with its fake port and everything it has put out so far.
struct Session {
    explicit Session(std::string signature = "Quillon 0.1.0") : control(port, std::move(signature)) {}

    // Feeds `bytes` from the client; returns what went back and adds the data to `data`.
    std::string Feed(const std::string& bytes) {
        std::string replies;
        port.toPort = &data;
        control.Receive(bytes, data, replies);
        port.toPort = nullptr;
        return replies;
    }
    // The client enables COM-PORT-OPTION; returns the answer.
    std::string Enable() { return Feed(H("ff fb 2c")); }

    FakePort port;
    ComPortControl control;
    std::string data;
};

// IAC SB COM-PORT-OPTION <hex> IAC SE.
std::string Sb(const std::string& hex) { return H("ff fa 2c " + hex + " ff f0"); }

// ---------------------------------------------------------------- negotiation

struct NegotiationCase {
    const char* name;
    std::string request;
    std::string answer;
};
void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

// A session that has not opened: each request gets its one answer, and the
// same request again (a client repeating itself) gets nothing more.
TEST_P(NegotiationTest, EachRequestIsAnsweredOnce) {
    const NegotiationCase& c = GetParam();
    Session s;
    EXPECT_EQ(Hex(s.Feed(c.request)), Hex(c.answer));
    EXPECT_EQ(Hex(s.Feed(c.request)), "");
    EXPECT_EQ(Hex(s.Feed(c.request + c.request)), "");
    EXPECT_EQ(s.data, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, NegotiationTest,
    ::testing::Values(
        // The client enables the option; it learns the lines (CTS, DSR) and the masked line state at once.
        NegotiationCase{"WillComPort", H("ff fb 2c"), H("ff fd 2c") + Sb("6b 30") + Sb("6a 00")},
        NegotiationCase{"DoComPortRefused", H("ff fd 2c"), H("ff fc 2c")},
        NegotiationCase{"WillBinary", H("ff fb 00"), H("ff fd 00")},
        NegotiationCase{"DoBinary", H("ff fd 00"), H("ff fb 00")},
        NegotiationCase{"WillSga", H("ff fb 03"), H("ff fd 03")},
        NegotiationCase{"DoSga", H("ff fd 03"), H("ff fb 03")},
        NegotiationCase{"WillEchoRefused", H("ff fb 01"), H("ff fe 01")},
        NegotiationCase{"DoEchoRefused", H("ff fd 01"), H("ff fc 01")},
        NegotiationCase{"WillTerminalTypeRefused", H("ff fb 18"), H("ff fe 18")},
        NegotiationCase{"DoLinemodeRefused", H("ff fd 22"), H("ff fc 22")},
        NegotiationCase{"DoOption255Refused", H("ff fd ff"), H("ff fc ff")},
        NegotiationCase{"WontWhileOffIsSilent", H("ff fc 00"), ""},
        NegotiationCase{"DontWhileOffIsSilent", H("ff fe 2c"), ""},
        // A client answering our refusal with its own refusal gets nothing back.
        NegotiationCase{"RefusalAnsweredWithRefusal", H("ff fb 18 ff fc 18"), H("ff fe 18")}),
    [](const auto& info) { return std::string(info.param.name); });

// Switching an option off is confirmed; switching it on again is a new
// request and is answered again.
TEST(ComPortControlNegotiation, OffIsConfirmedAndOnAgainAnswered) {
    Session s;
    EXPECT_EQ(Hex(s.Feed(H("ff fb 00 ff fc 00 ff fb 00 ff fd 03 ff fe 03"))), "ff fd 00 ff fe 00 ff fd 00 ff fb 03 ff fc 03");
    EXPECT_TRUE(s.control.ReceivesBinary());
    EXPECT_EQ(Hex(s.Feed(H("ff fb 2c ff fc 2c"))), Hex(H("ff fd 2c") + Sb("6b 30") + Sb("6a 00") + H("ff fe 2c")));
    EXPECT_FALSE(s.control.Enabled());
}

// Past kMaxSwitches an option stays as it is: further switches get no answer.
TEST(ComPortControlNegotiation, SwitchingIsBounded) {
    Session s;
    std::string answers;
    for (int i = 0; i < 2 * ComPortControl::kMaxSwitches; ++i) answers += s.Feed(H(i % 2 ? "ff fe 00" : "ff fd 00"));
    std::string expected;
    for (int i = 0; i < ComPortControl::kMaxSwitches; ++i) expected += H(i % 2 ? "ff fc 00" : "ff fb 00");
    EXPECT_EQ(Hex(answers), Hex(expected));
    // The client's own side of the same option has its own count.
    EXPECT_EQ(Hex(s.Feed(H("ff fb 00"))), "ff fd 00");
}

// What the server opens with, and how the client's answers land: agreement
// and refusal both end the exchange, and set the two BINARY directions.
TEST(ComPortControlOpen, AsksForBinaryBothWaysAndTakesAnswersSilently) {
    struct Row {
        const char* name;
        std::string answers;
        bool sendsBinary;
        bool receivesBinary;
    };
    const std::vector<Row> rows = {
        {"agreed", H("ff fd 00 ff fb 00"), true, true},
        {"refused", H("ff fe 00 ff fc 00"), false, false},
        {"only our side", H("ff fd 00 ff fc 00"), true, false},
        // A client whose own request crosses ours: its WILL is the answer to our DO.
        {"crossing requests", H("ff fb 00 ff fd 00 ff fd 00 ff fb 00"), true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        std::string greeting;
        s.control.Open(greeting);
        EXPECT_EQ(Hex(greeting), "ff fb 00 ff fd 00");
        EXPECT_EQ(Hex(s.Feed(row.answers)), "");
        EXPECT_EQ(s.control.SendsBinary(), row.sendsBinary);
        EXPECT_EQ(s.control.ReceivesBinary(), row.receivesBinary);
        EXPECT_FALSE(s.control.Enabled());
    }
}

// Replays `peer` against a session for a bounded number of rounds, each side
// taking all the other said; returns how many rounds still carried bytes.
template <class Peer>
int Bounce(Session& s, std::string toSession, Peer peer) {
    constexpr int kRounds = 20;
    int busy = 0;
    for (int round = 0; round < kRounds && !toSession.empty(); ++round, ++busy) {
        const std::string answer = s.Feed(toSession);
        toSession = peer(answer);
    }
    return busy;
}

// A peer that acknowledges every verb it gets with the matching one (DO for
// WILL, WILL for DO, DONT for WONT, WONT for DONT): the classic loop maker.
std::string Acknowledge(const std::string& from) {
    std::string out;
    for (std::size_t i = 0; i + 2 < from.size(); ++i) {
        if (from[i] != '\xff') continue;
        const auto verb = static_cast<unsigned char>(from[i + 1]);
        if (verb < 251 || verb > 254) continue;
        const char reply = static_cast<char>(verb == 251 ? 253 : verb == 253 ? 251 : verb == 252 ? 254 : 252);
        out += std::string{'\xff', reply, from[i + 2]};
        i += 2;
    }
    return out;
}

// A peer that answers every verb with a refusal of the same side.
std::string RefuseAll(const std::string& from) {
    std::string out;
    for (std::size_t i = 0; i + 2 < from.size(); ++i) {
        if (from[i] != '\xff') continue;
        const auto verb = static_cast<unsigned char>(from[i + 1]);
        if (verb < 251 || verb > 254) continue;
        out += std::string{'\xff', static_cast<char>(verb == 251 || verb == 252 ? 254 : 252), from[i + 2]};
        i += 2;
    }
    return out;
}

// Peers that answer answers (RFC 1143's loop makers) run dry within a few
// rounds, even when the client switches options on and off meanwhile.
TEST(ComPortControlNegotiation, PeersThatAnswerAnswersStopQuickly) {
    const std::string requests = H("ff fb 2c ff fd 2c ff fb 00 ff fd 00 ff fb 01 ff fd 01 ff fb 03 ff fd 03 "
                                   "ff fb 18 ff fd 18 ff fc 00 ff fe 03 ff fb 00");
    for (auto* peer : {&Acknowledge, &RefuseAll}) {
        Session opened;
        std::string greeting;
        opened.control.Open(greeting);
        EXPECT_LE(Bounce(opened, peer(greeting) + requests, peer), ComPortControl::kMaxSwitches + 2);
        Session fresh;
        EXPECT_LE(Bounce(fresh, requests, peer), ComPortControl::kMaxSwitches + 2);
    }
}

// ---------------------------------------------------------------- commands

struct CommandCase {
    const char* name;
    std::string request;              // sub-negotiation payload from the client, in hex after COM-PORT-OPTION
    std::string reply;                // the server's payload in hex, "" for none
    std::vector<std::string> calls;   // what the port was asked
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

// Each command on an enabled session: the port call it makes and the value in
// effect that the reply carries (the old value where the fake port refuses).
TEST_P(CommandTest, CallsThePortAndRepliesWithTheValueInEffect) {
    const CommandCase& c = GetParam();
    Session s;
    s.Enable();
    const std::string expected = c.reply.empty() ? "" : Sb(c.reply);
    EXPECT_EQ(Hex(s.Feed(Sb(c.request))), Hex(expected));
    EXPECT_EQ(s.port.calls, c.calls);
    EXPECT_EQ(s.data, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    ::testing::Values(
        CommandCase{"SignatureAsked", "00", "64 51 75 69 6c 6c 6f 6e 20 30 2e 31 2e 30", {}},
        CommandCase{"SignatureTold", "00 70 79 73 65 72 69 61 6c", "", {"signature pyserial"}},
        CommandCase{"BaudSet", "01 00 01 c2 00", "65 00 01 c2 00", {"baud 115200"}},
        CommandCase{"BaudAsked", "01 00 00 00 00", "65 00 00 25 80", {"baud 0"}},
        CommandCase{"BaudRefused", "01 00 00 00 01", "65 00 00 25 80", {"baud 1"}},
        // 0xFF inside a value comes doubled and goes doubled: 65791 is 00 01 00 ff.
        CommandCase{"BaudWithFfByte", "01 00 01 00 ff ff", "65 00 01 00 ff ff", {"baud 65791"}},
        CommandCase{"DataSizeSet", "02 08", "66 08", {"datasize 8"}},
        CommandCase{"DataSizeRefused", "02 07", "66 08", {"datasize 7"}},
        CommandCase{"DataSizeAsked", "02 00", "66 08", {"datasize 0"}},
        CommandCase{"DataSizeImpossibleOnlyAsks", "02 09", "66 08", {"datasize 0"}},
        CommandCase{"ParitySet", "03 03", "67 03", {"parity 3"}},
        CommandCase{"ParityRefused", "03 04", "67 01", {"parity 4"}},
        CommandCase{"ParityAsked", "03 00", "67 01", {"parity 0"}},
        CommandCase{"ParityImpossibleOnlyAsks", "03 06", "67 01", {"parity 0"}},
        CommandCase{"StopSizeSet", "04 02", "68 02", {"stopsize 2"}},
        CommandCase{"StopSizeRefused", "04 03", "68 01", {"stopsize 3"}},
        CommandCase{"StopSizeImpossibleOnlyAsks", "04 04", "68 01", {"stopsize 0"}},
        CommandCase{"FlowAsked", "05 00", "69 01", {"flow 0"}},
        CommandCase{"FlowNone", "05 01", "69 01", {"flow 1"}},
        CommandCase{"FlowXonXoff", "05 02", "69 02", {"flow 2"}},
        CommandCase{"FlowHardwareRefused", "05 03", "69 01", {"flow 3"}},
        CommandCase{"FlowOnDcdRefused", "05 11", "69 01", {"flow 17"}},
        CommandCase{"FlowOnDsrRefused", "05 13", "69 01", {"flow 19"}},
        CommandCase{"BreakAsked", "05 04", "69 06", {"break ask"}},
        CommandCase{"BreakOn", "05 05", "69 05", {"break on"}},
        CommandCase{"BreakOff", "05 06", "69 06", {"break off"}},
        CommandCase{"DtrAsked", "05 07", "69 08", {"dtr ask"}},
        CommandCase{"DtrOffRefused", "05 09", "69 08", {"dtr off"}},
        CommandCase{"DtrOn", "05 08", "69 08", {"dtr on"}},
        CommandCase{"RtsAsked", "05 0a", "69 0b", {"rts ask"}},
        CommandCase{"RtsOff", "05 0c", "69 0c", {"rts off"}},
        CommandCase{"InboundFlowAsked", "05 0d", "69 0e", {"flow 0"}},
        CommandCase{"InboundXonXoffAnsweredWithNone", "05 0f", "69 0e", {"flow 0"}},
        CommandCase{"InboundHardwareAnsweredWithNone", "05 10", "69 0e", {"flow 0"}},
        CommandCase{"InboundOnDtrAnswered", "05 12", "69 0e", {"flow 0"}},
        CommandCase{"ControlUnknownIgnored", "05 14", "", {}},
        CommandCase{"LineStatePolled", "06", "6a 00", {}},
        CommandCase{"ModemStatePolled", "07", "6b 30", {}},
        CommandCase{"LineMaskSet", "0a 1e", "6e 1e", {}},
        CommandCase{"ModemMaskSet", "0b f0", "6f f0", {}},
        CommandCase{"ModemMaskFf", "0b ff ff", "6f ff ff", {}},
        CommandCase{"PurgeReceive", "0c 01", "70 01", {"purge 1"}},
        CommandCase{"PurgeTransmit", "0c 02", "70 02", {"purge 2"}},
        CommandCase{"PurgeBoth", "0c 03", "70 03", {"purge 3"}},
        CommandCase{"PurgeUnknownIgnored", "0c 04", "", {}},
        CommandCase{"SuspendIsSilent", "08", "", {}},
        // Garbage: wrong lengths, server codes, undefined codes.
        CommandCase{"BaudTooShort", "01 00 25 80", "", {}},
        CommandCase{"BaudTooLong", "01 00 00 25 80 00", "", {}},
        CommandCase{"DataSizeWithoutValue", "02", "", {}},
        CommandCase{"DataSizeTwoValues", "02 08 08", "", {}},
        CommandCase{"ModemPollWithValue", "07 30", "", {}},
        CommandCase{"ServerCodeFromClient", "65 00 00 25 80", "", {}},
        CommandCase{"UndefinedCode", "0d 01", "", {}},
        CommandCase{"NoCodeAtAll", "", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Commands before the client enabled the option, or for another option, are ignored.
TEST(ComPortControlCommands, ComeOnlyThroughTheEnabledOption) {
    Session s;
    EXPECT_EQ(Hex(s.Feed(Sb("01 00 00 4b 00") + Sb("00"))), "");
    EXPECT_EQ(Hex(s.Feed(H("ff fa 18 01 ff f0 ff fa ff f0 ff fa 2c ff f0"))), "");
    s.Enable();
    EXPECT_EQ(Hex(s.Feed(H("ff fa 18 01 ff f0 ff fa ff f0"))), "");
    EXPECT_TRUE(s.port.calls.empty());
    // Switched off again, the client's commands are ignored again.
    s.Feed(H("ff fc 2c"));
    EXPECT_EQ(Hex(s.Feed(Sb("01 00 00 4b 00"))), "");
    EXPECT_TRUE(s.port.calls.empty());
}

// Our signature is sent with its 0xFF bytes doubled, like any value.
TEST(ComPortControlCommands, SignatureFfBytesAreDoubled) {
    Session s("Q\xffZ");
    s.Enable();
    EXPECT_EQ(Hex(s.Feed(Sb("00"))), Hex(Sb("64 51 ff ff 5a")));
}

// The client's FLOWCONTROL-SUSPEND holds our sending until its RESUME; a
// client that switches the option off cannot leave us suspended.
TEST(ComPortControlCommands, SuspendAndResumeFromTheClient) {
    Session s;
    s.Enable();
    EXPECT_FALSE(s.control.SendSuspended());
    s.Feed(Sb("08"));
    EXPECT_TRUE(s.control.SendSuspended());
    s.Feed(Sb("09"));
    EXPECT_FALSE(s.control.SendSuspended());
    s.Feed(Sb("08") + H("ff fc 2c"));
    EXPECT_FALSE(s.control.SendSuspended());
}

// Every data byte before a command reaches the caller's buffer before the
// port acts on it, so that the owner can write it out first.
TEST(ComPortControlCommands, DataBeforeACommandIsHandedOutFirst) {
    Session s;
    s.Enable();
    s.Feed("ab" + Sb("05 05") + "cd" + Sb("0c 02") + "e");
    EXPECT_EQ(s.port.calls, (std::vector<std::string>{"break on", "purge 2"}));
    EXPECT_EQ(s.port.dataAtCall, (std::vector<std::string>{"ab", "abcd"}));
    EXPECT_EQ(s.data, "abcde");
}

// Telnet's BRK sends a break on the port, from a client with or without the
// option, once the data before it is handed out; it is answered with nothing,
// and an IAC split from its BRK between two reads changes nothing.
TEST(ComPortControlCommands, TelnetBreakSendsABreakAfterTheDataBeforeIt) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "option enabled" : "plain Telnet");
        Session s;
        if (enabled) s.Enable();
        EXPECT_EQ(Hex(s.Feed("ab" + H("ff f3") + "cd" + H("ff"))), "");
        EXPECT_EQ(Hex(s.Feed(H("f3") + "e")), "");
        EXPECT_EQ(s.port.calls, (std::vector<std::string>{"send break", "send break"}));
        EXPECT_EQ(s.port.dataAtCall, (std::vector<std::string>{"ab", "abcd"}));
        EXPECT_EQ(s.data, "abcde");
    }
}

// What pyserial 3.5 sends when serial_for_url("rfc2217://...", baudrate=115200)
// opens, as captured from it: its option requests, its answers to our BINARY
// requests, the four settings, no flow control, DTR and RTS on, and the purges.
// pyserial opens only when each setting's reply carries the value it asked for.
TEST(ComPortControlCommands, PyserialOpeningGetsTheRepliesItWaitsFor) {
    Session s;
    std::string greeting;
    s.control.Open(greeting);
    const std::vector<std::pair<std::string, std::string>> exchange = {
        {"ff fd 01 ff fb 03 ff fd 03 ff fd 2c ff fb 2c",
         "ff fc 01 ff fd 03 ff fb 03 ff fc 2c ff fd 2c ff fa 2c 6b 30 ff f0 ff fa 2c 6a 00 ff f0"},
        {"ff fd 00 ff fb 00", ""},
        {"ff fa 2c 01 00 01 c2 00 ff f0 ff fa 2c 02 08 ff f0 ff fa 2c 03 01 ff f0 ff fa 2c 04 01 ff f0",
         "ff fa 2c 65 00 01 c2 00 ff f0 ff fa 2c 66 08 ff f0 ff fa 2c 67 01 ff f0 ff fa 2c 68 01 ff f0"},
        {"ff fa 2c 05 01 ff f0", "ff fa 2c 69 01 ff f0"},
        {"ff fa 2c 05 08 ff f0", "ff fa 2c 69 08 ff f0"},
        {"ff fa 2c 05 0b ff f0", "ff fa 2c 69 0b ff f0"},
        {"ff fa 2c 0c 01 ff f0", "ff fa 2c 70 01 ff f0"},
        {"ff fa 2c 0c 02 ff f0", "ff fa 2c 70 02 ff f0"},
    };
    for (const auto& [request, reply] : exchange) {
        SCOPED_TRACE(request);
        EXPECT_EQ(Hex(s.Feed(H(request))), reply);
    }
    EXPECT_TRUE(s.control.Enabled());
    EXPECT_TRUE(s.control.SendsBinary());
    EXPECT_TRUE(s.control.ReceivesBinary());
    EXPECT_EQ(s.data, "");
}

// ---------------------------------------------------------------- notifications

// The lines as the owner samples them, one notification per change, with the
// change bits, within the client's mask; nothing is sent before the client
// enabled the option, yet the change bits count from the lines it last learnt.
TEST(ComPortControlNotify, ModemLinesWithChangeBitsWithinTheMask) {
    struct Step {
        std::string clientSays;  // bytes from the client before the sample
        std::uint8_t lines;
        std::string expected;    // hex
    };
    const std::vector<Step> steps = {
        {"", kComModemCts, ""},                            // not enabled yet: nothing
        {H("ff fb 2c"), kComModemCts | kComModemDsr, ""},     // enabling told CTS|DSR already
        {"", kComModemCts | kComModemDsr, ""},                // no change
        {"", kComModemDsr, Hex(Sb("6b 21"))},              // CTS off: DSR, delta CTS
        {"", kComModemDsr | kComModemRi, Hex(Sb("6b 60"))},   // RI on: no change bit for a rising RI
        {"", kComModemDsr | kComModemRlsd, Hex(Sb("6b ac"))}, // RI off (trailing edge), carrier on
        {Sb("0b f0"), kComModemCts | kComModemDsr | kComModemRlsd, Hex(Sb("6b b0"))},  // lines only
        {Sb("0b 01"), kComModemDsr | kComModemRlsd, Hex(Sb("6b 01"))},              // delta CTS only
        {"", kComModemDsr, ""},                            // carrier change is outside the mask
        {Sb("0b 00"), kComModemCts, ""},                   // mask 0: nothing at all
    };
    Session s;
    s.port.lines = kComModemCts | kComModemDsr;
    for (const Step& step : steps) {
        SCOPED_TRACE(Hex(step.clientSays) + " then lines " + std::to_string(step.lines));
        s.Feed(step.clientSays);
        std::string out;
        s.control.NotifyModemLines(step.lines, out);
        EXPECT_EQ(Hex(out), step.expected);
    }
}

// Line state goes out only within the client's mask, which starts empty.
TEST(ComPortControlNotify, LineStateWithinTheMask) {
    Session s;
    std::string out;
    s.control.NotifyLineState(kComLineBreak, out);
    EXPECT_EQ(Hex(out), "");
    s.Enable();
    EXPECT_EQ(s.control.LineStateMask(), 0);
    EXPECT_EQ(s.control.ModemStateMask(), 0xFF);
    s.control.NotifyLineState(kComLineBreak | kComLineDataReady, out);
    EXPECT_EQ(Hex(out), "");
    s.Feed(Sb("0a 1e"));
    EXPECT_EQ(s.control.LineStateMask(), 0x1E);
    s.control.NotifyLineState(kComLineBreak | kComLineDataReady, out);
    EXPECT_EQ(Hex(out), Hex(Sb("6a 10")));
}

// Our own FLOWCONTROL-SUSPEND and RESUME, only to a client that speaks the option.
TEST(ComPortControlNotify, SuspendAndResumeTheClient) {
    Session s;
    std::string out;
    s.control.SuspendClient(out);
    EXPECT_EQ(Hex(out), "");
    s.Enable();
    s.control.SuspendClient(out);
    s.control.ResumeClient(out);
    EXPECT_EQ(Hex(out), Hex(Sb("6c") + Sb("6d")));
}

// ---------------------------------------------------------------- data

struct EncodeCase {
    const char* name;
    std::string data;
    bool binary;
    std::string expected;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// Encode appends after what the buffer holds.
TEST_P(EncodeTest, AppendsTheTelnetForm) {
    const EncodeCase& c = GetParam();
    std::string out = "x";
    ComPortControl::Encode(c.data, out, c.binary);
    EXPECT_EQ(Hex(out), Hex("x" + c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    ::testing::Values(EncodeCase{"Empty", "", true, ""},
                      EncodeCase{"Plain", "ab\r\n\0c"s, true, "ab\r\n\0c"s},
                      EncodeCase{"OneFf", "\xff", true, "\xff\xff"},
                      EncodeCase{"FfAtBothEnds", "\xff" "a\xff", true, "\xff\xff" "a\xff\xff"},
                      EncodeCase{"FfRun", "\xff\xff\xff", true, "\xff\xff\xff\xff\xff\xff"},
                      EncodeCase{"NvtCr", "a\rb", false, "a\r\0b"s},
                      EncodeCase{"NvtCrLf", "\r\n", false, "\r\0\n"s},
                      EncodeCase{"NvtCrAtEnd", "a\r", false, "a\r\0"s},
                      EncodeCase{"NvtFf", "\xff\r", false, "\xff\xff\r\0"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Telnet's CR rule for a client without BINARY: CR NUL is a CR (also split
// between chunks or around a command); CR LF and a lone NUL stay; with BINARY
// every byte is data.
TEST(ComPortControlData, CrNulRuleOnlyWithoutBinary) {
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        std::string data;
    };
    const std::vector<Row> rows = {
        {"text", {"a\r\0b\r\nc\r"s, "\0d\0"s}, "a\rb\r\nc\rd\0"s},
        {"around a command", {"\r" + H("ff f1") + "\0"s}, "\r"},
        {"binary", {H("ff fb 00"), "a\r\0b\r\nc\r"s, "\0d\0"s}, "a\r\0b\r\nc\r\0d\0"s},
        // A CR sent in text, data in binary, then a NUL in text: that NUL is data.
        {"binary between", {"\r" + H("ff fb 00"), "x" + H("ff fc 00"), "\0"s}, "\rx\0"s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        for (const std::string& chunk : row.chunks) s.Feed(chunk);
        EXPECT_EQ(Hex(s.data), Hex(row.data));
    }
}

// Every byte value survives Encode and then Receive, in both modes.
TEST(ComPortControlData, EncodeAndReceiveRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    all += "\r\0\r\n\r\xff\xff\r"s;
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        Session s;
        if (binary) s.Feed(H("ff fb 00"));
        std::string wire;
        ComPortControl::Encode(all, wire, binary);
        EXPECT_EQ(Hex(s.Feed(wire)), "");
        EXPECT_EQ(Hex(s.data), Hex(all));
    }
}

// A stream of everything the parser meets; fed whole, in two parts split at
// every boundary, and byte by byte, it gives the same data and the same replies.
TEST(ComPortControlData, ChunkBoundariesChangeNothing) {
    const std::string stream = "ab" + H("ff ff") + "c\r" + H("ff fb 2c") + "\0d\r\0"s + H("ff") + H("fb 00") + "e\r\0f"s +
                               H("ff fa 2c 01 00 01 00 ff ff ff f0") + H("ff ff ff ff") + H("ff f1") + "g" +
                               H("ff fa 2c 00 ff ff 41 ff f0") + H("ff fd 01") + "\xff\xff" "h" + Sb("05 05") + "\r";
    Session whole;
    const std::string replies = whole.Feed(stream);
    ASSERT_EQ(Hex(whole.data), Hex("ab\xff" "c\rd\re\r\0f\xff\xff" "g\xff" "h\r"s));
    ASSERT_EQ(whole.port.calls, (std::vector<std::string>{"baud 65791", "signature \xff" "A", "break on"}));
    for (std::size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        Session s;
        std::string got = s.Feed(stream.substr(0, split));
        got += s.Feed(stream.substr(split));
        EXPECT_EQ(Hex(s.data), Hex(whole.data));
        EXPECT_EQ(Hex(got), Hex(replies));
        EXPECT_EQ(s.port.calls, whole.port.calls);
    }
    Session bytes;
    std::string got;
    for (char c : stream) got += bytes.Feed(std::string(1, c));
    EXPECT_EQ(Hex(bytes.data), Hex(whole.data));
    EXPECT_EQ(Hex(got), Hex(replies));
    EXPECT_EQ(bytes.port.calls, whole.port.calls);
}

// A sub-negotiation that never ends is dropped once too long, and the parser
// picks up at its IAC SE: the data after it and later commands are intact.
TEST(ComPortControlData, UnterminatedSubnegotiationIsBounded) {
    Session s;
    s.Enable();
    std::string junk(100000, 'j');
    EXPECT_EQ(Hex(s.Feed(H("ff fa 2c 01") + junk)), "");
    EXPECT_EQ(Hex(s.Feed(H("ff ff") + junk + H("ff f0") + "data")), "");
    EXPECT_EQ(s.data, "data");
    EXPECT_EQ(Hex(s.Feed(Sb("02 00"))), Hex(Sb("66 08")));
    EXPECT_EQ(s.port.calls, (std::vector<std::string>{"datasize 0"}));
}

// The longest sub-negotiation kept is served; one byte more is dropped whole.
TEST(ComPortControlData, SubnegotiationLimit) {
    const std::size_t text = ComPortControl::kMaxSubnegotiation - 2;  // after the option and the code
    Session s;
    s.Enable();
    s.Feed(H("ff fa 2c 00") + std::string(text, 's') + H("ff f0"));
    s.Feed(H("ff fa 2c 00") + std::string(text + 1, 'l') + H("ff f0") + "after");
    EXPECT_EQ(s.port.calls, (std::vector<std::string>{"signature " + std::string(text, 's')}));
    EXPECT_EQ(s.data, "after");
}

// A sub-negotiation broken off by another command ends there: the command is
// served, and nothing of the broken one reaches the port or the replies.
TEST(ComPortControlData, CommandInsideSubnegotiationBreaksItOff) {
    Session s;
    s.Enable();
    EXPECT_EQ(Hex(s.Feed(H("ff fa 2c 01 00 ff fb 03") + "x" + H("ff f0") + "y")), "ff fd 03");
    EXPECT_EQ(s.data, "xy");
    EXPECT_TRUE(s.port.calls.empty());
}

// 64 KiB of random option requests among data: the data come through whole,
// each request gets at most one three-byte answer (plus the notifications of
// each COM-PORT-OPTION switch-on), a refused option is refused at most once
// per side, and nothing else comes back.
TEST(ComPortControlData, RandomOptionFloodIsBoundedAndKeepsTheData) {
    constexpr std::size_t kFlood = 64 * 1024;
    std::mt19937 random(2217);
    std::string stream;
    std::string data;
    std::size_t requests = 0;
    std::size_t comPortOn = 0;
    while (stream.size() < kFlood) {
        if (random() % 2) {
            const auto verb = static_cast<char>(251 + random() % 4);
            // Options 0..47 hit the known ones often; the rest spread over all values.
            const auto opt = static_cast<char>(random() % 2 ? random() % 48 : random() % 256);
            stream += std::string{'\xff', verb, opt};
            ++requests;
            if (verb == '\xfb' && opt == 44) ++comPortOn;
        } else {
            // No NUL: the CR NUL rule, on while the client's BINARY is off, would take it.
            const auto b = static_cast<char>(1 + random() % 255);
            data.push_back(b);
            stream.push_back(b);
            if (b == '\xff') stream.push_back(b);
        }
    }
    Session s;
    std::string greeting;
    s.control.Open(greeting);
    const std::string replies = s.Feed(stream);
    EXPECT_EQ(s.data, data);

    std::size_t answers = 0;
    std::size_t notifications = 0;
    std::map<std::pair<char, char>, int> refusals;
    for (std::size_t i = 0; i < replies.size();) {
        ASSERT_EQ(replies[i], '\xff') << "at " << i;
        ASSERT_LT(i + 2, replies.size());
        if (replies[i + 1] == '\xfa') {
            const std::size_t end = replies.find(H("ff f0"), i);
            ASSERT_NE(end, std::string::npos);
            ++notifications;
            i = end + 2;
            continue;
        }
        const auto verb = static_cast<unsigned char>(replies[i + 1]);
        ASSERT_GE(verb, 251);
        const auto opt = static_cast<unsigned char>(replies[i + 2]);
        // WONT/DONT of an option we accept confirms a switch-off; of any other it is a refusal.
        const bool accepted = opt == 0 || opt == 3 || (opt == 44 && verb == 254);
        if ((verb == 252 || verb == 254) && !accepted) {
            const int times = ++refusals[std::make_pair(replies[i + 1], replies[i + 2])];
            EXPECT_EQ(times, 1) << "verb " << int(verb) << " option " << int(opt);
        }
        ++answers;
        i += 3;
    }
    EXPECT_LE(answers, requests);
    EXPECT_LE(notifications, 2 * comPortOn);
    EXPECT_GT(answers, 0u);
}

}  // namespace
