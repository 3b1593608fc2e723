#include "app/Instance.h"
#include "platform/InstanceMarker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A marker prefix of this test process alone, so that running relays and
// parallel test runs never see each other's markers.
std::string TestPrefix() { return "QuillonTest" + std::to_string(getpid()) + "-Marlet"; }

// Folders of relays in these tests: markers are names, so the folders need not exist.
constexpr char kHere[] = "/srv/quillon/here";
constexpr char kElsewhere[] = "/srv/quillon/elsewhere";

// A relay as the instance markers see it: its instance string and folder.
struct Relay {
    std::string instance;
    std::string dir;
};

// Another process that holds the markers of `relays` until it is destroyed,
// each taken as a relay started with that instance string in that folder.
class MarkerHolder {
public:
    explicit MarkerHolder(const std::vector<Relay>& relays) {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            for (const Relay& r : relays) ChooseInstance(r.instance, r.dir, m_prefix);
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
    pid_t Pid() const { return m_pid; }

private:
    std::string m_prefix = TestPrefix();
    pid_t m_pid = -1;
};

// Relays of the numbers `numbers`, all in folder `dir`.
std::vector<Relay> Numbers(const std::vector<int>& numbers, const std::string& dir) {
    std::vector<Relay> relays;
    for (int n : numbers) relays.push_back({std::to_string(n), dir});
    return relays;
}

TEST(InstanceChoice, ProbeTakesLowestNumberFreeOnTheMachineAndRunsAs9UnlessThatSharesTheSettingsFile) {
    std::vector<Relay> nineElsewhere = Numbers({1, 2, 3, 4, 5, 6, 7, 8, 9}, kElsewhere);
    std::vector<Relay> nineHere = Numbers({1, 2, 3, 4, 5, 6, 7, 8}, kElsewhere);
    nineHere.push_back({"9", kHere});
    struct Case {
        const char* what;
        std::vector<Relay> running;
        std::string expected;
        bool ownsNumber;  // holds the number's marker
        bool held;        // refused: the settings file is in use
    } cases[] = {
        {"none", {}, "1", true, false},
        {"1 and 2 here", Numbers({1, 2}, kHere), "3", true, false},
        {"2 here", Numbers({2}, kHere), "1", true, false},
        {"1, 3 and 4 here", Numbers({1, 3, 4}, kHere), "2", true, false},
        // A number is taken on the whole machine, whatever the folder.
        {"1 elsewhere", Numbers({1}, kElsewhere), "2", true, false},
        // A relay given "1" here while 1 ran elsewhere holds no number marker.
        {"1 elsewhere and 1 here", {{"1", kElsewhere}, {"1", kHere}}, "2", true, false},
        // All nine taken: 9, which shares no file with the relays elsewhere ...
        {"1 to 9 elsewhere", nineElsewhere, "9", false, false},
        // ... but would share the settings file of a 9 here.
        {"1 to 8 elsewhere, 9 here", nineHere, "9", false, true},
    };
    for (const auto& c : cases) {
        MarkerHolder holder(c.running);
        InstanceChoice choice = ChooseInstance("", kHere, TestPrefix());
        EXPECT_EQ(choice.instance, c.expected) << c.what;
        EXPECT_EQ(choice.markerFd >= 0, c.ownsNumber) << c.what;
        EXPECT_EQ(choice.fileMarkerFd >= 0, !c.held) << c.what;
        EXPECT_EQ(choice.held, c.held) << c.what;
        ReleaseInstanceChoice(choice);
    }
}

TEST(InstanceChoice, ANumberWhoseMarkerIsFreeIsPassedOverWhileARelayHereUsesItsSettingsFile) {
    auto elsewhere = std::make_unique<MarkerHolder>(std::vector<Relay>{{"1", kElsewhere}});
    MarkerHolder here({{"1", kHere}});
    elsewhere.reset();  // the number's marker is free again, the settings file here is not
    InstanceChoice choice = ChooseInstance("", kHere, TestPrefix());
    EXPECT_EQ(choice.instance, "2");
    ReleaseInstanceChoice(choice);
    // The probe gave the number's marker back: another folder gets 1.
    InstanceChoice other = ChooseInstance("", "/srv/quillon/other", TestPrefix());
    EXPECT_EQ(other.instance, "1");
    EXPECT_GE(other.markerFd, 0);
    ReleaseInstanceChoice(other);
}

TEST(InstanceChoice, MarkersAreReleasedWhenTheirProcessEnds) {
    {
        MarkerHolder holder(Numbers({1}, kHere));
        InstanceChoice choice = ChooseInstance("", kHere, TestPrefix());
        EXPECT_EQ(choice.instance, "2");
        ReleaseInstanceChoice(choice);
    }
    InstanceChoice choice = ChooseInstance("", kHere, TestPrefix());
    EXPECT_EQ(choice.instance, "1");
    EXPECT_FALSE(choice.held);
    ReleaseInstanceChoice(choice);
}

TEST(InstanceChoice, GivenStringIsUsedWithoutProbingAndRefusedOnlyWhereItsSettingsFileIsInUse) {
    MarkerHolder holder({{"7", kElsewhere}, {"8", kHere}});
    // Running in another folder: this one runs too, without the string's marker.
    InstanceChoice elsewhere = ChooseInstance("7", kHere, TestPrefix());
    EXPECT_EQ(elsewhere.instance, "7");
    EXPECT_LT(elsewhere.markerFd, 0);
    EXPECT_GE(elsewhere.fileMarkerFd, 0);
    EXPECT_FALSE(elsewhere.held);
    // Running here: refused, holding nothing.
    InstanceChoice here = ChooseInstance("8", kHere, TestPrefix());
    EXPECT_EQ(here.instance, "8");
    EXPECT_LT(here.markerFd, 0);
    EXPECT_LT(here.fileMarkerFd, 0);
    EXPECT_TRUE(here.held);
    InstanceChoice fresh = ChooseInstance("abc", kHere, TestPrefix());
    EXPECT_EQ(fresh.instance, "abc");
    EXPECT_GE(fresh.markerFd, 0);
    EXPECT_FALSE(fresh.held);
    // The markers are held: a second taker in this process is refused too.
    EXPECT_TRUE(ChooseInstance("abc", kHere, TestPrefix()).held);
    EXPECT_LT(AcquireInstanceMarker(InstanceMarkerName("abc", TestPrefix())), 0);
    ReleaseInstanceChoice(fresh);
    ReleaseInstanceChoice(elsewhere);
}

TEST(InstanceChoice, RefusalNamesTheProcessThatUsesTheSettingsFile) {
    MarkerHolder holder({{"8", kHere}, {"9", kHere}});
    const std::string held = " (process " + std::to_string(holder.Pid()) + " in ";
    InstanceChoice given = ChooseInstance("8", kHere, TestPrefix());
    ASSERT_TRUE(given.held);
    const std::string line = InstanceHeldLine(given, "8", kHere, TestPrefix());
    EXPECT_EQ(line.rfind("quillon: instance 8 is already running in this folder" + held, 0), 0u) << line;
    const std::string nine = InstanceHeldLine(InstanceChoice{"9", -1, -1, true}, "", kHere, TestPrefix());
    EXPECT_EQ(nine.rfind("quillon: instances 1 to 9 are all running, 9 in this folder" + held, 0), 0u) << nine;
}

TEST(InstanceChoice, SettingsFileMarkersDifferByFolderAndInstanceAndFitAMarkerName) {
    const std::string longest(101, 'x');
    const std::string deep = "/" + std::string(4000, 'd');
    const std::string names[] = {
        SettingsFileMarkerName(kHere, "1"),     SettingsFileMarkerName(kElsewhere, "1"),
        SettingsFileMarkerName(kHere, "2"),     SettingsFileMarkerName(kHere, longest),
        SettingsFileMarkerName(deep, longest),  InstanceMarkerName("1"),
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_LE(names[i].size(), kMaxMarkerName) << names[i];
        for (std::size_t j = i + 1; j < std::size(names); ++j) EXPECT_NE(names[i], names[j]);
    }
    EXPECT_EQ(SettingsFileMarkerName(kHere, "1"), SettingsFileMarkerName(kHere, "1"));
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

TEST(InstanceArgs, StringsThatWouldEscapeOverflowOrHoldControlCharactersAreRefused) {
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
        {"a b", false},
        {"plc\xE2\x91\xA0", false},  // bytes above ASCII are no control characters
        {"a\nb", true},
        {"a\rb", true},
        {"a\tb", true},
        {"a\x1B[2Jb", true},
        {"a\x7F", true},
        {std::string("a\0b", 3), true},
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
