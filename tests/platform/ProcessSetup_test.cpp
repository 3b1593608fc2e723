// The process set-up: signals that would end the relay without saving its
// settings no longer end it. Each case runs in a child process, as the set-up
// changes the whole process.
#include "platform/ProcessSetup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

// Exit code of a child that lived on after its signals.
constexpr int kLivedOn = 0;

TEST(ProcessSetupDeathTest, StraySignalsLeaveTheProcessRunning) {
    const struct {
        const char* name;
        int signo;
    } rows[] = {
        {"SIGUSR1", SIGUSR1},
        {"SIGALRM", SIGALRM},
        {"SIGPIPE", SIGPIPE},
        {"SIGXFSZ", SIGXFSZ},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                // An ignored signal stays ignored across exec: start from the default action.
                std::signal(row.signo, SIG_DFL);
                PrepareProcess();
                std::raise(row.signo);
                std::_Exit(kLivedOn);
            },
            ::testing::ExitedWithCode(kLivedOn), "");
    }
}

}  // namespace
