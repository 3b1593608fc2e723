#include "platform/BackgroundThread.h"

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kLowestPriority = 19;  // the highest niceness Linux knows

}  // namespace

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void BecomeBackgroundThread(const char* name) {
    NameThread(name);
    // On Linux a thread has a niceness of its own, set through its thread id.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) return;
    setpriority(PRIO_PROCESS, tid, std::min(nice + kBackgroundNiceSteps, kLowestPriority));
}
