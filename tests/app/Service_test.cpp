// What the host can do to a relay that runs as a service: a service manager
// that does not read its socket, too few descriptors, the signals of a closed
// terminal and of nobody, a Qt platform that cannot start.
#include "support/Process.h"
#include "support/ProgramRun.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Seconds of processor time process `pid` has used (user and system), from /proc.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A datagram socket bound at `path` that nobody reads: the queue of a stuck service manager.
int UnreadNotifySocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

TEST(Service, AManagerThatNeverReadsItsSocketHoldsNothingUp) {
    TempDir dir;
    const int notify = UnreadNotifySocket(dir.file("notify"));
    ASSERT_GE(notify, 0);
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("s");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni(pty.portPath(), tcp));
    ChildOptions service;
    service.setEnv = {"NOTIFY_SOCKET=" + dir.file("notify")};
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path(), service);
    ASSERT_TRUE(p.WaitForOutput("接続 T=", 20000)) << p.err();
    // Each client changes the status line twice: more lines, even coalesced,
    // than the socket's queue (10 datagrams here) takes.
    for (int i = 0; i < 100; ++i) {
        TcpPeer client;
        ASSERT_TRUE(client.Connect(tcp)) << i;
        ASSERT_TRUE(pty.Write("x"));
        EXPECT_EQ(client.Receive(1, 10000), "x") << "client " << i << " was not served";
    }
    ASSERT_TRUE(p.WaitUntilCatching(SIGTERM, 10000));
    const auto before = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    // The hang guard is generous; a relay stuck on the socket took 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    close(notify);
}

TEST(Service, OutOfDescriptorsTheRelayWaitsWithoutSpinningAndStillSavesItsSettings) {
    TempDir dir;
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("d");
    const std::string ini = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(ini, RelayIni(pty.portPath(), tcp));
    ChildOptions few;
    few.fileLimit = 40;
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path(), few);
    ASSERT_TRUE(p.WaitForOutput("接続 T=", 20000)) << p.err();
    std::vector<TcpPeer> clients(100);
    for (auto& client : clients) ASSERT_TRUE(client.Connect(tcp));  // the listen queue takes them all
    ASSERT_TRUE(p.WaitForOutput("Too many open files", 10000)) << p.out();
    const double cpuBefore = CpuSeconds(p.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // A relay that spins on its readable listening socket uses most of those 5 s.
    EXPECT_LT(CpuSeconds(p.Pid()) - cpuBefore, 2.0);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    EXPECT_EQ(Count(p.out(), "Too many open files"), 1u) << p.out();
    EXPECT_NE(ReadFileBytes(ini).find("[POS]"), std::string::npos) << "the settings were not saved";
}

TEST(Service, SighupSavesAndEndsAndTheSignalsNobodySendsAreIgnored) {
    TempDir dir;
    const std::string instance = UniqueInstance("g");
    const std::string ini = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(ini, RelayIni("quillon-no-such-port", FreeTcpPort()));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("*ER* C=", 20000)) << p.err();
    ASSERT_TRUE(p.WaitUntilCatching(SIGHUP, 10000));
    p.Signal(SIGUSR1);
    p.Signal(SIGALRM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    EXPECT_NE(ReadFileBytes(ini).find("[POS]"), std::string::npos) << "the settings were not saved";
    EXPECT_EQ(Count(p.out(), "切断 C="), 1u) << p.out();
}

TEST(Service, APlatformThatCannotStartMeansNoWindow) {
    TempDir dir;
    const std::string instance = UniqueInstance("x");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni("quillon-no-such-port", FreeTcpPort()));
    ChildOptions xcb;
    xcb.setEnv = {"QT_QPA_PLATFORM=xcb"};
    xcb.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    ChildProcess p({QuillonBinary(), instance}, dir.path(), xcb);
    ASSERT_TRUE(p.WaitForOutput("*ER* C=", 20000)) << p.err();
    EXPECT_NE(p.err().find("quillon: QT_QPA_PLATFORM=xcb needs DISPLAY, which is not set; running without a window\n"),
              std::string::npos)
        << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
}

TEST(Service, ARelayWithoutAWindowLoadsNothingOfQt) {
    TempDir dir;
    const std::string instance = UniqueInstance("w");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"), RelayIni("quillon-no-such-port", FreeTcpPort()));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("*ER* C=", 20000)) << p.err();
    std::ifstream maps("/proc/" + std::to_string(p.Pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    for (const char* gui : {"libQt6", "quillon-window", "/platforms/"})
        EXPECT_EQ(mapped.find(gui), std::string::npos) << gui << " is loaded";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
}

}  // namespace
