#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A unique instance string, so that tests never share a marker with a relay
// that runs on this machine or with each other.
std::string UniqueInstance(const char* tag) { return std::string(tag) + std::to_string(getpid()); }

TEST(Program, OptionsAnswerAndUnknownOnesAreRefused) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "Usage: quillon", ""},
        {{"--version"}, 0, "quillon ", ""},
        {{"--bogus"}, 2, "", "unknown option '--bogus'"},
        {{"--snapshot"}, 2, "", "--snapshot needs a file name"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{QuillonBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p(argv, dir.path());
        EXPECT_EQ(p.Wait(20000), c.code) << c.args[0];
        EXPECT_NE(p.out().find(c.out), std::string::npos) << p.out();
        EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
        if (c.code != 0) {
            EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Program, InstanceStringsThatWouldEscapeAreRefusedAndNothingIsCreated) {
    TempDir dir;
    for (const std::string& bad : std::vector<std::string>{"../x", "a/b", std::string(200, 'y')}) {
        ChildProcess p({QuillonBinary(), "--headless", bad}, dir.path());
        EXPECT_EQ(p.Wait(20000), 2) << bad;
        EXPECT_FALSE(p.err().empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../x"));
}

TEST(Program, HeadlessRunPrintsItsLinesAndEndsCleanlyOnSigterm) {
    TempDir dir;
    const std::string instance = UniqueInstance("h");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"),
                   "[COM]\r\nPORT=quillon-no-such-port\r\n[START]\r\nCONECT=1\r\n");
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("*ER* C=               (quillon-no-such-port)RS232C Open Error(", 20000)) << p.out() << p.err();
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("Log" + instance)));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    EXPECT_NE(p.out().find("切断 C=               (quillon-no-such-port)\n"), std::string::npos) << p.out();
    // Every line carries the daily file's stamp "YYYY/MM/DD hh:mm:ss ".
    EXPECT_EQ(p.out()[4], '/');
    EXPECT_EQ(p.out()[19], ' ');
    const std::string ini = ReadFileBytes(dir.file("Marlet" + instance + ".ini"));
    for (const char* key : {"XPOS=", "YPOS=", "WIDTH=", "HEIGHT=", "PORT=quillon-no-such-port", "BAUDRATE=", "BYTESIZE=",
                            "PARITY=", "STOPBIT=", "XONOFF=", "PARITYCHAR=", "DTR=", "RTS=", "PORT=4000", "SRV_CLI=",
                            "CONECT=1", "ICON=", "LISTSAVE=", "DSPHEX=", "DISABLE="})
        EXPECT_NE(ini.find(key), std::string::npos) << key << "\n" << ini;
}

TEST(Program, SecondInterruptWhileEndingLeavesTheSettingsWhole) {
    TempDir dir;
    const std::string instance = UniqueInstance("i");
    ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
    // Up and idle (no automatic connect): wait until the start-up is through.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir.file("Log" + instance)); ++i) usleep(20000);
    usleep(300000);
    p.Signal(SIGINT);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    const std::string ini = ReadFileBytes(dir.file("Marlet" + instance + ".ini"));
    EXPECT_EQ(ini.substr(0, 7), "[POS]\r\n") << ini;
    EXPECT_NE(ini.find("DISABLE=0\r\n"), std::string::npos) << ini;
}

TEST(Program, SnapshotWritesAPictureOfTheWindow) {
    TempDir dir;
    ChildProcess p({QuillonBinary(), "--snapshot", dir.file("w.png"), UniqueInstance("s")}, dir.path());
    EXPECT_EQ(p.Wait(30000), 0) << p.err();
    EXPECT_EQ(ReadFileBytes(dir.file("w.png")).substr(1, 3), "PNG");
}

}  // namespace
