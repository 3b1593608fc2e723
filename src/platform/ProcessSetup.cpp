#include "platform/ProcessSetup.h"

#include "platform/AppendFile.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens /dev/null on standard descriptor `fd` when it is not open.
void FillStandardDescriptor(int fd) {
    if (fcntl(fd, F_GETFD) != -1) return;
    // open() returns the lowest free number: `fd` itself, as the lower ones are open.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

// Signals whose default action would end the process and that the relay
// takes no action on (SIGPIPE is ignored by IgnoreBrokenPipeSignal).
constexpr int kIgnoredSignals[] = {SIGXFSZ, SIGUSR1, SIGALRM};

}  // namespace

void PrepareProcess() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) FillStandardDescriptor(fd);
    IgnoreBrokenPipeSignal();
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    for (int signo : kIgnoredSignals) sigaction(signo, &sa, nullptr);
}
