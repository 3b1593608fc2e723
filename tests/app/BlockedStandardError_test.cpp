// The relay with a standard error that nobody reads, and the settings report
// that a file with thousands of bad values would make.
#include "support/Process.h"
#include "support/ProgramRun.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Bad entries in the settings file's ALLOW, after one that lets the test's client in.
constexpr int kBadAllowEntries = 1500;
// Lines of the settings report shown before the line that counts the rest.
constexpr std::size_t kReportLinesShown = 20;

// [TCPIP] ALLOW of 127.0.0.1 and kBadAllowEntries entries that are no address.
std::string LongBadAllow() {
    std::string allow = "ALLOW=127.0.0.1";
    for (int i = 0; i < kBadAllowEntries; ++i) allow += ",bad" + std::to_string(i);
    return allow + "\r\n";
}

// The write end of a pipe whose read end is held open but never read, filled
// to the brim, so that one more byte would wait for ever.
class UnreadPipe {
public:
    UnreadPipe() {
        if (pipe2(m_fds, O_CLOEXEC) != 0) return;
        // Filled without blocking, then made blocking again as a reader's
        // pipe would be: the relay inherits this very description.
        const int flags = fcntl(m_fds[1], F_GETFL);
        fcntl(m_fds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string page(4096, '#');
        while (write(m_fds[1], page.data(), page.size()) > 0) {
        }
        while (write(m_fds[1], page.data(), 1) > 0) {
        }
        fcntl(m_fds[1], F_SETFL, flags);
    }
    ~UnreadPipe() {
        for (int fd : m_fds)
            if (fd >= 0) close(fd);
    }
    int WriteEnd() const { return m_fds[1]; }

private:
    int m_fds[2] = {-1, -1};
};

// The program run in `dir` with standard error on `errFd` and standard
// output on /dev/null; killed when still running at the end.
class RelayOnStandardError {
public:
    RelayOnStandardError(const std::vector<std::string>& args, const std::string& dir, int errFd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RelayOnStandardError() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void Signal(int signo) const { kill(m_pid, signo); }
    // Waits at most `ms` for the program to end: its exit code, 128+signal,
    // or -1 when it is still running.
    int Wait(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            usleep(20000);
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
};

TEST(BlockedStandardError, TheRelayListensServesAndStopsOnSigtermWhileNobodyReadsIt) {
    TempDir dir;
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("e");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, RelayIni(pty.portPath(), tcp, LongBadAllow()));
    UnreadPipe stderrPipe;
    RelayOnStandardError relay({QuillonBinary(), "--headless", instance}, dir.path(), stderrPipe.WriteEnd());
    TcpPeer client;
    bool connected = false;
    for (int i = 0; i < 300 && !(connected = client.Connect(tcp)); ++i) usleep(100000);
    ASSERT_TRUE(connected) << "the relay never listened";
    ASSERT_TRUE(client.SendAll("hi"));
    EXPECT_EQ(pty.Read(2, std::chrono::seconds(15)), "hi");
    ASSERT_TRUE(pty.Write("ok"));
    EXPECT_EQ(client.Receive(2, 15000), "ok");
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(30000), 0);
    // Saved at the end: the file now holds every key, DISABLE among them.
    EXPECT_NE(ReadFileBytes(iniPath).find("DISABLE=0\r\n"), std::string::npos);
}

TEST(BlockedStandardError, ThousandsOfBadValuesAreReportedInTwentyLinesAndACount) {
    TempDir dir;
    PtyPair pty;
    const int tcp = FreeTcpPort();
    const std::string instance = UniqueInstance("r");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, RelayIni(pty.portPath(), tcp, LongBadAllow()));
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(p.WaitForError("; connecting\n", 30000)) << p.err().substr(0, 2000);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = p.err().find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(p.err().substr(at, end - at));
    ASSERT_EQ(lines.size(), kReportLinesShown + 2) << p.err().substr(0, 2000);
    const std::string reportLine = "quillon: " + iniPath + " [TCPIP] ALLOW=";
    for (std::size_t i = 0; i < kReportLinesShown; ++i) EXPECT_EQ(lines[i].rfind(reportLine, 0), 0u) << i;
    EXPECT_EQ(lines[kReportLinesShown], "quillon: " + iniPath + ": " + std::to_string(kBadAllowEntries - kReportLinesShown) +
                                            " more lines like these left out");
    EXPECT_EQ(lines.back().rfind("quillon: instance " + instance + " runs without a window", 0), 0u) << lines.back();
}

}  // namespace
