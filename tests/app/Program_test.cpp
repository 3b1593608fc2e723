/*
 * Runs the quillon program as a child process and judges it from outside: by its exit status, its
 * two output streams, the files it leaves, and the bytes that pass between a pseudo-terminal and a
 * TCP peer. A typical test writes a settings file into a temporary folder, starts the relay there,
 * waits for a log line or another sign that the wanted state is reached, acts on it, then sends
 * SIGTERM and waits for the exit. That order matters: a signal sent too early meets a program that
 * does not catch it yet, and the saved settings are complete once the process has ended. Status 0
 * stands for a clean end, 1 for settings that could not be saved, 2 for a refused start.
 * NotifySocket plays the service manager's side for the tests that follow the status texts.
 */
#include "support/FullListener.h"
#include "support/Process.h"
#include "support/ProgramRun.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The user without rights that tests drop to: root ignores file modes and TIOCEXCL.
constexpr int kNobody = 65534;

// systemd's notification socket as a test holds it: datagrams to a path,
// which the relay is given in NOTIFY_SOCKET.
class NotifySocket {
public:
    // Makes and binds the socket at once, so the path exists before a child is started with it.
    // The path and its terminating zero must fit into sun_path, and no file may exist there yet,
    // since bind refuses a taken name.
    explicit NotifySocket(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // The outcome is kept in a flag because gtest's ASSERT macros cannot be used in a
        // constructor; the tests assert Bound() before they start the relay.
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Closing the descriptor does not remove the socket file that bind made; it stays in the
    // folder that holds it.
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
    }
    // False when either the socket could not be made or the bind failed.
    bool Bound() const { return m_bound; }
    // The environment entry that names it.
    std::string Env() const { return "NOTIFY_SOCKET=" + m_path; }
    // Every datagram that came within `ms` (then within 300 ms of the one
    // before), each followed by '|'.
    std::string Received(int ms) {
        // The long wait applies to the first datagram alone. Once one has come, 300 ms of silence
        // end the collection, so a caller can pass 20000 and still get its answer soon after the
        // relay falls quiet. With "A" and "B" sent 100 ms apart the result is "A|B|"; with nothing
        // sent it is empty after the full wait.
        std::string all;
        pollfd p{m_fd, POLLIN, 0};
        char buf[1024];
        // A timeout gives 0 and a failed poll gives -1; both end the loop with what was gathered
        // so far.
        while (poll(&p, 1, ms) == 1) {
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            // One recv takes one whole datagram, so the '|' marks the true message borders. Bytes
            // past the 1024 of the buffer would be dropped.
            if (n > 0) all.append(buf, static_cast<std::size_t>(n)).append("|");
            ms = 300;
        }
        return all;
    }
    // The next datagram within `ms`, or an empty text.
    std::string Next(int ms) {
        // Unlike Received, this leaves later datagrams queued in the socket, so successive calls
        // step through the messages in the order they were sent.
        pollfd p{m_fd, POLLIN, 0};
        char buf[1024];
        if (poll(&p, 1, ms) != 1) return {};
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Datagrams until one holds `text`, for at most `ms`; that one, or an empty text.
    std::string NextWith(const std::string& text, int ms) {
        // A fixed deadline on the steady clock bounds the whole search. Handing `ms` to each Next
        // instead would start the wait afresh with every datagram that does not match.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // Rounded up, because 0.4 ms left would otherwise become a poll of 0 ms. The lower
            // bound of 1 covers a deadline that passes between the two clock readings: poll takes
            // a negative timeout as "wait without end".
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            const std::string d = Next(static_cast<int>(std::max<long long>(left.count(), 1)));
            // Datagrams that do not match are consumed and gone, so a later call searches from
            // here on. A timeout in Next gives an empty text, which does not match either, and the
            // loop condition then ends the search.
            if (d.find(text) != std::string::npos) return d;
        }
        return {};
    }

private:
    std::string m_path;
    // -1 until a socket exists; the destructor closes nothing in that case.
    int m_fd = -1;
    bool m_bound = false;
};

// The refused values sit right at the limits: 64 bytes for a serial port name of at most 63,
// 4294967296 as one more than the largest baud rate, 0 and 65536 on both sides of the TCP port
// range. "::1:4000" shows that the address is split at its last colon, as the message quotes '::1'
// as the host.
TEST(Program, OptionsAnswerAndUnknownOnesAreRefused) {
    TempDir dir;
    // `out` and `err` are looked for as parts of the two streams, so a row fixes the telling piece
    // of a message and not its full wording.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "Usage: quillon", ""},
        {{"--help"}, 0, "man quillon", ""},
        {{"-h"}, 0, "Usage: quillon", ""},
        {{"--version"}, 0, "quillon ", ""},
        {{"--bogus"}, 2, "", "unknown option '--bogus'"},
        // A single dash is an option too, never an instance string.
        {{"-x"}, 2, "", "unknown option '-x'"},
        {{"--headless", "-1"}, 2, "", "unknown option '-1'"},
        {{"--snapshot"}, 2, "", "--snapshot needs a file name"},
        // The settings of a run: each bad value is refused, naming its option.
        {{"--serial"}, 2, "", "quillon: --serial needs a serial port"},
        {{"--serial", "--listen", "4000"}, 2, "", "quillon: --serial needs a serial port"},
        {{"--serial", std::string(64, 'p')}, 2, "", "quillon: --serial: '" + std::string(64, 'p') + "' is longer than 63 bytes"},
        {{"--serial=/dev/tty USB0"}, 2, "", "quillon: --serial: '/dev/tty USB0' holds a blank or a control character"},
        {{"--baud", "abc"}, 2, "", "quillon: --baud: 'abc' is not a baud rate (a whole number from 1 to 4294967295)"},
        {{"--baud=0"}, 2, "", "quillon: --baud: '0' is not a baud rate"},
        {{"--baud", "4294967296"}, 2, "", "quillon: --baud: '4294967296' is not a baud rate"},
        {{"--listen", "0"}, 2, "", "quillon: --listen: '0' is not a TCP port (1 to 65535)"},
        {{"--listen", "65536"}, 2, "", "quillon: --listen: '65536' is not a TCP port"},
        {{"--listen", "localhost:4000"}, 2, "", "quillon: --listen: 'localhost' is not a local IPv4 address"},
        {{"--listen", "127.0.0.1:"}, 2, "", "quillon: --listen: '' is not a TCP port"},
        {{"--connect", "192.0.2.7"}, 2, "", "quillon: --connect: '192.0.2.7' is not HOST:PORT"},
        {{"--connect", ":4000"}, 2, "", "quillon: --connect: '' is not an IPv4 address or a host name"},
        {{"--connect", "::1:4000"}, 2, "", "quillon: --connect: '::1' is not an IPv4 address or a host name"},
        {{"--connect", "plc:x"}, 2, "", "quillon: --connect: 'x' is not a TCP port"},
        {{"--listen", "4000", "--connect", "127.0.0.1:4000"}, 2, "", "quillon: --listen and --connect exclude each other"},
    };
    // Each row gets a process of its own, while all rows share one folder; the check after the
    // loop therefore covers every one of them.
    for (const auto& c : cases) {
        std::vector<std::string> argv{QuillonBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p(argv, dir.path());
        EXPECT_EQ(p.Wait(20000), c.code) << c.args[0] << " " << c.args.back();
        EXPECT_NE(p.out().find(c.out), std::string::npos) << p.out();
        EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
        // A refusal is one line and no more: no usage text and no second complaint after it.
        if (c.code != 0) {
            EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
        }
    }
    // Neither an answered nor a refused option may leave a settings file, a log folder or a
    // picture behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The instance string becomes part of file names ("Marlet" + instance + ".ini", "Log" + instance),
// so a slash in it could lead out of the folder. The list also holds one string that is merely too
// long, at 200 bytes, and three with a newline, a tab and a terminal escape sequence.
TEST(Program, InstanceStringsThatWouldEscapeOrHoldControlCharactersAreRefusedAndNothingIsCreated) {
    TempDir dir;
    for (const std::string& bad : std::vector<std::string>{"../x", "a/b", std::string(200, 'y'), "a\nb", "a\tb", "a\x1B[2J"}) {
        ChildProcess p({QuillonBinary(), "--headless", bad}, dir.path());
        // Status 2 is the same as for a bad option: the start was refused, no run failed.
        EXPECT_EQ(p.Wait(20000), 2) << bad;
        EXPECT_FALSE(p.err().empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The emptiness check cannot see outside the folder, so the place that "../x" would lead to is
    // looked at separately.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../x"));
}

// Starts from a settings file with two keys and a port that cannot be opened, and follows the run
// up to the saved file. The failed open is the expected state here: it shows that the relay has
// started and logs.
TEST(Program, HeadlessRunPrintsItsLinesAndEndsCleanlyOnSigterm) {
    TempDir dir;
    const std::string instance = UniqueInstance("h");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"),
                   "[COM]\r\nPORT=quillon-no-such-port\r\n[START]\r\nCONECT=1\r\n");
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    // The text stops at the opening bracket, which leaves the cause open;
    // SerialOpenErrorTellsTheRealCause looks at the causes.
    ASSERT_TRUE(p.WaitForOutput("*ER* C=               (quillon-no-such-port)RS232C Open Error(", 20000)) << p.out() << p.err();
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("Log" + instance)));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    EXPECT_NE(p.out().find("切断 C=               (quillon-no-such-port)\n"), std::string::npos) << p.out();
    // Every line carries the daily file's stamp "YYYY/MM/DD hh:mm:ss ".
    EXPECT_EQ(p.out()[4], '/');
    // Counted from 0, the date takes places 0 to 9, a blank 10, the time 11 to 18, and the blank
    // that ends the stamp is at 19.
    EXPECT_EQ(p.out()[19], ' ');
    const std::string ini = ReadFileBytes(dir.file("Marlet" + instance + ".ini"));
    // The file started with PORT and CONECT alone, so the other keys must come from the save. PORT
    // is looked for twice because both the serial and the TCP section have a key of that name;
    // 4000 is the TCP default, as the file gave none.
    for (const char* key : {"XPOS=", "YPOS=", "WIDTH=", "HEIGHT=", "PORT=quillon-no-such-port", "BAUDRATE=", "BYTESIZE=",
                            "PARITY=", "STOPBIT=", "XONOFF=", "PARITYCHAR=", "DTR=", "RTS=", "PORT=4000", "SRV_CLI=",
                            "CONECT=1", "ICON=", "LISTSAVE=", "DSPHEX=", "DISABLE="})
        EXPECT_NE(ini.find(key), std::string::npos) << key << "\n" << ini;
}

// The second signal may arrive while the settings are being written; the file must still be
// complete and the status 0.
TEST(Program, SecondInterruptWhileEndingLeavesTheSettingsWhole) {
    TempDir dir;
    const std::string instance = UniqueInstance("i");
    // The relay connects at start and keeps trying: a port that does not exist keeps it down.
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), "[POS]\r\nXPOS=0\r\n[COM]\r\nPORT=quillon-no-such-port\r\n");
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("*ER* C=", 20000)) << p.err();
    // Standard signals do not queue, so two sent this close together may reach the relay as one.
    // The expectations below hold in both cases.
    p.Signal(SIGINT);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    const std::string ini = ReadFileBytes(dir.file("Marlet" + instance + ".ini"));
    // "[POS]" and its line end are 7 bytes. The intact beginning, together with DISABLE=, which
    // the test never wrote, shows a finished save and not a cut-off or half-old file.
    EXPECT_EQ(ini.substr(0, 7), "[POS]\r\n") << ini;
    EXPECT_NE(ini.find("DISABLE=0\r\n"), std::string::npos) << ini;
}

// CONECT=0 tells a desktop start not to connect by itself. Without a window nobody could press a
// button later, so a headless start connects all the same.
TEST(Program, HeadlessStartConnectsWhateverConectSaysAndSaysWhatItDoesInOneLine) {
    TempDir dir;
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("c");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, RelayIni(pty.portPath(), tcp, "[START]\r\nCONECT=0\r\n"));
    // As systemd runs a dynamic user: no runtime folder, no home, no display.
    ChildOptions service;
    service.unsetEnv = {"XDG_RUNTIME_DIR", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path(), service);
    // The T= line tells that the TCP side is up. Connecting the client before it could be refused.
    ASSERT_TRUE(p.WaitForOutput("接続 T=", 20000)) << p.out() << p.err();
    TcpPeer client;
    ASSERT_TRUE(client.Connect(tcp));
    ASSERT_TRUE(client.SendAll("hi"));
    EXPECT_EQ(pty.Read(2), "hi");
    p.Signal(SIGTERM);
    // Waiting for the end also makes the error stream complete, which the exact comparison that
    // follows needs.
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // Standard error holds the start line and nothing of Qt's.
    EXPECT_EQ(p.err(), "quillon: instance " + instance + " runs without a window: settings " + iniPath + ", serial port " +
                           pty.portPath() + ", TCP server on port " + std::to_string(tcp) + "; connecting\n");
    // The stored value stays as it was: a desktop start still honours it.
    EXPECT_NE(ReadFileBytes(iniPath).find("CONECT=0\r\n"), std::string::npos) << ReadFileBytes(iniPath);
}

// With descriptors 0 and 1 closed, the next two files a process opens get those numbers. The test
// proves that neither the TCP nor the serial side ended up there, by sending data both ways and
// looking for stray text.
TEST(Program, StartedWithoutStandardInputAndOutputTheRelayKeepsItsSocketsApart) {
    // Some service wrappers start programs with descriptors 0 and 1 closed: a
    // socket that took number 1 would receive the log lines.
    TempDir dir;
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("n");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(pty.portPath(), tcp));
    ChildOptions closed;
    closed.noStdinStdout = true;
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path(), closed);
    // There is no standard output to wait on in this test, so the installed SIGTERM handler serves
    // as the sign of life.
    ASSERT_TRUE(p.WaitUntilCatching(SIGTERM, 20000)) << p.err();
    TcpPeer client;
    bool connected = false;
    // The handler may be in place before the TCP server listens, hence up to 200 tries 100 ms
    // apart, about 20 s of pauses.
    for (int i = 0; i < 200 && !(connected = client.Connect(tcp)); ++i) usleep(100000);
    ASSERT_TRUE(connected) << p.err();
    ASSERT_TRUE(client.SendAll("hi"));
    EXPECT_EQ(pty.Read(2, std::chrono::seconds(15)), "hi");
    pty.Write("ok");
    EXPECT_EQ(client.Receive(2, 15000), "ok");
    // After the wanted "ok" the client must stay silent for 300 ms: a log line written into its
    // socket would show up here.
    EXPECT_EQ(client.ReceiveFor(300), "");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // Log lines written to descriptor 1 went to /dev/null, not to some socket that failed them.
    EXPECT_EQ(p.err().find("standard output"), std::string::npos) << p.err();
}

// Follows the status through no client, one client and none again. Each step compares the complete
// text that Received gathered, so a surplus or repeated datagram fails the test as well.
TEST(Program, ServiceManagerHearsReadyAndAStatusThatFollowsTheConnections) {
    TempDir dir;
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.Bound());
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("n");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(pty.portPath(), tcp));
    ChildOptions service;
    service.setEnv = {notify.Env()};
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path(), service);
    const std::string sides = "; serial port " + pty.portPath() + " open; TCP server on port " + std::to_string(tcp) + " listening";
    // READY=1 and the first status share one datagram: there is a newline between them and a
    // single '|' at the end. Readiness is thus not announced without a status.
    EXPECT_EQ(notify.Received(20000), "READY=1\nSTATUS=up, 0 connections" + sides + "|");
    {
        TcpPeer client;
        // The client lives in this block alone; leaving it ends the connection and brings the
        // count back to 0.
        ASSERT_TRUE(client.Connect(tcp));
        EXPECT_EQ(notify.Received(10000), "STATUS=up, 1 connection (0 bytes in, 0 out)" + sides + "|");
    }
    EXPECT_EQ(notify.Received(10000), "STATUS=up, 0 connections" + sides + "|");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // The first 11 characters are "STOPPING=1" and its '|', so that message comes first and on its
    // own. What follows it during the shutdown is left open.
    EXPECT_EQ(notify.Received(2000).substr(0, 11), "STOPPING=1|");
}

// The pauses double from try to try, 1 s, 2 s, 4 s, and each is announced in its own datagram.
// Next reads them one by one, so a status left out or sent twice would shift the sequence and
// fail.
TEST(Program, ServiceStatusWhileThePortIsMissingSaysWhyAndWhenTheNextTryComes) {
    TempDir dir;
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.Bound());
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("m");
    // A path inside the test's own folder, so no device of the machine can happen to have that
    // name.
    const std::string port = dir.file("no-such-port");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(port, tcp));
    ChildOptions service;
    service.setEnv = {notify.Env()};
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path(), service);
    // The TCP server is expected to be "closed": while the serial port cannot be opened, the relay
    // takes no clients.
    const std::string sides = "; serial port " + port + ": RS232C Open Error(No such file or directory); TCP server on port " +
                              std::to_string(tcp) + " closed";
    // Each line comes once the pause after the try is set: never a "down" without the next try.
    EXPECT_EQ(notify.Next(20000), "READY=1\nSTATUS=down, 0 connections, next try in 1 s" + sides);
    EXPECT_EQ(notify.Next(20000), "STATUS=down, 0 connections, next try in 2 s" + sides);
    EXPECT_EQ(notify.Next(20000), "STATUS=down, 0 connections, next try in 4 s" + sides);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
}

// Tells a port that fails while open from one that could not be opened at the start: here the
// status is "reopening" instead of "down", and the client and the TCP server stay.
TEST(Program, ServiceStatusSaysReopeningWhileAnOpenPortIsGoneAndUpOnceItIsBack) {
    TempDir dir;
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.Bound());
    // The port must vanish and return under the same path, because the settings name it by that
    // path; the symlink form of the pair allows this.
    PtyPair pty(PtyPair::Link::Symlink);
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("r");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(pty.portPath(), tcp));
    ChildOptions service;
    service.setEnv = {notify.Env()};
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path(), service);
    const std::string tcpSide = "; TCP server on port " + std::to_string(tcp) + " listening";
    ASSERT_EQ(notify.Next(20000), "READY=1\nSTATUS=up, 0 connections; serial port " + pty.portPath() + " open" + tcpSide)
        << p.out() << p.err();
    TcpPeer client;
    ASSERT_TRUE(client.Connect(tcp));
    // This also consumes the status with one connection, so the searches below meet only what is
    // sent after it.
    ASSERT_NE(notify.NextWith("up, 1 connection", 10000), "");
    // The far end of the cable goes: the read fails, and the relay reopens the port once a second.
    pty.Unplug();
    const std::string reopening = notify.NextWith("STATUS=reopening", 20000);
    // rfind with position 0 tests for a beginning. The text after "RS232C " is the cause of the
    // failed read, and it is left open.
    EXPECT_EQ(reopening.rfind("STATUS=reopening, 1 connection (0 bytes in, 0 out); serial port " + pty.portPath() + " reopening after RS232C ", 0), 0u)
        << reopening << "\n" << p.out();
    // The loss of the serial side must not close the listening socket.
    EXPECT_NE(reopening.find(tcpSide), std::string::npos) << reopening;
    pty.Replug();
    // Searched for by its beginning but compared as a whole: the client is still counted, and
    // neither the error text nor a next try may linger.
    EXPECT_EQ(notify.NextWith("STATUS=up", 20000),
              "STATUS=up, 1 connection (0 bytes in, 0 out); serial port " + pty.portPath() + " open" + tcpSide)
        << p.out();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
}

TEST(Program, HeadlessRelayComesUpByItselfOnceItsPortAppears) {
    TempDir dir;
    PtyPair pty(PtyPair::Link::Symlink);
    pty.Unplug();  // no port yet behind the path in the settings
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("a");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(pty.portPath(), tcp));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    // The port returns only after a failed open is on record; otherwise the first try could
    // succeed and no retry would be tested.
    ASSERT_TRUE(p.WaitForOutput("RS232C Open Error(No such file or directory)", 20000)) << p.out() << p.err();
    pty.Replug();
    ASSERT_TRUE(p.WaitForOutput("接続 T=", 20000)) << p.out();
    EXPECT_NE(p.out().find("接続 C=               (" + pty.portPath() + ")"), std::string::npos) << p.out();
    TcpPeer client;
    ASSERT_TRUE(client.Connect(tcp));
    // A byte pair from the serial side to the client proves that the port opened late really
    // carries data, beyond the log line.
    ASSERT_TRUE(pty.Write("up"));
    EXPECT_EQ(client.Receive(2, 10000), "up");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
}

// Here the relay is the client, and the test holds the server it connects to. The server is taken
// away for long enough that the relay gives up the connection, then put back.
TEST(Program, ClientModeRelayConnectsAgainOnceItsServerReturns) {
    TempDir dir;
    PtyPair pty;
    TcpPeer server;
    const int tcp = server.Listen();
    const std::string instance = UniqueInstance("k");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(pty.portPath(), tcp, "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    {
        TcpPeer first = server.Accept(20000);
        ASSERT_GE(first.fd(), 0) << p.out() << p.err();
        ASSERT_TRUE(p.WaitForOutput("接続 T=127.0.0.1", 20000)) << p.out();
        // The listener closes before `first` leaves the block. In the other order the relay's
        // reconnect could still be taken by the open listener, and the loss under test would not
        // happen.
        server.Close();  // the server goes away: its one reconnect is refused
    }
    // The close line of the serial side shows that the reconnect has failed and the relay is down
    // as a whole. Listening again before that could let the quick reconnect succeed.
    ASSERT_TRUE(p.WaitForOutput("切断 C=", 20000)) << p.out();
    // The port number must be the old one, since the relay's settings file names it.
    ASSERT_EQ(server.Listen(tcp), tcp);  // and comes back on the same port
    // The longer limit leaves room for the pauses between the relay's tries.
    TcpPeer second = server.Accept(30000);
    ASSERT_GE(second.fd(), 0) << p.out();
    ASSERT_TRUE(pty.Write("again"));
    EXPECT_EQ(second.Receive(5, 10000), "again");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
}

TEST(Program, SigtermDuringThePauseEndsAtOnceWithTheSettingsSaved) {
    TempDir dir;
    const std::string instance = UniqueInstance("p");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, RelayIni("quillon-no-such-port", FreeTcpPort()));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    // The second failure: the relay now waits 2 s before its third try.
    for (int i = 0; i < 200 && Count(p.out(), "*ER* C=") < 2; ++i) p.WaitForOutput("\x01", 100);
    // Exactly two failures place the signal inside the 2 s pause. A third would mean that the
    // pause was missed and the rest proves nothing.
    ASSERT_EQ(Count(p.out(), "*ER* C="), 2u) << p.out();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // No further try before the end: the close line follows the two failures.
    EXPECT_EQ(Count(p.out(), "*ER* C="), 2u) << p.out();
    EXPECT_NE(p.out().find("切断 C=               (quillon-no-such-port)\n"), std::string::npos) << p.out();
    EXPECT_NE(ReadFileBytes(iniPath).find("DISABLE=0\r\n"), std::string::npos) << ReadFileBytes(iniPath);
}

// The serial port opens and the TCP connect then hangs, because the listener takes no further
// connection. This is the blocking spot where a stop request could be held up longest.
TEST(Program, SigtermDuringAClientConnectThatHangsEndsAtOnceWithTheSettingsSaved) {
    TempDir dir;
    PtyPair pty;
    FullListener server;
    ASSERT_TRUE(server.Full());
    const std::string instance = UniqueInstance("h");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, RelayIni(pty.portPath(), server.Port(), "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("接続 C=", 20000)) << p.out() << p.err();
    // The open serial port alone does not say that a SIGTERM would be handled. Without the handler
    // the signal would simply kill the process, with no save.
    ASSERT_TRUE(p.WaitUntilCatching(SIGTERM, 20000));
    // The connect now waits for an answer that never comes (its bound is 20 s):
    // the stop cancels it rather than sitting the bound out (a service manager
    // kills a relay that takes more than a few seconds to stop).
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // The canceled connect is logged like any failed one, with the system's text for its error
    // code in place of a timeout.
    EXPECT_NE(p.out().find("*ER* T=127.0.0.1      (" + std::to_string(server.Port()) + ")Operation canceled"),
              std::string::npos)
        << p.out();
    // The failed connect closed the serial side with its line; the exit does not log it again.
    EXPECT_EQ(Count(p.out(), "切断 C="), 1u) << p.out();
    EXPECT_NE(ReadFileBytes(iniPath).find("SRV_CLI=CLI\r\n"), std::string::npos) << ReadFileBytes(iniPath);
}

// The child runs under another user than the one that made the folder, so the tests need the right
// to change the user. No settings file exists beforehand; the relay runs on defaults, and the save
// at the end is what fails.
TEST(Program, SettingsThatCannotBeSavedAtTheEndAreReportedWithStatus1) {
    // A folder the relay's user may not write in: the new file cannot be made.
    TempDir dir;
    // 0755 lets the other user enter and read the folder but not add a file to it.
    chmod(dir.path().c_str(), 0755);
    const std::string instance = UniqueInstance("w");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    ChildOptions nobody;
    nobody.uid = kNobody;
    ChildProcess p({QuillonBinaryForOthers(), "--headless", instance}, dir.path(), nobody);
    ASSERT_TRUE(p.WaitForOutput("*ER* C=", 20000)) << p.out() << p.err();
    p.Signal(SIGTERM);
    // The run itself went well, yet the status is 1, so that a caller learns of the lost settings.
    EXPECT_EQ(p.Wait(20000), 1) << p.err();
    EXPECT_NE(p.err().find("quillon: cannot save the settings to " + iniPath + ": Permission denied\n"), std::string::npos)
        << p.err();
    EXPECT_FALSE(std::filesystem::exists(iniPath));
}

// Both files exist but cannot be loaded. The danger is in the save at the end: it would overwrite
// the user's settings with the defaults the relay fell back on.
TEST(Program, SettingsFilesThatCannotBeReadAreReportedAtStartAndNotReplacedByTheDefaults) {
    struct Case {
        const char* name;
        // Takes a good settings file and makes it unreadable in the way the row names; it runs
        // before the relay starts.
        void (*make)(const std::string& path);
        std::string why;
        int exitCode;          // 0: left alone (the relay's user may not write it); 1: the save failed
        std::string saveLine;  // what standard error says of the save, after the path
    } cases[] = {
        {"mode 000", [](const std::string& path) { chmod(path.c_str(), 0); }, "Permission denied", 0,
         " may not be written by this user: left as it is"},
        {"over 16 MiB, the user's own",
         [](const std::string& path) {
             // 17u << 20 is 17825792 bytes, one MiB above the limit of 16777216.
             std::filesystem::resize_file(path, 17u << 20);
             // The file must belong to the relay's user; otherwise it would count as one this user
             // may not write, and the row would repeat the first case with status 0.
             EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
         },
         "it is larger than 16 MiB", 1, ": File too large"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The folder is open to all, so a replacement file could be created in it. If the old one
        // survives, it is because the relay held back.
        chmod(dir.path().c_str(), 0777);
        const std::string instance = UniqueInstance("u");
        const std::string iniPath = dir.file("Marlet" + instance + ".ini");
        WriteFileBytes(iniPath, RelayIni("quillon-no-such-port", FreeTcpPort()));
        c.make(iniPath);
        // Taken after `make`, so the comparison at the end is with the broken file and not with
        // the one first written.
        const auto before = std::filesystem::status(iniPath).permissions();
        const auto size = std::filesystem::file_size(iniPath);
        // As a user without rights, so that the default port (COM6) is never opened.
        ChildOptions nobody;
        nobody.uid = kNobody;
        ChildProcess p({QuillonBinaryForOthers(), "--headless", instance}, dir.path(), nobody);
        // The last words of the start line; the complaint about the file comes before them on the
        // same stream.
        ASSERT_TRUE(p.WaitForError("; connecting\n", 20000)) << c.name << ": " << p.err();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(20000), c.exitCode) << c.name;
        const std::string expected = "quillon: cannot read the settings file " + iniPath + " (" + c.why +
                                     "); starting with the default settings\n"
                                     "quillon: instance " + instance + " runs without a window: settings " + iniPath +
                                     ", serial port COM6 (the default";
        // Compared as a beginning: the complaint comes first and the start line right after it.
        // The remainder holds the hint about choosing a port, which
        // AFirstRunWithoutAPortSaysWhichOptionOrKeyChoosesIt checks.
        EXPECT_EQ(p.err().substr(0, expected.size()), expected) << c.name;
        EXPECT_NE(p.err().find("), TCP server on port 4000; connecting\n"), std::string::npos) << p.err();
        EXPECT_NE(p.err().find(iniPath + c.saveLine), std::string::npos) << p.err();
        EXPECT_EQ(std::filesystem::status(iniPath).permissions(), before) << c.name;
        // A file of defaults would be far smaller than 17 MiB, so an unchanged size, with the
        // unchanged mode, shows that nothing was written over it.
        EXPECT_EQ(std::filesystem::file_size(iniPath), size) << c.name;
    }
}

// Three ports that exist but cannot be used, each for a different reason. The log must give the
// system's own text for that reason, not a general "not found".
TEST(Program, SerialOpenErrorTellsTheRealCause) {
    PtyPair busy, denied;
    // `busy`: open for another user, and held for itself alone by this process.
    chmod(busy.slavePath().c_str(), 0666);
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    const int holder = open(busy.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // From here on further opens fail as busy, except for a privileged user, which is why the
    // relay runs as kNobody below. The holder stays open until the loop is done.
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    // `denied`: a pseudo-terminal's own mode, closed to other users.
    chmod(denied.slavePath().c_str(), 0600);
    struct Case {
        std::string port;
        std::string why;
        bool makeFifo;  // a FIFO of that name in the relay's folder
    } cases[] = {
        {busy.slavePath(), "Device or resource busy", false},
        {denied.slavePath(), "Permission denied", false},
        // A bare name: the try in the folder found something; /dev has no such name.
        {"quillon-fifo", "Inappropriate ioctl for device", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        chmod(dir.path().c_str(), 0777);
        if (c.makeFifo) {
            // A FIFO can be found by name but is no terminal, so the terminal calls on it fail
            // with "Inappropriate ioctl for device".
            ASSERT_EQ(mkfifo(dir.file(c.port).c_str(), 0666), 0);
        }
        const std::string instance = UniqueInstance("o");
        WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(c.port, FreeTcpPort()));
        ChildOptions nobody;
        nobody.uid = kNobody;
        ChildProcess p({QuillonBinaryForOthers(), "--headless", instance}, dir.path(), nobody);
        EXPECT_TRUE(p.WaitForOutput("RS232C Open Error(", 20000)) << p.err();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(20000), 0) << p.err();
        // The line is matched up to its newline, so nothing may follow the cause.
        EXPECT_NE(p.out().find("*ER* C=               (" + c.port + ")RS232C Open Error(" + c.why + ")\n"),
                  std::string::npos)
            << p.out();
    }
    close(holder);
}

// Without --headless the relay opens its window. A SIGTERM must not lead to a question there, as
// nobody would answer it and the process would hang until killed.
TEST(Program, WithAWindowSigtermSavesAndEndsWithoutAsking) {
    TempDir dir;
    const std::string instance = UniqueInstance("d");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, "[COM]\r\nPORT=quillon-no-such-port\r\n");
    // The offscreen platform chosen on purpose: a window, without a screen.
    ChildOptions window;
    window.setEnv = {"QT_QPA_PLATFORM=offscreen"};
    window.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    ChildProcess p({QuillonBinary(), instance}, dir.path(), window);
    // A run with a window prints nothing to wait for, so the test waits for the handler itself.
    ASSERT_TRUE(p.WaitUntilCatching(SIGTERM, 20000)) << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // The はい path: every key written (the file held one), the close line logged in the window only.
    const std::string ini = ReadFileBytes(iniPath);
    // Apart from PORT these are defaults the file did not hold. CONECT=0 and the port that cannot
    // be opened also mean that this run never had a connection.
    for (const char* key : {"XPOS=", "PORT=quillon-no-such-port", "BAUDRATE=9600", "SRV_CLI=SRV", "CONECT=0", "DISABLE=0"})
        EXPECT_NE(ini.find(key), std::string::npos) << key << "\n" << ini;
    // Both streams stay empty; the start line on standard error belongs to headless runs.
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
}

TEST(Program, SnapshotWritesAPictureOfTheWindow) {
    TempDir dir;
    ChildProcess p({QuillonBinary(), "--snapshot", dir.file("w.png"), UniqueInstance("s")}, dir.path());
    EXPECT_EQ(p.Wait(30000), 0) << p.err();
    // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of
    // 1.
    EXPECT_EQ(ReadFileBytes(dir.file("w.png")).substr(1, 3), "PNG");
}

// Two runs in one folder under one instance string. The first proves that options alone are enough
// and get stored, the second that stored values carry over and that an option replaces just what
// it names.
TEST(Program, SettingsGivenOnTheCommandLineRunTheRelayAndAreWrittenBack) {
    TempDir dir;
    PtyPair pty;
    const std::string instance = UniqueInstance("o");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    // A first run: no settings file, everything from the options.
    const int tcp = FreeTcpPort();
    {
        ChildProcess p({QuillonBinary(), "--headless", "--serial", pty.portPath(), "--listen", std::to_string(tcp), "--hex",
                        "--daily-log", instance},
                       dir.path());
        ASSERT_TRUE(p.WaitForOutput("接続 T=", 20000)) << p.out() << p.err();
        TcpPeer client;
        ASSERT_TRUE(client.Connect(tcp));
        ASSERT_TRUE(client.SendAll("hi"));
        EXPECT_EQ(pty.Read(2), "hi");
        // With --hex the log shows bytes as hexadecimal numbers: 'h' is 0x68 and 'i' is 0x69.
        ASSERT_TRUE(p.WaitForOutput("<68><69>", 10000)) << p.out();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(20000), 0) << p.err();
        EXPECT_EQ(p.err(), "quillon: instance " + instance + " runs without a window: settings " + iniPath +
                               ", serial port " + pty.portPath() + ", TCP server on port " + std::to_string(tcp) +
                               "; connecting\n");
    }
    std::string ini = ReadFileBytes(iniPath);
    // --listen is stored as a port plus SRV_CLI=SRV, --hex as DSPHEX=1 and --daily-log as
    // LISTSAVE=1. The line end is part of each search, so that PORT=4000 would not be found inside
    // PORT=40001.
    for (const std::string& key : {"PORT=" + pty.portPath(), "PORT=" + std::to_string(tcp), std::string("SRV_CLI=SRV"),
                                  std::string("DSPHEX=1"), std::string("LISTSAVE=1")})
        EXPECT_NE(ini.find(key + "\r\n"), std::string::npos) << key << "\n" << ini;
    // --daily-log shows its effect in the same run, as the log folder already holds something.
    EXPECT_FALSE(std::filesystem::is_empty(dir.file("Log" + instance)));
    // The next run takes the file's settings, and options over them: client mode now.
    TcpPeer server;
    const int serverPort = server.Listen();
    {
        // No --serial this time: the "ok" sent below gets through only if the port path came from
        // the file.
        ChildProcess p({QuillonBinary(), "--headless", "--connect", "127.0.0.1:" + std::to_string(serverPort), "--baud",
                        "19200", instance},
                       dir.path());
        TcpPeer link = server.Accept(20000);
        ASSERT_GE(link.fd(), 0) << p.out() << p.err();
        ASSERT_TRUE(pty.Write("ok"));
        EXPECT_EQ(link.Receive(2, 10000), "ok");
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(20000), 0) << p.err();
    }
    ini = ReadFileBytes(iniPath);
    // --connect has replaced the mode, the address and the TCP port, and --baud the rate; the
    // serial port and DSPHEX=1 come unchanged from the first run.
    for (const std::string& key : {"PORT=" + pty.portPath(), "PORT=" + std::to_string(serverPort), std::string("SRV_CLI=CLI"),
                                  std::string("IP=127.0.0.1"), std::string("BAUDRATE=19200"), std::string("DSPHEX=1")})
        EXPECT_NE(ini.find(key + "\r\n"), std::string::npos) << key << "\n" << ini;
}

// No file and no option names a port, so the start line must say both that COM6 is a default and
// how to change it.
TEST(Program, AFirstRunWithoutAPortSaysWhichOptionOrKeyChoosesIt) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string instance = UniqueInstance("f");
    // As a user without rights, so that the default port is never opened.
    ChildOptions nobody;
    nobody.uid = kNobody;
    ChildProcess p({QuillonBinaryForOthers(), "--headless", instance}, dir.path(), nobody);
    ASSERT_TRUE(p.WaitForError("; connecting\n", 20000)) << p.err();
    p.Signal(SIGTERM);
    // The folder is writable for this user, so the settings can be saved and the status is 0,
    // unlike in the test with a folder closed to it.
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    EXPECT_NE(p.err().find(", serial port COM6 (the default"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find(": choose the port with --serial PATH or PORT= in [COM] of the settings file), TCP server"),
              std::string::npos)
        << p.err();
}

// One file holds all the doubtful values at once. The start must report each of them in a fixed
// order, and still go on.
TEST(Program, SettingsTheRelayWouldReadOtherwiseThanTheyLookAreToldAtStart) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    struct Case {
        const char* section;
        const char* line;      // as the file holds it
        const char* told;      // what standard error says after "<file> [<section>] <line>: "
    } cases[] = {
        {"COM", "BAUDRATE=abc", "not a number; the relay reads 0 and connecting will fail"},
        {"COM", "BYTESIZE=9", "only 5 to 8 data bits are accepted; connecting will fail"},
        {"COM", "PARITY=7", "not on the list 0 to 4; the window shows no selection, so connecting will fail"},
        {"COM", "GATHER=80", "not a whole number from 0 to 50; the default 50 ms is used"},
        {"COM", "BAUDRTE=9600", "unknown key; the relay ignores it"},
        {"TCPIP", "PORT=4000x", "not a plain number; the relay reads 4000"},
        {"TCPIP", "SRV_CLI=srv", "neither SRV nor CLI; the relay works in client mode"},
        {"DATA", "LISTSAVE=yes", "not 0 or 1; the relay reads it as off"},
    };
    const std::string instance = UniqueInstance("s");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    std::string file = "[COM]\r\nPORT=quillon-no-such-port\r\n";
    std::string section = "COM";
    for (const auto& c : cases) {
        // A section header is written only when the section changes, and the file already opens
        // with [COM]. The rows must therefore stay grouped by section; a row out of place would
        // open a section a second time.
        if (section != c.section) file += "[" + (section = c.section) + "]\r\n";
        file += std::string(c.line) + "\r\n";
    }
    WriteFileBytes(iniPath, file);
    ChildOptions nobody;
    nobody.uid = kNobody;
    ChildProcess p({QuillonBinaryForOthers(), "--headless", instance}, dir.path(), nobody);
    ASSERT_TRUE(p.WaitForError("; connecting\n", 20000)) << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // One line per value, section by section and unknown keys last, before the start line.
    std::string expected;
    // The same table gives the file and the expected report, so the order of the rows is also the
    // order of the messages. A new row has to be put where the relay would report it.
    for (const auto& c : cases)
        expected += "quillon: " + iniPath + " [" + c.section + "] " + c.line + ": " + c.told + "\n";
    EXPECT_EQ(p.err().substr(0, expected.size()), expected) << p.err();
    // The start line begins exactly where the expected text ends, which rules out a further
    // complaint, for instance about the valid PORT line.
    EXPECT_EQ(p.err().find("quillon: instance " + instance), expected.size()) << p.err();
}

TEST(Program, ASettingsFileWithAByteOrderMarkKeepsItsFirstSection) {
    TempDir dir;
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("b");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    // The three bytes are the UTF-8 byte order mark that some editors put in front of a text. Read
    // as part of the first line, they would hide its section header, and the serial port under it
    // would be lost.
    WriteFileBytes(iniPath, "\xEF\xBB\xBF" + RelayIni(pty.portPath(), tcp));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("接続 T=", 20000)) << p.out() << p.err();
    EXPECT_NE(p.out().find("接続 C=               (" + pty.portPath() + ")"), std::string::npos) << p.out();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // Nothing to report, and the section is written back where it was, not added again.
    EXPECT_EQ(p.err().rfind("quillon: instance ", 0), 0u) << p.err();
    // One line end means that the start line stands alone, with no complaint about an unknown
    // section or key.
    EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
    EXPECT_EQ(Count(ReadFileBytes(iniPath), "[COM]"), 1u) << ReadFileBytes(iniPath);
}

// The refusal has to come before the log folder, the settings file or any option is dealt with,
// because the running relay is using them.
TEST(Program, ASecondStartOfARunningInstanceIsRefusedBeforeItTouchesAnything) {
    TempDir dir;
    const std::string instance = UniqueInstance("t");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, RelayIni("quillon-no-such-port", FreeTcpPort()));
    ChildProcess first({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(first.WaitUntilCatching(SIGTERM, 20000)) << first.err();
    // The first one is running: its log folder is there and its file as written.
    const auto before = std::filesystem::last_write_time(iniPath);
    // Counts what lies directly in the folder. The iterator is made anew in each call because
    // walking it uses it up.
    const auto entries = [&dir] {
        const std::filesystem::directory_iterator all(dir.path());
        return std::distance(begin(all), end(all));
    };
    const auto entriesBefore = entries();
    // The second set of arguments adds an option that would normally be saved, to show that a
    // refused start does not store it either.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless", instance}, std::vector<std::string>{"--headless", "--listen", "4999", instance}}) {
        std::vector<std::string> argv{QuillonBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess second(argv, dir.path());
        EXPECT_EQ(second.Wait(20000), 2) << second.err();
        // The message names the process to stop. The folder is compared in canonical form, as the
        // temporary path may lead through a symbolic link.
        EXPECT_EQ(second.err(), "quillon: instance " + instance + " is already running in this folder (process " +
                                    std::to_string(first.Pid()) + " in " +
                                    std::filesystem::canonical(dir.path()).string() +
                                    "); one relay per instance string and folder: stop that one first, or give another "
                                    "instance string or start it from another folder\n");
        EXPECT_EQ(second.out(), "");
    }
    // Neither attempt added or removed a file, not even a lasting lock file of its own.
    EXPECT_EQ(entries(), entriesBefore);
    EXPECT_EQ(std::filesystem::last_write_time(iniPath), before);
    // The relay that was there first is unharmed and still ends with status 0.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(20000), 0) << first.err();
}

// The counterpart to the refused second start: what must be unique is the instance string within a
// folder, not the string alone.
TEST(Program, AnInstanceStringRunningInAnotherFolderRunsHereToo) {
    TempDir first, second;
    const std::string instance = UniqueInstance("g");
    WriteFileBytes(first.file("Marlet" + instance + ".ini"), RelayIni("quillon-no-such-port", FreeTcpPort()));
    ChildProcess running({QuillonBinary(), "--headless", instance}, first.path());
    // The first relay must be fully started before the second one begins; otherwise the two might
    // not overlap and the test would show nothing.
    ASSERT_TRUE(running.WaitUntilCatching(SIGTERM, 20000)) << running.err();
    // The second relay shares no file with the first: it runs, serves and saves its own settings.
    PtyPair pty;
    // A TCP port of its own, since two relays on one machine could not both listen on the same
    // one.
    const int tcp = FreeTcpPort();
    const std::string iniPath = second.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, RelayIni(pty.portPath(), tcp));
    ChildProcess p({QuillonBinary(), "--headless", instance}, second.path());
    ASSERT_TRUE(p.WaitForOutput("接続 T=", 20000)) << p.out() << p.err();
    TcpPeer client;
    ASSERT_TRUE(client.Connect(tcp));
    ASSERT_TRUE(client.SendAll("hi"));
    EXPECT_EQ(pty.Read(2), "hi");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    EXPECT_NE(ReadFileBytes(iniPath).find("DISABLE=0\r\n"), std::string::npos) << ReadFileBytes(iniPath);
    EXPECT_TRUE(std::filesystem::is_directory(second.file("Log" + instance)));
    // The first relay is stopped last, so it was running during the whole life of the second, and
    // its clean end shows that it was not disturbed.
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(20000), 0) << running.err();
}

}  // namespace
