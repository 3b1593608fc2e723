#include "support/WithoutRoot.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Longest wait for the child's text and its end.
constexpr std::chrono::seconds kChildWait{30};
// Exit code of a child that could not drop its rights.
constexpr int kCannotDrop = 125;

// Drops to kNobodyId when root; true when the process then runs without root's rights.
bool DropRights() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyId) == 0 && ::setuid(kNobodyId) == 0 &&
           ::geteuid() == kNobodyId;
}

// Writes all of `text` to `fd`, retrying where a signal interrupts.
void WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads `fd` to its end, or until `deadline`; false when the deadline came first.
bool ReadUntilEnd(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

bool RunningAsRoot() { return ::geteuid() == 0; }

std::optional<std::string> RunWithoutRoot(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!DropRights()) _exit(kCannotDrop);
        WriteAll(fds[1], work());
        _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    const bool ended = pid > 0 && ReadUntilEnd(fds[0], text, std::chrono::steady_clock::now() + kChildWait);
    ::close(fds[0]);
    if (pid < 0) return std::nullopt;
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}
