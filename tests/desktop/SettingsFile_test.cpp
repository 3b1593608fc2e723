// The relay with a window saves its settings where the user keeps them: through
// a symbolic link into the file it leads to, and into a writable file in a
// folder where the user may make no new file.
#include "Desktop.h"
#include "platform/Profile.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The user without rights that root runs the relay as.
constexpr uid_t kNobody = 65534;

class SettingsFileTest : public DesktopTest {
protected:
    // Runs the relay in `cwd` (as the user without rights when `asNobody`
    // and this process is root, which ignores file modes), ends it through
    // its close box and the はい answer, and returns its exit code.
    int RunAndEnd(const std::string& cwd, bool asNobody) {
        std::vector<std::string> args;
        if (asNobody && ::geteuid() == 0) {
            args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QuillonBinaryForOthers()};
        } else {
            args = {QuillonBinary()};
        }
        args.push_back(m_instance);
        ChildProcess relay(args, cwd);
        const std::optional<XWindow> window = WaitForWindow("TCP/IP-RS232C中継機(" + m_instance + ")");
        EXPECT_TRUE(window) << relay.err();
        if (!window) return -1;
        X().Close(*window);
        EXPECT_TRUE(AnswerExitQuestion("Return")) << "no exit question, or no answer to it";
        const int code = relay.Wait(kExitMs);
        EXPECT_EQ(code, 0) << relay.err();
        return code;
    }

    std::string m_instance = UniqueInstance("file");
    std::string m_name = "Marlet" + m_instance + ".ini";
    TempDir m_dir;
};

TEST_F(SettingsFileTest, TheSaveGoesThroughASymbolicLink) {
    ASSERT_TRUE(fs::create_directory(m_dir.file("store")));
    ASSERT_TRUE(WriteFileBytes(m_dir.file("store/kept.ini"), "; mine\r\n[COM]\r\nPORT=/tmp/ttyQ\r\n"));
    fs::create_symlink("store/kept.ini", m_dir.file(m_name));

    ASSERT_EQ(RunAndEnd(m_dir.path(), false), 0);

    ASSERT_TRUE(fs::is_symlink(m_dir.file(m_name))) << "the link was replaced by a plain file";
    EXPECT_EQ(fs::read_symlink(m_dir.file(m_name)), "store/kept.ini");
    const std::string kept = ReadFileBytes(m_dir.file("store/kept.ini"));
    EXPECT_EQ(kept.rfind("; mine\r\n[COM]\r\nPORT=/tmp/ttyQ\r\n", 0), 0u) << kept;
    EXPECT_GE(ProfileGetInt("POS", "WIDTH", 0, m_dir.file("store/kept.ini")), 1) << kept;
}

TEST_F(SettingsFileTest, AWritableFileInAFolderWithoutRightsIsSaved) {
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    const std::string folder = m_dir.file("locked");
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string ini = folder + "/" + m_name;
    ASSERT_TRUE(WriteFileBytes(ini, "[COM]\r\nPORT=/tmp/ttyQ\r\n"));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(ini.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);

    ASSERT_EQ(RunAndEnd(folder, true), 0);

    const std::string saved = ReadFileBytes(ini);
    EXPECT_GE(ProfileGetInt("POS", "WIDTH", 0, ini), 1) << saved;
    EXPECT_EQ(ProfileGetString("COM", "PORT", "", 256, ini), "/tmp/ttyQ") << saved;
    EXPECT_EQ(ProfileGetString("TCPIP", "SRV_CLI", "", 256, ini), "SRV") << saved;
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Nothing else could be made there (not even the log folder).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
