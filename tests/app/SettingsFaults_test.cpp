// The settings file through the whole program: ALLOW values that the relay
// cannot take as written serve nobody and stay in the file as they were, the
// save leaves the file its owner, group, mode and links, and line ends the
// reader does not take are named at start.
#include "support/Process.h"
#include "support/ProgramRun.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"
#include "support/WithoutRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Longest wait for the relay to start, to answer or to end (a busy machine).
constexpr int kWaitMs = 20000;

// The bytes of the first "ALLOW=" line of `file`, from after its '=' to the line's end.
std::string AllowBytes(const std::string& file) {
    const std::size_t at = file.find("\nALLOW=");
    if (at == std::string::npos) return "<no ALLOW line>";
    const std::size_t from = at + 7;
    return file.substr(from, file.find("\r\n", from) - from);
}

// An ALLOW value of valid entries that reaches 20,480 bytes with "127.0.0.10":
// cut one byte short, as the settings reader cuts its text values, its last
// entry would read 127.0.0.1.
std::string OverLongAllow() {
    std::string value;
    while (value.size() + 9 <= 20470) value += "10.0.0.1,";
    value.append(20470 - value.size(), ' ');
    return value + "127.0.0.10";
}

struct AllowCase {
    const char* name;
    std::string value;  // the bytes after "ALLOW=" in the file
};

TEST(SettingsFaults, AnAllowValueTheRelayCannotTakeAsWrittenServesNobodyAndIsWrittenBackAsItWas) {
    const std::vector<AllowCase> cases = {
        {"longer than a value may be", OverLongAllow()},
        {"a NUL byte after the first entry", std::string("10.0.0.1\0,127.0.0.1", 19)},
        {"a tab between entries", "127.0.0.1\t10.0.0.1"},
        {"a comma alone", ","},
        {"blanks in quotes", "\"   \""},
        {"a tab in quotes", "\"\t\""},
    };
    for (const AllowCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PtyPair pty;
        const int tcp = FreeTcpPort();
        const std::string instance = UniqueInstance("a");
        const std::string iniPath = dir.file("Marlet" + instance + ".ini");
        ASSERT_TRUE(WriteFileBytes(iniPath, RelayIni(pty.portPath(), tcp, "ALLOW=" + c.value + "\r\n")));
        ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
        ASSERT_TRUE(p.WaitForOutput("接続 T=", kWaitMs)) << p.out() << p.err();
        TcpPeer client;
        ASSERT_TRUE(client.Connect(tcp));
        // The line of the connection: "接続 T=127.0.0.1" when served, "*ER* T=127.0.0.1" when closed.
        ASSERT_TRUE(p.WaitForOutput(" T=127.0.0.1 ", kWaitMs)) << p.out();
        EXPECT_EQ(p.out().find("接続 T=127.0.0.1"), std::string::npos) << "127.0.0.1 was served";
        EXPECT_NE(p.out().find("*ER* T=127.0.0.1      ("), std::string::npos) << p.out();
        EXPECT_TRUE(client.WaitClosed(kWaitMs));
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(kWaitMs), 0) << p.err();
        // Its line at start, before the start line.
        const std::size_t told = p.err().find("quillon: " + iniPath + " [TCPIP] ALLOW=");
        EXPECT_LT(told, p.err().find("quillon: instance ")) << p.err().substr(0, 400);
        EXPECT_NE(p.err().find("; no connection will be served\n", told), std::string::npos) << p.err().substr(0, 400);
        // The save keeps the value byte for byte, so that the next start reads what this one did.
        EXPECT_EQ(AllowBytes(ReadFileBytes(iniPath)), c.value);
    }
}

// ---- Who owns the settings file after a save -------------------------------------

// The group "adm" where the system has it, else its usual number.
gid_t AdmGroup() {
    const group* g = getgrnam("adm");
    return g ? g->gr_gid : 4;
}

struct Ownership {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Ownership&) const = default;
};

Ownership OwnershipOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

struct OwnerCase {
    const char* name;
    // Makes the settings path `path` in `dir`, with the settings `ini`; returns
    // the file it stands for.
    std::function<std::string(const TempDir& dir, const std::string& path, const std::string& ini)> make;
    bool saved;  // false: left as it is
};

TEST(SettingsFaults, ASaveByRootKeepsTheFilesOwnerGroupModeAndLinks) {
    if (!RunningAsRoot()) GTEST_SKIP() << "making files of other users needs root";
    const auto owned = [](uid_t uid, gid_t gid, mode_t mode) {
        return [=](const std::string& file) {
            EXPECT_EQ(::chown(file.c_str(), uid, gid), 0);
            EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        };
    };
    const std::vector<OwnerCase> cases = {
        {"a file of nobody:nogroup",
         [=](const TempDir&, const std::string& path, const std::string& ini) {
             WriteFileBytes(path, ini);
             owned(kNobodyId, kNobodyId, 0640)(path);
             return path;
         },
         true},
        {"a link to a file of nobody:adm",
         [=](const TempDir& dir, const std::string& path, const std::string& ini) {
             const std::string real = dir.file("real.ini");
             WriteFileBytes(real, ini);
             owned(kNobodyId, AdmGroup(), 0660)(real);
             fs::create_symlink("real.ini", path);
             return real;
         },
         true},
        {"a file with a second hard link",
         [=](const TempDir& dir, const std::string& path, const std::string& ini) {
             WriteFileBytes(path, ini);
             owned(kNobodyId, kNobodyId, 0600)(path);
             fs::create_hard_link(path, dir.file("backup.ini"));
             return path;
         },
         true},
        {"a file without write bits",
         [=](const TempDir&, const std::string& path, const std::string& ini) {
             WriteFileBytes(path, ini);
             owned(kNobodyId, kNobodyId, 0444)(path);
             return path;
         },
         false},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string instance = UniqueInstance("o");
        const std::string iniPath = dir.file("Marlet" + instance + ".ini");
        const std::string ini = RelayIni("quillon-no-such-port", FreeTcpPort());
        const std::string file = c.make(dir, iniPath, ini);
        const Ownership before = OwnershipOf(file);
        struct stat was {};
        ::stat(file.c_str(), &was);
        ChildProcess p({QuillonBinary(), "--headless", instance}, dir.path());
        ASSERT_TRUE(p.WaitForOutput("*ER* C=", kWaitMs)) << p.out() << p.err();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(kWaitMs), 0) << p.err();
        EXPECT_EQ(OwnershipOf(file), before);
        struct stat now {};
        ::stat(file.c_str(), &now);
        EXPECT_EQ(now.st_nlink, was.st_nlink) << "a hard link was broken";
        const std::string after = ReadFileBytes(file);
        if (!c.saved) {
            EXPECT_EQ(after, ini);
            EXPECT_NE(p.err().find("quillon: the settings file " + iniPath + " has no write permission: left as it is\n"),
                      std::string::npos)
                << p.err();
            continue;
        }
        EXPECT_NE(after.find("DISABLE=0\r\n"), std::string::npos) << "not saved: " << after;
        EXPECT_EQ(fs::is_symlink(iniPath), file != iniPath);
        // Every name of the file, the link and the second hard link included, shows the saved settings.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.is_regular_file()) EXPECT_EQ(ReadFileBytes(e.path()), after) << e.path();
    }
}

// ---- Line ends ----------------------------------------------------------------

TEST(SettingsFaults, AFileWhoseLinesEndInABareCarriageReturnIsNamedAtStart) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string instance = UniqueInstance("r");
    const std::string iniPath = dir.file("Marlet" + instance + ".ini");
    WriteFileBytes(iniPath, "; saved on an old Mac\r\n[COM]\rPORT=quillon-no-such-port\rBAUDRATE=19200\r");
    // As a user without rights, so that the default port (COM6), which is all it reads, is never opened.
    ChildOptions nobody;
    nobody.uid = kNobodyId;
    ChildProcess p({QuillonBinaryForOthers(), "--headless", instance}, dir.path(), nobody);
    ASSERT_TRUE(p.WaitForError("; connecting\n", kWaitMs)) << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kWaitMs), 0) << p.err();
    const std::string expected = "quillon: " + iniPath +
                                 ": line 2 goes on after a carriage return (CR) that no line feed (LF) follows; only LF "
                                 "and CR LF end a line, so the relay reads what follows that CR as part of the same "
                                 "line\n";
    EXPECT_EQ(p.err().substr(0, expected.size()), expected) << p.err();
}

}  // namespace
