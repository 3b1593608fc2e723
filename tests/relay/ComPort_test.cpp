// Remote control of the port (RFC2217=1) in the relay's core: each client's
// form of the data, the changes of the one port with their lines and their
// limits, and the flow control both ways. Bare Telnet peers on 127.0.0.1 send
// what a test needs; a pseudo-terminal is the serial cable. Byte strings are
// written in hexadecimal ("ff fb 2c" is IAC WILL COM-PORT-OPTION).
#include "relay/RelayFixture.h"
#include "support/Stopwatch.h"
#include "support/HexBytes.h"
#include "support/PtyPair.h"

#include <atomic>
#include <sys/socket.h>
#include <thread>

namespace {

// What the relay opens every connection with: WILL BINARY, DO BINARY.
const std::string kOpening = H("ff fb 00 ff fd 00");
// A client's WILL COM-PORT-OPTION, and the relay's DO.
const std::string kWillComPort = H("ff fb 2c");
const std::string kDoComPort = H("ff fd 2c");
// FLOWCONTROL-SUSPEND and FLOWCONTROL-RESUME, from a client and from the relay.
const std::string kClientSuspend = H("ff fa 2c 08 ff f0");
const std::string kClientResume = H("ff fa 2c 09 ff f0");
const std::string kRelaySuspend = H("ff fa 2c 6c ff f0");
const std::string kRelayResume = H("ff fa 2c 6d ff f0");

// IAC SB COM-PORT-OPTION <hex> IAC SE.
std::string Sb(const std::string& hex) { return H("ff fa 2c " + hex + " ff f0"); }

// The settings that lock the port's settings against clients.
const std::string kLocked = "[SETTING]\r\nDISABLE=1\r\n";

// SET-BAUDRATE `baud` (0 asks) as a client sends it, and the relay's reply with `baud`.
std::string SetBaud(std::uint32_t baud, std::uint8_t code = 1) {
    std::string out = H("ff fa 2c");
    out.push_back(static_cast<char>(code));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(baud >> shift));
    return out + H("ff f0");
}
std::string BaudReply(std::uint32_t baud) { return SetBaud(baud, 101); }

// Data as a client sends it in BINARY: 0xFF doubled.
std::string Doubled(const std::string& data) {
    std::string out;
    for (char c : data) {
        out.push_back(c);
        if (c == '\xff') out.push_back(c);
    }
    return out;
}

class ComPortTest : public RelayTest {
protected:
    // Starts a relay that speaks the option on the pty, as a server on a
    // free port (or a client of `clientOf`), with `extra` settings, and connects it.
    void StartRelay(const std::string& extra = {}, int clientOf = 0) {
        m_tcp = clientOf ? clientOf : FreePort();
        std::string ini = "[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nRFC2217=1\r\nPORT=" +
                          std::to_string(m_tcp) + "\r\n";
        if (clientOf) ini += "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n";
        Start(ini + extra);
        Connect();
        ASSERT_TRUE(SerialOpen()) << ::testing::PrintToString(History());
    }
    // Connects `client`, waits for the relay's opening, answers it (agreeing
    // to BINARY both ways, or refusing it) and enables the option as clients do.
    void AddClient(TcpPeer& client, bool binary = true) {
        ASSERT_TRUE(client.Connect(m_tcp));
        std::string got;
        ASSERT_TRUE(ReceiveUntil(client, got, kOpening)) << got;
        ASSERT_TRUE(client.SendAll(H(binary ? "ff fd 00 ff fb 00" : "ff fe 00 ff fc 00") + kWillComPort));
        ASSERT_TRUE(ReceiveUntil(client, got, kDoComPort)) << got;
    }
    // Reads from `peer` into `got` while the relay handles events, until `wanted` is in it.
    bool ReceiveUntil(TcpPeer& peer, std::string& got, const std::string& wanted, int ms = 10000) {
        return PumpUntil([&] {
            got += peer.Receive(65536, 1);
            return got.find(wanted) != std::string::npos;
        }, ms);
    }
    // What reaches `peer` within `ms` while the relay handles events.
    std::string ReceiveFor(TcpPeer& peer, int ms) {
        std::string got;
        PumpUntil([&] {
            got += peer.Receive(65536, 1);
            return false;
        }, ms);
        return got;
    }
    std::string ReadPty(std::size_t n, int ms = 10000) {
        std::string got;
        PumpUntil([&] {
            got += m_pty.Read(n - got.size(), std::chrono::milliseconds(1));
            return got.size() >= n;
        }, ms);
        return got;
    }
    std::string Tag(TcpPeer& client) { return "T=127.0.0.1      (" + std::to_string(client.LocalPort()) + ")"; }
    // Lines with a "$" where the tag of `client` stands.
    std::vector<std::string> Named(const std::vector<std::string>& lines, TcpPeer& client) {
        std::vector<std::string> named;
        for (std::string line : lines) named.push_back(line.replace(line.find('$'), 1, Tag(client)));
        return named;
    }
    // The control and error lines of `client`, in order.
    std::vector<std::string> LinesOf(TcpPeer& client) {
        std::vector<std::string> lines;
        for (const std::string& line : History())
            if (line.rfind("制御 " + Tag(client), 0) == 0 || line.rfind("*ER* " + Tag(client), 0) == 0)
                lines.push_back(line);
        return lines;
    }
    std::string PortText() { return "(" + m_pty.portPath() + ")"; }
    std::uint32_t PtySpeed() {
        PtyLineState line;
        return m_pty.SlaveLine(&line) ? line.outSpeed : 0;
    }

    PtyPair m_pty;
    int m_tcp = 0;
};

TEST_F(ComPortTest, EachClientGetsItsFormOfTheBytesAndTheLogShowsTheDataBytes) {
    StartRelay();
    // `binary` agrees to BINARY both ways; `text` refuses it both ways.
    TcpPeer binary, text;
    AddClient(binary);
    AddClient(text, false);

    ASSERT_TRUE(m_pty.Write(std::string("a\xff" "b\rc", 5)));
    std::string gotBinary, gotText;
    EXPECT_TRUE(ReceiveUntil(binary, gotBinary, std::string("a\xff\xff" "b\rc", 6))) << gotBinary;
    EXPECT_TRUE(ReceiveUntil(text, gotText, std::string("a\xff\xff" "b\r\0c", 7))) << gotText;
    ASSERT_TRUE(binary.SendAll(Doubled("x\xffy")));
    EXPECT_EQ(ReadPty(3), "x\xffy");
    ASSERT_TRUE(text.SendAll(std::string("p\r\0q", 4)));
    EXPECT_EQ(ReadPty(3), "p\rq");

    ASSERT_TRUE(PumpUntil([&] { return HistoryStartingWith("->受 T=").size() == 2; }));
    const std::string data = "a<ff>b<CR>c";
    EXPECT_EQ(HistoryStartingWith("送-> " + Tag(binary)), std::vector<std::string>{"送-> " + Tag(binary) + data});
    EXPECT_EQ(HistoryStartingWith("送-> " + Tag(text)), std::vector<std::string>{"送-> " + Tag(text) + data});
    EXPECT_EQ(HistoryStartingWith("->受 " + Tag(binary)), std::vector<std::string>{"->受 " + Tag(binary) + "x<ff>y"});
    EXPECT_EQ(HistoryStartingWith("->受 " + Tag(text)), std::vector<std::string>{"->受 " + Tag(text) + "p<CR>q"});
    EXPECT_EQ(HistoryStartingWith("送-> C=")[0], "送-> C=" + std::string(kBlank15) + PortText() + "x<ff>y");
}

TEST_F(ComPortTest, AClientsChangeHoldsForEveryClientUntilTheRelayDisconnects) {
    StartRelay();
    TcpPeer a, b;
    AddClient(a);
    AddClient(b);
    ASSERT_TRUE(a.SendAll(SetBaud(19200)));
    std::string gotA, gotB;
    EXPECT_TRUE(ReceiveUntil(a, gotA, BaudReply(19200))) << gotA;
    EXPECT_EQ(PtySpeed(), 19200u);
    ASSERT_TRUE(b.SendAll(SetBaud(0)));
    EXPECT_TRUE(ReceiveUntil(b, gotB, BaudReply(19200))) << gotB;
    EXPECT_EQ(HistoryStartingWith("制御"), std::vector<std::string>{"制御 " + Tag(a) + "BAUDRATE=19200"});
    // The stored settings never change because a client changed the port.
    EXPECT_EQ(m_relay->Settings().strBaudRate, "9600");

    Disconnect();
    Connect();
    ASSERT_TRUE(SerialOpen());
    EXPECT_EQ(PtySpeed(), 9600u);
}

// A change refused, by the settings lock or by the port, is answered with
// the value in effect and logged as one error line that names the client and
// what it asked for.
TEST_F(ComPortTest, ARefusedChangeIsAnsweredWithTheValueInEffectAndOneLineNamingTheClient) {
    struct Case {
        const char* name;
        std::string settings;
        std::string request;             // what the client sends
        std::string reply;               // the relay's answer
        std::vector<std::string> lines;  // every "*ER*" and "制御" line, "$" for the client's tag
    } cases[] = {
        {"rate while locked", kLocked, SetBaud(19200), BaudReply(9600),
         {"*ER* $BAUDRATE=19200 Settings Locked(DISABLE=1)"}},
        {"data bits while locked", kLocked, Sb("02 07"), Sb("66 08"), {"*ER* $BYTESIZE=7 Settings Locked(DISABLE=1)"}},
        {"Xon/Xoff while locked", kLocked, Sb("05 02"), Sb("69 01"), {"*ER* $XONOFF=あり Settings Locked(DISABLE=1)"}},
        {"DTR while locked", kLocked, Sb("05 09"), Sb("69 08"), {"*ER* $DTR=0 Settings Locked(DISABLE=1)"}},
        // Asking for what is in effect changes nothing: no refusal.
        {"the rate in effect while locked", kLocked, SetBaud(9600), BaudReply(9600), {}},
        // A purge is an action, not a setting: served while locked.
        {"purge while locked", kLocked, Sb("0c 01"), Sb("70 01"), {"制御 $PURGE=受信"}},
        // One and a half stop bits go only with 5 data bits.
        {"refused by the port", "", Sb("04 03"), Sb("68 01"),
         {"*ER* $STOPBIT=1.5 RS232C SetCommState Error(Invalid argument)"}},
        // The relay drives the lines only as asked: no flow control by them.
        {"flow control by RTS/CTS", "", Sb("05 03"), Sb("69 01"),
         {"*ER* $FLOW=RTS/CTS RS232C Flow Control Error(Operation not supported)"}},
        {"flow control by DSR while locked", kLocked, Sb("05 13"), Sb("69 01"),
         {"*ER* $FLOW=DSR Settings Locked(DISABLE=1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRelay(c.settings);
        TcpPeer client;
        AddClient(client);
        ASSERT_TRUE(client.SendAll(c.request));
        std::string got;
        EXPECT_TRUE(ReceiveUntil(client, got, c.reply)) << got;
        EXPECT_EQ(PtySpeed(), 9600u);
        std::vector<std::string> lines;
        for (const std::string& line : History())
            if (line.rfind("*ER*", 0) == 0 || line.rfind("制御", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines, Named(c.lines, client));
        Disconnect();
    }
}

// Settings come one command at a time (pyserial: rate, data bits, parity,
// stop bits). A new data size takes the long stop bits that another client
// left in the form that goes with it (1.5 with 5 data bits, 2 with more), so
// that a client that opens with a valid line is refused nothing; its own stop
// bits then settle them, and are refused only when they cannot go with its
// own data bits.
TEST_F(ComPortTest, ANewDataSizeTakesTheLongStopBitsAnotherClientLeft) {
    struct Case {
        const char* name;
        std::string left, leftReply;      // what the first client sets, its last reply
        std::string opening, replies;     // what the second sends, its replies
        bool twoStopBits;                 // CSTOPB at the end
        std::vector<std::string> lines;   // the second's lines, "$" for its tag
    } cases[] = {
        {"8N1 after 5 data bits and 1.5 stop bits", Sb("02 05") + Sb("04 03"), Sb("68 03"),
         SetBaud(9600) + Sb("02 08") + Sb("03 01") + Sb("04 01"),
         BaudReply(9600) + Sb("66 08") + Sb("67 01") + Sb("68 01"), false,
         {"制御 $BYTESIZE=8 STOPBIT=2", "制御 $STOPBIT=1"}},
        {"5N1 after 2 stop bits", Sb("04 02"), Sb("68 02"), Sb("02 05") + Sb("03 01") + Sb("04 01"),
         Sb("66 05") + Sb("67 01") + Sb("68 01"), false, {"制御 $BYTESIZE=5 STOPBIT=1.5", "制御 $STOPBIT=1"}},
        {"8 data bits and 2 stop bits after 5 and 1.5", Sb("02 05") + Sb("04 03"), Sb("68 03"),
         Sb("02 08") + Sb("04 02"), Sb("66 08") + Sb("68 02"), true, {"制御 $BYTESIZE=8 STOPBIT=2"}},
        {"its own 1.5 stop bits with 8 data bits", Sb("02 05") + Sb("04 03"), Sb("68 03"),
         Sb("02 08") + Sb("04 03"), Sb("66 08") + Sb("68 02"), true,
         {"制御 $BYTESIZE=8 STOPBIT=2", "*ER* $STOPBIT=1.5 RS232C SetCommState Error(Invalid argument)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRelay();
        TcpPeer first, second;
        AddClient(first);
        AddClient(second);
        ASSERT_TRUE(first.SendAll(c.left));
        std::string got;
        ASSERT_TRUE(ReceiveUntil(first, got, c.leftReply)) << got;
        ASSERT_TRUE(second.SendAll(c.opening));
        got.clear();
        EXPECT_TRUE(ReceiveUntil(second, got, c.replies)) << got;
        PtyLineState line;
        ASSERT_TRUE(m_pty.SlaveLine(&line));
        EXPECT_EQ(line.twoStopBits, c.twoStopBits);
        EXPECT_EQ(LinesOf(second), Named(c.lines, second));
        Disconnect();
    }
}

// Telnet's BRK sends a break of 250 ms once the bytes before it are out, with
// its control line, also while the settings are locked; the bytes after it
// wait for its end (a pty sends no break but takes its time). Within a break
// that a client started it adds nothing.
TEST_F(ComPortTest, TelnetBreakSendsABreakOfTheUsualLengthWithItsControlLine) {
    constexpr std::chrono::milliseconds kUsualBreak{250};
    for (const std::string& settings : {std::string(), kLocked}) {
        SCOPED_TRACE(settings.empty() ? "unlocked" : "locked");
        StartRelay(settings);
        TcpPeer client;
        AddClient(client);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.SendAll("before" + H("ff f3") + "after"));
        EXPECT_EQ(ReadPty(11), "beforeafter");
        EXPECT_GE(std::chrono::steady_clock::now() - asked, kUsualBreak);

        ASSERT_TRUE(client.SendAll(Sb("05 05") + H("ff f3") + Sb("05 06")));
        std::string got;
        EXPECT_TRUE(ReceiveUntil(client, got, Sb("69 06"))) << got;
        EXPECT_EQ(LinesOf(client), Named({"制御 $BREAK=250ms", "制御 $BREAK=1", "制御 $BREAK=0"}, client));
        Disconnect();
    }
}

TEST_F(ComPortTest, ClientsAreAskedToWaitWhileThePortDrainsAndToGoOnAfter) {
    StartRelay();
    TcpPeer client;
    AddClient(client);
    // The port's far end reads nothing: the relay holds the network back.
    const std::string data = PatternBytes(2 * 1024 * 1024);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        client.SendAll(Doubled(data));
        sent = true;
    });
    std::string got;
    EXPECT_TRUE(ReceiveUntil(client, got, kRelaySuspend, 20000)) << "no FLOWCONTROL-SUSPEND";
    EXPECT_EQ(got.find(kRelayResume), std::string::npos);

    std::atomic<bool> readDone{false};
    std::string atPort;
    std::thread reader([&] {
        atPort = m_pty.Read(data.size(), std::chrono::seconds(60));
        readDone = true;
    });
    EXPECT_TRUE(ReceiveUntil(client, got, kRelayResume, 60000)) << "no FLOWCONTROL-RESUME";
    PumpUntil([&] { return readDone.load(); }, 65000);
    reader.join();
    if (!sent) shutdown(client.fd(), SHUT_RDWR);  // a failed test must not hang in the send
    sender.join();
    EXPECT_TRUE(atPort == data) << atPort.size();
    EXPECT_LT(got.find(kRelaySuspend), got.find(kRelayResume));
}

TEST_F(ComPortTest, AClientThatAsksUsToWaitGetsNothingUntilItLetsUsGoOn) {
    StartRelay();
    TcpPeer waiting, other;
    AddClient(waiting);
    AddClient(other);
    ASSERT_TRUE(waiting.SendAll(kClientSuspend));
    Wait(100);
    ASSERT_TRUE(m_pty.Write("held"));
    std::string gotOther;
    EXPECT_TRUE(ReceiveUntil(other, gotOther, "held"));
    EXPECT_EQ(ReceiveFor(waiting, 300), "");
    ASSERT_TRUE(waiting.SendAll(kClientResume));
    std::string got;
    EXPECT_TRUE(ReceiveUntil(waiting, got, "held")) << got;

    // Waiting again, while more comes than its queue holds: it fails as a
    // client that does not read does, and the other gets every byte.
    ASSERT_TRUE(waiting.SendAll(kClientSuspend));
    Wait(100);
    const std::string flood = PatternBytes(6 * kCommBlock);
    std::thread writer([&] { m_pty.Write(flood, std::chrono::seconds(30)); });
    gotOther.clear();
    EXPECT_TRUE(ReceiveUntil(other, gotOther, Doubled(flood), 30000)) << gotOther.size();
    writer.join();
    EXPECT_TRUE(PumpUntil([&] { return Slots() == 1; })) << "the waiting client was kept";
    EXPECT_EQ(HistoryStartingWith("*ER* " + Tag(waiting)),
              std::vector<std::string>{"*ER* " + Tag(waiting) + "No buffer space available"});
}

TEST_F(ComPortTest, InClientModeTheRelayOffersTheSameAndTellsTheLinesAtOnce) {
    TcpPeer server;
    const int port = server.Listen();
    StartRelay({}, port);
    TcpPeer link = AcceptPumping(server);
    ASSERT_GE(link.fd(), 0);
    std::string got;
    EXPECT_TRUE(ReceiveUntil(link, got, kOpening));
    ASSERT_TRUE(link.SendAll(kWillComPort));
    // DO, then the input lines and the line state (a pty has no lines: all off).
    EXPECT_TRUE(ReceiveUntil(link, got, kDoComPort + H("ff fa 2c 6b 00 ff f0 ff fa 2c 6a 00 ff f0"))) << got;
    ASSERT_TRUE(m_pty.Write("\xff"));
    EXPECT_TRUE(ReceiveUntil(link, got, kDoComPort + H("ff fa 2c 6b 00 ff f0 ff fa 2c 6a 00 ff f0 ff ff")));
}

TEST_F(ComPortTest, SignaturesAreExchangedAndTheClientsIsLoggedOnOneLine) {
    StartRelay();
    TcpPeer client;
    AddClient(client);
    ASSERT_TRUE(client.SendAll(H("ff fa 2c 00 ff f0") + H("ff fa 2c 00") + "tool\r\n1.0" + H("ff f0")));
    std::string got;
    EXPECT_TRUE(ReceiveUntil(client, got, H("ff fa 2c 64") + "Quillon " QUILLON_VERSION + H("ff f0"))) << got;
    EXPECT_TRUE(WaitForLine("制御"));
    EXPECT_EQ(HistoryStartingWith("制御"), std::vector<std::string>{"制御 " + Tag(client) + "SIGNATURE=tool<CR><LF>1.0"});
}

}  // namespace
