// Connecting and disconnecting the relay: the serial channel on a
// pseudo-terminal and the network side on 127.0.0.1.
#include "support/FullListener.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "relay/RelayFixture.h"
#include "support/Stopwatch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests the relay's connection life cycle and judges it mainly by the log lines it leaves. A test
// writes settings text with Ini or by hand, passes it to Start, then calls Connect and compares
// History with the expected lines, the up/down flags and what real sockets see. The expected order
// is serial port first, then network; a network failure closes the serial port again, so such an
// attempt leaves three lines. Clients that come and go are noticed only while the test pumps
// events, hence the PumpUntil, WaitForLine and AcceptPumping calls. Loops that call Start for each
// row reset m_relay at the end of the row.
std::string Padded(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

class ConnectionTest : public RelayTest {
protected:
    // The server's one listening address from now on (BIND).
    void SetBind(const std::string& bind) {
        RelaySettings s = m_relay->Settings();
        s.strBind = bind;
        m_relay->Apply(s);
    }
    // Settings for a relay on `port` (serial) and TCP port `tcp`, plus `extra` lines.
    static std::string Ini(const std::string& port, int tcp, const std::string& extra = {}) {
        return "[COM]\r\nPORT=" + port + "\r\n[TCPIP]\r\nPORT=" + std::to_string(tcp) + "\r\n" + extra;
    }
    PtyPair m_pty{PtyPair::Link::None};
};

// The serial side is tried first, and its failure ends the attempt: one line in all, with no
// network line after it.
TEST_F(ConnectionTest, PortThatDoesNotExistLogsOneErrorAndLeavesTheNetworkAlone) {
    const int tcp = FreePort();
    Start(Ini("quillon-missing", tcp));
    Connect();
    const auto lines = History();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("*ER* C=") + kBlank15 +
                            "(quillon-missing)RS232C Open Error(No such file or directory)");
    EXPECT_FALSE(m_relay->Up());
    EXPECT_FALSE(SerialOpen());
    EXPECT_EQ(m_relay->NetworkUp(), false);
    // The flag alone would not show a listener left open, so a real connection attempt has to fail
    // too.
    TcpPeer client;
    EXPECT_FALSE(client.Connect(tcp));
}

// Going down mirrors coming up: serial, network, then network, serial. The whole history is
// compared, so an extra or missing line fails as well.
TEST_F(ConnectionTest, ServerComesUpAndGoesDownWithEveryLine) {
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp));
    Connect();
    EXPECT_TRUE(m_relay->Up());
    Disconnect();
    const std::string port = std::to_string(tcp);
    EXPECT_EQ(History(), (std::vector<std::string>{
                             "接続 C=" + std::string(kBlank15) + "(" + Padded(m_pty.portPath(), 5) + ")",
                             "接続 T=" + std::string(kBlank15) + "(" + Padded(port, 5) + ")",
                             "切断 T=" + std::string(kBlank15) + "(" + Padded(port, 5) + ")",
                             "切断 C=" + std::string(kBlank15) + "(" + Padded(m_pty.portPath(), 5) + ")",
                         }));
    EXPECT_FALSE(m_relay->Up());
    EXPECT_FALSE(m_relay->NetworkUp());
    EXPECT_FALSE(SerialOpen());
}

TEST_F(ConnectionTest, NameWithASlashIsAPathAndIsNotTriedUnderDev) {
    // Dropping the five characters of "/dev/" turns "/dev/pts/3" into "pts/3", which still
    // contains a slash.
    const std::string typed = m_pty.slavePath().substr(5);  // "pts/N": /dev/pts/N exists, ./pts/N does not
    Start(Ini(typed, FreePort()));
    Connect();
    EXPECT_EQ(History(), (std::vector<std::string>{"*ER* C=" + std::string(kBlank15) + "(" + typed +
                                                   ")RS232C Open Error(No such file or directory)"}));
    EXPECT_FALSE(SerialOpen());
}

TEST_F(ConnectionTest, PathThatIsNoTerminalIsOpenedOnceAndSaysSo) {
    const std::string fifo = m_dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each is a path: no second try under /dev hides why it cannot be a port.
    for (const std::string& path : {std::string("/dev/null"), fifo, m_dir.path()}) {
        Start(Ini(path, FreePort()));
        Connect();
        EXPECT_EQ(History(), (std::vector<std::string>{"*ER* C=" + std::string(kBlank15) + "(" + path +
                                                       ")RS232C Open Error(Inappropriate ioctl for device)"}));
        EXPECT_FALSE(m_relay->Up());
        // The next row starts a new relay with an empty history, which the comparison with exactly
        // one line relies on.
        m_relay.reset();
    }
}

// The port can be opened here, but its line settings are refused. That too must leave a single
// error line, no running serial side and no network.
TEST_F(ConnectionTest, RefusedSettingClosesThePortAndChangesNoControl) {
    struct Case {
        std::string extra;
    } cases[] = {{"BAUDRATE=0\r\n"}, {"BYTESIZE=8\r\nSTOPBIT=1\r\n"}, {"BYTESIZE=4\r\n"}, {"PARITY=-1\r\n"}};
    for (const auto& c : cases) {
        const int tcp = FreePort();
        // Written out instead of using Ini, because the row's keys belong to [COM] and must come
        // before the [TCPIP] header.
        Start("[COM]\r\nPORT=" + m_pty.portPath() + "\r\n" + c.extra + "[TCPIP]\r\nPORT=" + std::to_string(tcp) + "\r\n");
        Connect();
        const auto lines = History();
        ASSERT_EQ(lines.size(), 1u) << c.extra;
        EXPECT_EQ(lines[0], "*ER* C=" + std::string(kBlank15) + "(" + m_pty.portPath() +
                                ")RS232C SetCommState Error(Invalid argument)");
        EXPECT_FALSE(RelayProbe::Serial(*m_relay).Running());
        EXPECT_FALSE(m_relay->Up());
        EXPECT_EQ(m_relay->NetworkUp(), false);
        m_relay.reset();
    }
}

// In client mode the serial port is already open when the connection is refused, so the log shows
// it opening, the network error, and then the port closing again.
TEST_F(ConnectionTest, ClientWhereNothingListensGoesDownAgain) {
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp, "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
    Connect();
    const auto lines = History();
    ASSERT_EQ(lines.size(), 3u);
    // The path is not padded here: Padded returns text of five or more characters unchanged, so
    // both ways of writing the expectation agree.
    EXPECT_EQ(lines[0], "接続 C=" + std::string(kBlank15) + "(" + m_pty.portPath() + ")");
    EXPECT_EQ(lines[1], "*ER* T=127.0.0.1      (" + Padded(std::to_string(tcp), 5) + ")Connection refused");
    EXPECT_EQ(lines[2], "切断 C=" + std::string(kBlank15) + "(" + m_pty.portPath() + ")");
    EXPECT_FALSE(m_relay->Up());
    EXPECT_FALSE(SerialOpen());
}

TEST_F(ConnectionTest, NetworkErrorLinesTellTheirCause) {
    // At 20 characters the name is longer than the 15-wide address column, so the expected head
    // has neither padding nor a cut.
    const std::string invalidName = "quillon-test.invalid";  // a top-level domain that never resolves
    const int tcp = FreePort();
    const struct {
        const char* what;
        std::string tcpPort;
        std::string mode;
        std::string head;    // the error line up to its detail
        std::string detail;  // empty: any text of the resolver
    } rows[] = {
        {"server, port without digits", "abc", "", "*ER* T=" + std::string(kBlank15) + "(0    )", "Invalid argument"},
        {"server, empty port", "", "", "*ER* T=" + std::string(kBlank15) + "(0    )", "Invalid argument"},
        {"client, port without digits", "abc", "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n", "*ER* T=127.0.0.1      (0    )",
         "Invalid argument"},
        {"client, name that does not resolve", std::to_string(tcp), "SRV_CLI=CLI\r\nIP=" + invalidName + "\r\n",
         "*ER* T=" + invalidName + "(" + Padded(std::to_string(tcp), 5) + ")", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Start("[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + row.tcpPort + "\r\n" + row.mode);
        Connect();
        const auto lines = History();
        ASSERT_EQ(lines.size(), 3u);
        // The prefix is nine bytes, not characters: two kanji of three bytes each in UTF-8, a
        // blank and "C=".
        EXPECT_EQ(lines[0].substr(0, 9), "接続 C=");
        // Must be an ASSERT: a line shorter than the head stops the test here, before the substr
        // below could throw for a start past the end.
        ASSERT_EQ(lines[1].substr(0, row.head.size()), row.head);
        const std::string detail = lines[1].substr(row.head.size());
        if (row.detail.empty()) {
            std::set<std::string> resolverTexts;
            // Which resolver error comes back depends on the machine's name service, for instance
            // a temporary failure where no server can be reached, so the text of any of these
            // codes will do.
            for (int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_ADDRFAMILY, EAI_MEMORY})
                resolverTexts.insert(gai_strerror(code));
            EXPECT_TRUE(resolverTexts.count(detail)) << detail;
        } else {
            EXPECT_EQ(detail, row.detail);
        }
        EXPECT_EQ(lines[2], "切断 C=" + std::string(kBlank15) + "(" + m_pty.portPath() + ")");
        EXPECT_FALSE(m_relay->Up());
        EXPECT_EQ(m_relay->NetworkUp(), false);
        EXPECT_EQ(m_relay->LinkCount(), 0);
        EXPECT_FALSE(SerialOpen());
        m_relay.reset();
    }
}

TEST_F(ConnectionTest, ServerOnABusyPortLogsTheErrorAndClosesTheSerialSide) {
    // `other` keeps listening until the test ends, so the relay's own attempt to use the port has
    // to fail.
    TcpPeer other;
    const int tcp = other.Listen();
    Start(Ini(m_pty.portPath(), tcp));
    Connect();
    const auto lines = History();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "*ER* T=" + std::string(kBlank15) + "(" + Padded(std::to_string(tcp), 5) + ")Address already in use");
    EXPECT_EQ(lines[2].substr(0, 9), "切断 C=");
    EXPECT_FALSE(m_relay->Up());
}

TEST_F(ConnectionTest, ClientsTakeTheLowestFreeSlotAndCloseInSlotOrder) {
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp));
    Connect();
    TcpPeer c[4];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c[i].Connect(tcp));
        // Waiting for each accept before the next connect ties c[0], c[1] and c[2] to slots 0, 1
        // and 2; the later checks depend on that order.
        ASSERT_TRUE(PumpUntil([&] { return Slots() == i + 1; }));
    }
    const auto accepted = HistoryStartingWith("接続 T=127.0.0.1");
    ASSERT_EQ(accepted.size(), 3u);
    EXPECT_EQ(accepted[0], "接続 T=127.0.0.1      (" + Padded(std::to_string(c[0].LocalPort()), 5) + ")");

    c[1].Close();
    ASSERT_TRUE(PumpUntil([&] { return Slots() == 2; }));
    // An id of 0 marks an empty slot. Slots 0 and 2 stay taken, so the gap is in the middle and
    // not at the end.
    EXPECT_EQ(RelayProbe::LinkId(*m_relay, 1), 0u);
    EXPECT_EQ(HistoryStartingWith("切断 T=127.0.0.1").size(), 1u);
    ASSERT_TRUE(c[3].Connect(tcp));
    ASSERT_TRUE(PumpUntil([&] { return RelayProbe::LinkId(*m_relay, 1) != 0; }));
    // The peer's port proves that it is the fourth client that now sits in slot 1.
    EXPECT_EQ(static_cast<int>(m_relay->Links()[1].peerPort), c[3].LocalPort());

    const std::size_t before = History().size();
    Disconnect();
    const auto lines = History();
    // Five lines: three clients, the listener and the serial port. The clients come as c[0], c[3],
    // c[2], because c[3] took slot 1 although it connected last.
    ASSERT_EQ(lines.size(), before + 5);
    EXPECT_EQ(lines[before + 0], "切断 T=127.0.0.1      (" + Padded(std::to_string(c[0].LocalPort()), 5) + ")");
    EXPECT_EQ(lines[before + 1], "切断 T=127.0.0.1      (" + Padded(std::to_string(c[3].LocalPort()), 5) + ")");
    EXPECT_EQ(lines[before + 2], "切断 T=127.0.0.1      (" + Padded(std::to_string(c[2].LocalPort()), 5) + ")");
    EXPECT_EQ(lines[before + 3], "切断 T=" + std::string(kBlank15) + "(" + Padded(std::to_string(tcp), 5) + ")");
    EXPECT_EQ(lines[before + 4].substr(0, 9), "切断 C=");
    // c[1] is left out because it closed its own end earlier.
    for (int i : {0, 2, 3}) EXPECT_TRUE(c[i].WaitClosed(2000)) << i;
}

TEST_F(ConnectionTest, ClientReconnectsOnceWhenTheServerCloses) {
    TcpPeer server;
    const int tcp = server.Listen();
    Start(Ini(m_pty.portPath(), tcp, "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
    Connect();
    TcpPeer first = AcceptPumping(server);
    ASSERT_GE(first.fd(), 0);
    // Closing the accepted connection while `server` still listens lets the relay's new attempt
    // succeed, so a second connection arrives.
    first.Close();
    TcpPeer second = AcceptPumping(server);
    ASSERT_GE(second.fd(), 0);
    ASSERT_TRUE(WaitForLine("切断 T="));
    const std::string port = Padded(std::to_string(tcp), 5);
    EXPECT_EQ(HistoryStartingWith("接続 T=").size(), 2u);
    EXPECT_EQ(HistoryStartingWith("切断 T=")[0], "切断 T=127.0.0.1      (" + port + ")");
    EXPECT_TRUE(m_relay->Up());

    // The server goes away for good: the reconnect fails and the relay is down.
    server.Close();
    second.Close();
    ASSERT_TRUE(WaitForLine("*ER* T="));
    EXPECT_EQ(HistoryStartingWith("*ER* T=")[0], "*ER* T=127.0.0.1      (" + port + ")Connection refused");
    EXPECT_EQ(History().back().substr(0, 9), "切断 C=");
    EXPECT_FALSE(m_relay->Up());
}

// Digits are read up to the first other character: "40123abc" serves port 40123. Text without
// leading digits is covered by NetworkErrorLinesTellTheirCause.
TEST_F(ConnectionTest, PortTextWithLettersUsesItsLeadingNumber) {
    const int tcp = FreePort();
    Start("[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(tcp) + "abc\r\n");
    Connect();
    TcpPeer client;
    EXPECT_TRUE(client.Connect(tcp));
    EXPECT_EQ(HistoryStartingWith("接続 T=")[0], "接続 T=" + std::string(kBlank15) + "(" + Padded(std::to_string(tcp), 5) + ")");
}

TEST_F(ConnectionTest, BindChoosesTheAddressTheServerListensOn) {
    struct Row {
        const char* name;
        std::string bindLine;  // the [TCPIP] line, or none
        bool secondAddress;    // reachable on 127.0.0.2 too
    };
    const Row rows[] = {
        {"absent: every address", "", true},
        {"empty: every address", "BIND=\r\n", true},
        {"loopback only", "BIND=127.0.0.1\r\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int tcp = FreePort();
        Start(Ini(m_pty.portPath(), tcp, row.bindLine));
        Connect();
        ASSERT_TRUE(m_relay->Up());
        // The address column stays blank even when BIND names an address; the listener's line
        // shows only the port.
        EXPECT_EQ(HistoryStartingWith("接続 T=")[0], "接続 T=" + std::string(kBlank15) + "(" + Padded(std::to_string(tcp), 5) + ")");
        const int here = ConnectRaw("127.0.0.1", tcp);
        EXPECT_GE(here, 0) << std::strerror(errno);
        const int there = ConnectRaw("127.0.0.2", tcp);
        if (row.secondAddress) {
            EXPECT_GE(there, 0) << std::strerror(errno);
        } else {
            EXPECT_LT(there, 0);
            // errno still belongs to the second ConnectRaw, so no other call that may set it can
            // go between the two.
            EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
        }
        for (int fd : {here, there})
            if (fd >= 0) close(fd);
        Disconnect();
        m_relay.reset();
    }
}

TEST_F(ConnectionTest, BadBindIsRefusedWithItsLineAndTheRelayStaysUsable) {
    const int tcp = FreePort();
    const std::string port = Padded(std::to_string(tcp), 5);
    struct Row {
        const char* bind;
        const char* text;
    };
    // BIND takes a full dotted address only: a host name is not looked up, and the short form
    // "127.1" is refused as well.
    const Row rows[] = {
        {"localhost", "Invalid argument"},
        {"127.1", "Invalid argument"},
        {"192.0.2.1", "Cannot assign requested address"},  // dotted, but not this machine's
    };
    // One relay serves all rows, unlike in the other loops, to show that a refused address leaves
    // nothing behind that blocks the next Connect. The history therefore grows, and each row
    // counts from `before`.
    Start(Ini(m_pty.portPath(), tcp));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bind);
        SetBind(row.bind);
        const std::size_t before = History().size();
        Connect();
        const auto lines = History();
        // Serial port opened, network error, serial port closed: the listener never came up, so it
        // has no disconnect line.
        ASSERT_EQ(lines.size(), before + 3);
        EXPECT_EQ(lines[before + 1], "*ER* T=" + std::string(kBlank15) + "(" + port + ")" + row.text);
        EXPECT_EQ(lines[before + 2].substr(0, 9), "切断 C=");
        EXPECT_FALSE(m_relay->Up());
        EXPECT_FALSE(SerialOpen());
        EXPECT_EQ(m_relay->NetworkUp(), false);
    }
    // Told a good address, the same window comes up and serves.
    SetBind("127.0.0.1");
    Connect();
    EXPECT_TRUE(m_relay->Up());
    TcpPeer client;
    EXPECT_TRUE(client.Connect(tcp));
    EXPECT_TRUE(PumpUntil([&] { return Slots() == 1; }));
}

// Both passes end the connection abruptly instead of with an orderly close. Each must still give
// exactly one ordinary disconnect line carrying the client's address and port, and no error line
// is looked for.
TEST_F(ConnectionTest, ClientsThatResetOrLeaveDataUnreadAreLoggedWithTheirAddress) {
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp));
    Connect();
    for (bool unread : {false, true}) {
        SCOPED_TRACE(unread ? "closes with unread data" : "resets");
        TcpPeer client;
        ASSERT_TRUE(client.Connect(tcp));
        ASSERT_TRUE(PumpUntil([&] { return Slots() == 1; }));
        const std::string tag = "T=127.0.0.1      (" + Padded(std::to_string(client.LocalPort()), 5) + ")";
        if (unread) {
            // The relay's bytes wait unread in the client when it closes: its kernel resets.
            ASSERT_TRUE(m_pty.Write("unread"));
            // Closing before the bytes arrive would be an ordinary close, so the test waits until
            // all six bytes of "unread" lie in the client's receive buffer.
            ASSERT_TRUE(PumpUntil([&] {
                int waiting = 0;
                return ioctl(client.fd(), FIONREAD, &waiting) == 0 && waiting == 6;
            }));
            client.Close();
        } else {
            client.Reset();
        }
        ASSERT_TRUE(PumpUntil([&] { return Slots() == 0; }));
        EXPECT_EQ(HistoryStartingWith("切断 T="), std::vector<std::string>{"切断 " + tag});
        // The relay stays up for the second pass, whose comparison expects a single disconnect
        // line, so the first pass's line must go.
        m_relay->ClearHistory();
    }
}

TEST_F(ConnectionTest, ClientsArrivingTogetherWaitInTheListenQueueUntilAccepted) {
    constexpr int kArriving = 40;
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp));
    Connect();
    // All at once, while the relay handles nothing: the system's listen
    // queue holds them all (a queue of 5 would drop the rest's handshakes).
    std::vector<pollfd> arriving;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(tcp));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kArriving; ++i) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and all 40 handshakes can
        // be under way together.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
        arriving.push_back({fd, POLLOUT, 0});
    }
    Stopwatch t;
    t.start();
    int done = 0;
    while (done < kArriving && t.elapsed() < 3000) {
        // Counted afresh each round, because poll reports the sockets that were ready before
        // again; adding up would count them twice.
        done = 0;
        // Plain poll and no pumping: the relay must not accept anyone yet, so a finished handshake
        // is the kernel's work alone.
        poll(arriving.data(), arriving.size(), 10);
        for (const auto& p : arriving) done += (p.revents & POLLOUT) ? 1 : 0;
    }
    EXPECT_EQ(done, kArriving) << "handshakes left unanswered";
    // Only now does the relay get to handle events, and it must take all 40 waiting clients into
    // slots.
    EXPECT_TRUE(PumpUntil([&] { return Slots() == kArriving; })) << Slots();
    for (const auto& p : arriving) close(p.fd);
}

}  // namespace
