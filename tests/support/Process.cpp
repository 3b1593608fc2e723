/*
 * Starts a program with pipes on its output and gathers what it prints while a test waits for a
 * text, a signal handler or its end. The waiting methods go through Drain, which alone reads the
 * pipes, so a child does not stall on a full pipe while a test waits. m_pid is positive only until
 * the child is reaped, and a descriptor of -1 marks a stream that is no longer read.
 */
#include "support/Process.h"

#include "support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The test's environment with `options` applied, as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
    // An entry without '=' is its own name, so the bare names in unsetEnv can be compared in the
    // same way as "NAME=value".
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = nameOf(entry);
        const auto named = [&](const std::string& other) { return nameOf(other) == name; };
        if (std::none_of(options.unsetEnv.begin(), options.unsetEnv.end(), named) &&
            std::none_of(options.setEnv.begin(), options.setEnv.end(), named))
            env.push_back(entry);
    }
    // The inherited entries of these names were left out above, so none of them appears twice.
    env.insert(env.end(), options.setEnv.begin(), options.setEnv.end());
    return env;
}

// The pointers lead into `strings`, which must outlive them unchanged; execve needs the null at
// the end.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& cwd, const ChildOptions& options) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: after it, only
    // system calls (the test may run threads).
    const std::vector<std::string> env = ChildEnvironment(options);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    m_pid = fork();
    if (m_pid == 0) {
        // The copies made by dup2 stay open across execve, while the pipe ends themselves are
        // O_CLOEXEC and close there.
        dup2(options.stdoutFd >= 0 ? options.stdoutFd : out[1], 1);
        dup2(err[1], 2);
        if (options.noStdinStdout) {
            close(0);
            close(1);
        }
        // The exit code tells what failed before the program ran: 126 the directory, 125 the limit
        // or the user, 127 the execve.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (options.fileLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileLimit), static_cast<rlim_t>(options.fileLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
        }
        if (options.uid >= 0) {
            const auto id = static_cast<uid_t>(options.uid);
            // The user id goes last, since giving up root also gives up the right to change the
            // groups.
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // With a write end still open here, the pipes would never report that the child closed them.
    close(out[1]);
    close(err[1]);
    m_outFd = out[0];
    m_errFd = err[0];
    if (options.stdoutFd >= 0 || options.noStdinStdout) {
        close(m_outFd);
        m_outFd = -1;  // poll() passes over it
    }
}

ChildProcess::~ChildProcess() {
    // A child still running is killed and reaped, so it does not outlive the test.
    if (m_pid > 0) Wait(0);
    if (m_outFd >= 0) close(m_outFd);
    if (m_errFd >= 0) close(m_errFd);
}

void ChildProcess::Drain(int ms) {
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // A pipe closed with nothing left in it may show POLLHUP alone; the read then gives 0 and
        // the descriptor is dropped.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? m_out : m_err).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // The child closed it: poll() passes over it from now on.
            int& fd = i == 0 ? m_outFd : m_errFd;
            close(fd);
            fd = -1;
        }
    }
}

bool ChildProcess::WaitForOutput(const std::string& text, int ms) { return WaitFor(m_out, text, ms); }

bool ChildProcess::WaitForError(const std::string& text, int ms) { return WaitFor(m_err, text, ms); }

bool ChildProcess::WaitFor(const std::string& stream, const std::string& text, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Searches all that was collected since the start, so a text printed before the call counts at
    // once.
    while (stream.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Drain(20);
    }
    return true;
}

int ChildProcess::Wait(int ms) {
    // The first call that reaps the child clears m_pid, so a later one gives -1.
    if (m_pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    for (;;) {
        Drain(10);
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
    }
    m_pid = -1;
    // Fetches what the child left in the pipes, at most 50 reads of 4096 bytes for each stream.
    // The bound matters because a process the child started may still hold them open.
    for (int i = 0; i < 50; ++i) Drain(0);
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Signal(int signo) {
    if (m_pid > 0) kill(m_pid, signo);
}

bool ChildProcess::WaitUntilCatching(int signo, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const std::string status = "/proc/" + std::to_string(m_pid) + "/status";
    while (std::chrono::steady_clock::now() < deadline) {
        // SigCgt: the signals the process catches, as a hexadecimal mask.
        std::ifstream in(status);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            // Signal n is bit n - 1: SIGTERM (15) is 0x4000.
            if (caught & (1ULL << (signo - 1))) return true;
        }
        Drain(20);
    }
    return false;
}

namespace {

// Whether others may run `path`: it and every folder above it let them through.
bool OthersMayRun(const std::filesystem::path& path) {
    // Climbs to the root, which is its own parent; the path must be absolute to get there. On a
    // folder, S_IXOTH is the right to pass through.
    for (std::filesystem::path p = path;; p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.parent_path()) return true;
    }
}

}  // namespace

std::string QuillonBinaryForOthers() {
    const std::filesystem::path binary = std::filesystem::absolute(QuillonBinary());
    if (OthersMayRun(binary)) return binary;
    static TempDir copies;  // removed at exit
    const std::filesystem::path copy = copies.file(binary.filename());
    // Later calls find the copy in the static folder and reuse it.
    if (!std::filesystem::exists(copy)) {
        chmod(copies.path().c_str(), 0755);
        std::error_code ec;
        // The window's module is found beside the program; a build without it copies none.
        std::filesystem::copy_file(binary.parent_path() / "quillon-window.so", copies.file("quillon-window.so"), ec);
        std::filesystem::copy_file(binary, copy, ec);
    }
    return copy;
}
