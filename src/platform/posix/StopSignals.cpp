// Stop signals on POSIX: the handler only writes a byte to a pipe that the
// event loop (or the window's) watches.
#include "platform/StopSignals.h"

#include <asio/posix/stream_descriptor.hpp>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

int s_signalPipe[2] = {-1, -1};

void OnStopSignal(int signo) {
    const char byte = static_cast<char>(signo);
    (void)!write(s_signalPipe[1], &byte, 1);
}

// Waits for the pipe to turn readable, empties it, tells, and waits again.
void WaitForStop(const std::shared_ptr<asio::posix::stream_descriptor>& pipe, std::function<void()> onStop) {
    pipe->async_wait(asio::posix::stream_descriptor::wait_read,
                     [pipe, onStop = std::move(onStop)](const std::error_code& ec) mutable {
                         if (ec) return;
                         DrainStopSignals();
                         onStop();
                         WaitForStop(pipe, std::move(onStop));
                     });
}

}  // namespace

bool CatchStopSignals() {
    if (s_signalPipe[0] >= 0) return true;
    if (pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(signo, &sa, nullptr) != 0) return false;
    return true;
}

void WatchStopSignals(asio::io_context& io, std::function<void()> onStop) {
    if (s_signalPipe[0] < 0) return;
    // A descriptor of its own, so that the event library may close it at the end.
    const int fd = fcntl(s_signalPipe[0], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    WaitForStop(std::make_shared<asio::posix::stream_descriptor>(io, fd), std::move(onStop));
}

int StopSignalDescriptor() { return s_signalPipe[0]; }

void DrainStopSignals() {
    char buf[16];
    while (s_signalPipe[0] >= 0 && read(s_signalPipe[0], buf, sizeof buf) > 0) {
    }
}
