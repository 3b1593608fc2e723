// Faults on both sides of the relay while it carries bytes: the serial port
// pulled out and put back again and again, clients that die or reset their
// connection mid-transfer, a server that resets the relay's connection, and
// one client more than the relay has room for.
#include "robustness/RelayHarness.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace robust;

class RobustFaults : public RobustRelayTest {
protected:
    // Reads `n` bytes from `peer` while the relay handles events.
    std::string ReceivePumping(TcpPeer& peer, std::size_t n, int ms = 10000) {
        std::string got;
        RunUntil([&] {
            got += peer.Receive(n - got.size(), 0);
            return got.size() >= n;
        }, ms);
        return got;
    }
    // Reads `n` bytes from the pty's far end while the relay handles events.
    std::string ReadPtyPumping(std::size_t n, int ms = 10000) {
        std::string got;
        RunUntil([&] {
            got += m_pty.Read(n - got.size(), std::chrono::milliseconds(1));
            return got.size() >= n;
        }, ms);
        return got;
    }
    // Runs the relay for `ms` while `peer` takes what the relay sends it;
    // false when the relay closed the connection.
    bool ReadPumping(TcpPeer& peer, std::string* got, int ms) {
        bool open = true;
        RunUntil([&] {
            open = ReadAvailable(peer.fd(), got) && open;
            return false;
        }, ms);
        return open;
    }
};

TEST_F(RobustFaults, SerialPortUnpluggedAndPluggedInTenTimesInARow) {
    StartRelay();
    std::vector<TcpPeer> clients;
    AddClients(clients, 1);
    TcpPeer& a = clients[0];
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::uint64_t before = RelayProbe::Serial(*m_relay).Opens();
        const std::size_t errors = DailyLogStartingWith("*ER* C=").size();
        m_pty.Unplug();
        // Every other time the relay has seen the port go before it comes back;
        // in between it may find it back at its first attempt.
        if (cycle % 2 == 1) {
            ASSERT_TRUE(RunUntil([&] { return DailyLogStartingWith("*ER* C=").size() > errors; }));
        }
        m_pty.Replug();
        ASSERT_TRUE(RunUntil([&] {
            return SerialOpen() && RelayProbe::Serial(*m_relay).Opens() != before;
        }, 10000));
        // Bytes written the moment the port is open again reach the client.
        const std::string down = "serial " + std::to_string(cycle) + "\r\n";
        ASSERT_TRUE(m_pty.Write(down));
        EXPECT_EQ(ReceivePumping(a, down.size()), down);
        const std::string up = "net " + std::to_string(cycle) + "\r\n";
        ASSERT_TRUE(a.SendAll(up));
        EXPECT_EQ(ReadPtyPumping(up.size()), up);
    }
    EXPECT_GE(DailyLogStartingWith("*ER* C=").size(), 10u);
    EXPECT_EQ(DailyLogStartingWith("接続 C=").size(), 1u);  // the port came back silently every time
    EXPECT_TRUE(m_relay->SerialOpen());
    EXPECT_EQ(Slots(), 1);
}

// Runs in a forked child until it is killed (30 s at most): holds `n`
// connections to 127.0.0.1:`port`, reads what comes on the even ones, leaves
// it unread on the odd ones and sends a byte on each now and then. Only calls
// that are safe after a fork of a threaded process.
[[noreturn]] void HoldConnections(int port, int n) {
    int fds[32];
    n = std::min(n, 32);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        if (fds[i] < 0 || connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        poll(nullptr, 0, 20);  // connects spread out, as clients come one by one
    }
    char buf[4096];
    for (int loop = 0; loop < 3000; ++loop) {
        pollfd p[32];
        for (int i = 0; i < n; ++i) p[i] = {fds[i], static_cast<short>(i % 2 == 0 ? POLLIN : 0), 0};
        poll(p, static_cast<nfds_t>(n), 10);
        for (int i = 0; i < n; i += 2)
            if (p[i].revents & POLLIN) (void)!read(fds[i], buf, sizeof buf);
        if (loop % 20 == 0)
            for (int i = 0; i < n; ++i) (void)!send(fds[i], "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    _exit(0);
}

TEST_F(RobustFaults, ClientsKilledMidTransferAreDroppedAndTheOthersMissNothing) {
    constexpr int kHeld = 20;
    StartRelay();
    std::vector<TcpPeer> clients;
    AddClients(clients, 1);
    TcpPeer& survivor = clients[0];
    PtyDrain drain(m_pty);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) HoldConnections(m_tcp, kHeld);
    ASSERT_TRUE(RunUntil([&] { return Slots() == 1 + kHeld; }, 15000)) << Slots();

    CounterFeeder feeder(m_pty);
    feeder.Start();
    std::string got;
    EXPECT_TRUE(ReadPumping(survivor, &got, 600));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    bool open = true;
    EXPECT_TRUE(RunUntil([&] {
        open = ReadAvailable(survivor.fd(), &got) && open;
        return Slots() == 1;
    }, 15000)) << Slots();
    EXPECT_TRUE(ReadPumping(survivor, &got, 300));
    feeder.Stop();
    ASSERT_FALSE(feeder.failed());
    RunUntil([&] {
        open = ReadAvailable(survivor.fd(), &got) && open;
        return got.size() >= feeder.total();
    }, 15000);
    EXPECT_TRUE(open);
    std::uint64_t start = 0;
    EXPECT_TRUE(got == CounterBytes(0, feeder.total())) << got.size() << " of " << feeder.total() << ": "
                                                       << CounterProblem(got, &start);
    // Each with its address, also those whose end was reset.
    const auto closed = DailyLogStartingWith("切断 T=");
    EXPECT_EQ(closed.size(), static_cast<std::size_t>(kHeld));
    for (const auto& line : closed) {
        EXPECT_NE(line, "切断 " + ClientTag(survivor));
        EXPECT_TRUE(line.starts_with("切断 T=127.0.0.1      (")) << line;
    }
}

TEST_F(RobustFaults, ClientThatResetsMidTransferIsDroppedAndTheOthersMissNothing) {
    StartRelay();
    std::vector<TcpPeer> clients;
    AddClients(clients, 2);
    TcpPeer& a = clients[0];
    TcpPeer& resetter = clients[1];
    PtyDrain drain(m_pty);
    CounterFeeder feeder(m_pty);
    feeder.Start();
    // The resetter reads nothing: the relay's bytes wait unread in it when it
    // resets, and its own last record is still under way.
    std::string got;
    EXPECT_TRUE(ReadPumping(a, &got, 400));
    ASSERT_TRUE(resetter.SendAll(ClientRecord(1, 0)));
    const std::string resetterTag = ClientTag(resetter);
    resetter.Reset();
    bool open = true;
    EXPECT_TRUE(RunUntil([&] {
        open = ReadAvailable(a.fd(), &got) && open;
        return Slots() == 1;
    }, 15000));
    EXPECT_TRUE(ReadPumping(a, &got, 300));
    ASSERT_TRUE(a.SendAll(ClientRecord(0, 0)));
    feeder.Stop();
    ASSERT_FALSE(feeder.failed());
    RunUntil([&] {
        open = ReadAvailable(a.fd(), &got) && open;
        return got.size() >= feeder.total() && drain.bytes().find(ClientRecord(0, 0)) != std::string::npos;
    }, 15000);
    EXPECT_TRUE(open);
    std::uint64_t start = 0;
    EXPECT_TRUE(got == CounterBytes(0, feeder.total())) << got.size() << " of " << feeder.total() << ": "
                                                       << CounterProblem(got, &start);
    std::map<int, int> counts;
    EXPECT_EQ(CountClientRecords(drain.bytes(), &counts), "");
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(DailyLogStartingWith("切断 T="), std::vector<std::string>{"切断 " + resetterTag});
}

TEST_F(RobustFaults, ServerThatResetsTheConnectionIsConnectedToAgain) {
    TcpPeer server;
    const int port = server.Listen();
    ASSERT_GT(port, 0);
    StartRelay(port);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TcpPeer link = AcceptPumping(server);
        ASSERT_GE(link.fd(), 0);
        const std::string up = "up " + std::to_string(round) + "\r\n";
        ASSERT_TRUE(link.SendAll(up));
        EXPECT_EQ(ReadPtyPumping(up.size()), up);
        const std::string down = "down " + std::to_string(round) + "\r\n";
        ASSERT_TRUE(m_pty.Write(down));
        EXPECT_EQ(ReceivePumping(link, down.size()), down);
        // The reset comes with bytes from the relay still unread.
        ASSERT_TRUE(m_pty.Write(CounterBytes(0, 4096)));
        ASSERT_TRUE(RunUntil([&] {
            int unread = 0;
            return ioctl(link.fd(), FIONREAD, &unread) == 0 && unread >= 4096;
        }));
        link.Reset();
        const std::size_t closes = static_cast<std::size_t>(round) + 1;
        ASSERT_TRUE(RunUntil([&] { return DailyLogStartingWith("切断 T=").size() == closes; }));
    }
    TcpPeer last = AcceptPumping(server);
    ASSERT_GE(last.fd(), 0);
    ASSERT_TRUE(m_pty.Write("last"));
    EXPECT_EQ(ReceivePumping(last, 4), "last");
    EXPECT_EQ(DailyLogStartingWith("接続 T=127.0.0.1").size(), 4u);
    EXPECT_EQ(DailyLogStartingWith("接続 C=").size(), 1u);
}

TEST_F(RobustFaults, HundredAndFirstClientIsRefusedAndTheHundredGoOn) {
    StartRelay();
    std::vector<TcpPeer> clients;
    AddClients(clients, kMaxLinks);
    TcpPeer extra;
    ASSERT_TRUE(extra.Connect(m_tcp));
    EXPECT_TRUE(RunUntil([&] { return extra.WaitClosed(0); }, 10000));
    EXPECT_EQ(DailyLogStartingWith("*ER* " + ClientTag(extra)),
              std::vector<std::string>{"*ER* " + ClientTag(extra) + "Connection refused"});
    EXPECT_EQ(Slots(), kMaxLinks);

    // Each of the hundred still gets the serial side's bytes and is heard.
    ASSERT_TRUE(m_pty.Write("to all\r\n"));
    std::vector<std::string> got(clients.size());
    EXPECT_TRUE(RunUntil([&] {
        bool all = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            ReadAvailable(clients[i].fd(), &got[i]);
            all = all && got[i].size() >= 8;
        }
        return all;
    }, 15000));
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(got[i], "to all\r\n") << "client " << i;
    std::string expected;
    for (int i : {0, 50, 99}) {
        ASSERT_TRUE(clients[static_cast<std::size_t>(i)].SendAll(ClientRecord(i, 0)));
        expected += ClientRecord(i, 0);
    }
    std::string serial = ReadPtyPumping(expected.size());
    std::map<int, int> counts;
    EXPECT_EQ(CountClientRecords(serial, &counts), "");
    EXPECT_EQ(counts, (std::map<int, int>{{0, 1}, {50, 1}, {99, 1}}));

    // The slot a leaving client frees takes the next one.
    clients[10].Close();
    ASSERT_TRUE(RunUntil([&] { return Slots() == kMaxLinks - 1; }));
    TcpPeer next;
    ASSERT_TRUE(next.Connect(m_tcp));
    ASSERT_TRUE(RunUntil([&] { return Slots() == kMaxLinks; }));
    ASSERT_TRUE(m_pty.Write("z"));
    EXPECT_EQ(ReceivePumping(next, 1), "z");
    EXPECT_EQ(DailyLogStartingWith("*ER* T=").size(), 1u);
}

}  // namespace
