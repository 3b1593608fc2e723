#include "app/Instance.h"
#include "platform/InstanceMarker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A marker prefix of this test process alone, so that running relays and
// parallel test runs never see each other's markers.
std::string TestPrefix() { return "QuillonTest" + std::to_string(getpid()) + "-Marlet"; }

// Another process that holds the markers of `numbers` until it is destroyed.
class MarkerHolder {
public:
    explicit MarkerHolder(const std::vector<int>& numbers) {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            for (int n : numbers) AcquireInstanceMarker(m_prefix + std::to_string(n));
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c;
        (void)!read(ready[0], &c, 1);  // the markers are held once the child writes
        close(ready[0]);
    }
    ~MarkerHolder() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    std::string m_prefix = TestPrefix();
    pid_t m_pid = -1;
};

TEST(InstanceChoice, ProbeTakesLowestFreeNumber) {
    struct Case {
        std::vector<int> heldElsewhere;
        std::string expected;
        bool ownsMarker;
    } cases[] = {
        {{}, "1", true},
        {{1, 2}, "3", true},
        {{2}, "1", true},
        {{1, 3, 4}, "2", true},
        // All nine held: "9" is held by another relay, and the choice says so.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, "9", false},
    };
    for (const auto& c : cases) {
        MarkerHolder holder(c.heldElsewhere);
        InstanceChoice choice = ChooseInstance("", TestPrefix());
        EXPECT_EQ(choice.instance, c.expected) << "held: " << c.heldElsewhere.size();
        EXPECT_EQ(choice.markerFd >= 0, c.ownsMarker) << "instance " << c.expected;
        EXPECT_EQ(choice.held, !c.ownsMarker) << "instance " << c.expected;
        ReleaseInstanceMarker(choice.markerFd);
    }
}

TEST(InstanceChoice, MarkerIsReleasedWhenItsProcessEnds) {
    {
        MarkerHolder holder({1});
        InstanceChoice choice = ChooseInstance("", TestPrefix());
        EXPECT_EQ(choice.instance, "2");
        ReleaseInstanceMarker(choice.markerFd);
    }
    InstanceChoice choice = ChooseInstance("", TestPrefix());
    EXPECT_EQ(choice.instance, "1");
    ReleaseInstanceMarker(choice.markerFd);
}

TEST(InstanceChoice, GivenStringIsUsedWithoutProbing) {
    MarkerHolder holder({7});
    // Already running elsewhere: same instance, held, no marker of its own.
    InstanceChoice taken = ChooseInstance("7", TestPrefix());
    EXPECT_EQ(taken.instance, "7");
    EXPECT_LT(taken.markerFd, 0);
    EXPECT_TRUE(taken.held);
    InstanceChoice fresh = ChooseInstance("abc", TestPrefix());
    EXPECT_EQ(fresh.instance, "abc");
    EXPECT_GE(fresh.markerFd, 0);
    EXPECT_FALSE(fresh.held);
    // The marker is held: a second taker in this process is refused too.
    EXPECT_LT(AcquireInstanceMarker(TestPrefix() + "abc"), 0);
    ReleaseInstanceMarker(fresh.markerFd);
}

TEST(InstanceArgs, OptionsAreTakenOutAndBlanksTrimmed) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{"  7  "}, "7"},
        {{"--headless", "abc"}, "abc"},
        {{"a", "b"}, "a b"},
        {{"\t x y \n"}, "x y"},
        {{"--headless"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(InstanceFromArgs(c.args), c.expected);
}

TEST(InstanceArgs, StringsThatWouldEscapeOrOverflowAreRefused) {
    struct Case {
        std::string instance;
        bool refused;
    } cases[] = {
        {"7", false},
        {"abc", false},
        {"..", false},  // "Marlet...ini" and "Log.." stay in the current directory
        {"../x", true},
        {"/tmp/x", true},
        {"a/b", true},
        {std::string(101, 'x'), false},
        {std::string(102, 'x'), true},
        {std::string(300, 'x'), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstanceStringProblem(c.instance).has_value(), c.refused) << c.instance;
}

TEST(InstancePaths, JoinedWithSlashWhateverTheDirectoryEndsWith) {
    auto p = BuildInstancePaths("/home/u", "1");
    EXPECT_EQ(p.iniPath, "/home/u/Marlet1.ini");
    EXPECT_EQ(p.logDir, "/home/u/Log1");
    auto root = BuildInstancePaths("/", "abc");
    EXPECT_EQ(root.iniPath, "//Marletabc.ini");
    EXPECT_EQ(root.logDir, "//Logabc");
}

}  // namespace
