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

}  // namespace

void PrepareProcess() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) FillStandardDescriptor(fd);
    IgnoreBrokenPipeSignal();
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXFSZ, &sa, nullptr);
}
