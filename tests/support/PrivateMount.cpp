/*
 * Forks a child that mounts a tmpfs in its own mount namespace, runs the scenario there and sends
 * one message back through a pipe. The parent collects it until the pipe closes or time runs out,
 * reaps the child and turns the message into a MountedRun.
 */
#include "support/PrivateMount.h"

#include "support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's side: mount, run, report on `out`, unmount. Never returns.
[[noreturn]] void RunChild(int out, const std::string& dir, const std::string& options,
                           const std::function<std::string(const std::string&)>& scenario) {
    // The first byte tells the parent what follows: 'S' for a set-up that failed, 'R' for the
    // scenario's result, where a bare "R" means no problem.
    auto report = [out](char kind, const std::string& text) {
        const std::string message = kind + text;
        (void)!write(out, message.data(), message.size());
    };
    // Mounts made here stay here: a namespace of our own, no propagation back.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report('S', std::string("no private mount namespace: ") + std::strerror(errno));
        _exit(0);
    }
    unsigned long flags = 0;
    std::string data = options;
    // Read-only is a mount flag, not tmpfs data: "ro,size=64k" becomes MS_RDONLY and "size=64k".
    if (data.rfind("ro,", 0) == 0) {
        flags |= MS_RDONLY;
        data.erase(0, 3);
    }
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, data.c_str()) != 0) {
        report('S', std::string("cannot mount a tmpfs: ") + std::strerror(errno));
        _exit(0);
    }
    const std::string problem = scenario(dir);
    // MNT_DETACH lets the unmount go through even if the scenario left a file open.
    umount2(dir.c_str(), MNT_DETACH);
    report('R', problem);
    // _exit skips the destructors and exit handlers copied from the parent, which are the parent's
    // to run.
    _exit(0);
}

}  // namespace

MountedRun RunWithTmpfs(const std::string& options, const std::function<std::string(const std::string&)>& scenario,
                        int ms) {
    TempDir dir;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {true, "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        RunChild(fds[1], dir.path(), options, scenario);
    }
    // While the parent held this end open, read() would never report the end of the pipe.
    close(fds[1]);
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left.count() <= 0 ? 0 : poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) continue;  // EINTR
        if (ready == 0) {
            kill(pid, SIGKILL);
            // Replaces whatever part of a report has arrived; the 'R' makes it count as a run with
            // a problem.
            message = "Rthe child did not finish in time";
            break;
        }
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) message.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (message.empty()) return {true, "the child ended without a report (status " + std::to_string(status) + ")"};
    if (message[0] == 'S') return {false, message.substr(1)};
    return {true, message.substr(1)};
}
