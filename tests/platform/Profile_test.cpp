#include "platform/Profile.h"

#include "support/TempDir.h"
#include "support/WithoutRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <cstring>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The buffer size the relay reads its text keys through.
constexpr std::size_t kRelayBuffer = 20480;
// Size of the long lines and values used to show that nothing is cut short or overrun.
constexpr std::size_t kLongLine = 4 * 1024 * 1024;

// Every name under `dir` with the bytes of the regular files among them.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        std::error_code kind;  // a link that leads nowhere is neither file nor folder
        if (e.is_symlink(kind)) seen[e.path().string()] = "-> " + fs::read_symlink(e.path(), kind).string();
        else seen[e.path().string()] = e.is_regular_file(kind) ? ReadFileBytes(e.path().string()) : "<folder>";
    }
    return seen;
}

// ---- Reading -----------------------------------------------------------

struct LookupCase {
    const char* name;
    std::string content;
    std::string expected;  // "DEF" where the default must come back
};

TEST(ProfileGetString, FindsTheValueByTheFileRules) {
    const std::vector<LookupCase> cases = {
        {"plain", "[COM]\r\nPORT=COM3\r\n", "COM3"},
        {"section name in another case", "[cOm]\r\nPORT=COM3\r\n", "COM3"},
        {"key name in another case", "[COM]\r\npOrT=COM3\r\n", "COM3"},
        {"blanks around the section name", "  [ \tCOM  ]  \r\nPORT=COM3\r\n", "COM3"},
        {"blanks around key and value", "[COM]\r\n  port =  COM3  \r\n", "COM3"},
        {"tabs around the value", "[COM]\r\nPORT=\tCOM3\t\r\n", "COM3"},
        {"LF line ends", "[COM]\nPORT=COM3\n", "COM3"},
        {"last line without line end", "[COM]\r\nPORT=COM3", "COM3"},
        {"double quotes removed", "[COM]\r\nPORT=\"COM3\"\r\n", "COM3"},
        {"single quotes removed", "[COM]\r\nPORT='COM3'\r\n", "COM3"},
        {"blanks inside quotes kept", "[COM]\r\nPORT=\" COM3 \"\r\n", " COM3 "},
        {"only one pair of quotes removed", "[COM]\r\nPORT=\"\"COM3\"\"\r\n", "\"COM3\""},
        {"mismatched quotes kept", "[COM]\r\nPORT=\"COM3'\r\n", "\"COM3'"},
        {"quote on one side kept", "[COM]\r\nPORT=\"COM3\r\n", "\"COM3"},
        {"a lone quote kept", "[COM]\r\nPORT=\"\r\n", "\""},
        {"present with an empty value", "[COM]\r\nPORT=\r\n", ""},
        {"present with blanks only", "[COM]\r\nPORT=   \r\n", ""},
        {"present with empty quotes", "[COM]\r\nPORT=\"\"\r\n", ""},
        {"'=' inside the value", "[COM]\r\nPORT=a=b\r\n", "a=b"},
        {"CP932 bytes passed through", "[COM]\r\nPORT=\x83\x65\x83\x58\x83\x67\x95\x5C\r\n",
         "\x83\x65\x83\x58\x83\x67\x95\x5C"},
        {"first of two keys", "[COM]\r\nPORT=COM3\r\nPORT=COM4\r\n", "COM3"},
        {"first of two sections", "[COM]\r\nPORT=COM3\r\n[com]\r\nPORT=COM4\r\n", "COM3"},
        {"key only in a later section of that name", "[COM]\r\nBAUDRATE=1\r\n[COM]\r\nPORT=COM4\r\n", "DEF"},
        {"missing section", "[TCPIP]\r\nPORT=4000\r\n", "DEF"},
        {"key of another section", "[TCPIP]\r\nPORT=4000\r\n[COM]\r\nBAUDRATE=9600\r\n", "DEF"},
        {"missing key", "[COM]\r\nBAUDRATE=9600\r\n", "DEF"},
        {"key before any section", "PORT=COM3\r\n[COM]\r\n", "DEF"},
        {"longer key name", "[COM]\r\nPORTS=COM3\r\n", "DEF"},
        {"longer section name", "[COMX]\r\nPORT=COM3\r\n", "DEF"},
        {"';' comment", "[COM]\r\n;PORT=COM3\r\n", "DEF"},
        {"'#' comment", "[COM]\r\n  # PORT=COM3\r\n", "DEF"},
        {"line without '='", "[COM]\r\nPORT\r\n", "DEF"},
        {"text after the header", "[COM] ; serial side\r\nPORT=COM3\r\n", "COM3"},
        {"header without ']'", "[COM\r\nPORT=COM3\r\n", "DEF"},
        {"empty file", "", "DEF"},
        {"byte-order mark before the first header", "\xEF\xBB\xBF[COM]\r\nPORT=COM3\r\n", "COM3"},
        {"byte-order mark before blanks and the header", "\xEF\xBB\xBF  [COM]\nPORT=COM3\n", "COM3"},
        {"byte-order mark alone", "\xEF\xBB\xBF", "DEF"},
        {"byte-order mark on a later line is text", "[X]\r\n\xEF\xBB\xBF[COM]\r\nPORT=COM3\r\n", "DEF"},
        {"only the first of two marks is passed over", "\xEF\xBB\xBF\xEF\xBB\xBF[COM]\r\nPORT=COM3\r\n", "DEF"},
    };
    TempDir dir;
    const std::string path = dir.file("test.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileBytes(path, c.content));
        EXPECT_EQ(ProfileGetString("COM", "PORT", "DEF", kRelayBuffer, path), c.expected);
    }
}

TEST(ProfileGetString, CutsTheResultAtTheBufferSize) {
    struct Case {
        std::size_t bufferSize;
        const char* key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, "PORT", ""},      {1, "PORT", ""},     {2, "PORT", "A"},     {6, "PORT", "ABCDE"},
        {7, "PORT", "ABCDEF"}, {100, "PORT", "ABCDEF"},
        {2, "NONE", "X"},     {4, "NONE", "XYZ"},  // the default is cut as well
    };
    TempDir dir;
    const std::string path = dir.file("test.ini");
    ASSERT_TRUE(WriteFileBytes(path, "[COM]\r\nPORT=ABCDEF\r\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in " + std::to_string(c.bufferSize) + " bytes");
        EXPECT_EQ(ProfileGetString("COM", c.key, "XYZ", c.bufferSize, path), c.expected);
    }
}

TEST(ProfileGet, MissingFileGivesTheDefaults) {
    TempDir dir;
    const std::string path = dir.file("none.ini");
    EXPECT_EQ(ProfileReadProblem(path), 0) << "a missing file is the first start, not a problem";
    EXPECT_EQ(ProfileGetString("COM", "PORT", "COM6", kRelayBuffer, path), "COM6");
    EXPECT_EQ(ProfileGetString("COM", "PORT", nullptr, kRelayBuffer, path), "");
    EXPECT_EQ(ProfileGetInt("COM", "PARITY", 7, path), 7);
    EXPECT_FALSE(fs::exists(path)) << "reading must not create the file";
}

TEST(ProfileGetInt, ReadsLeadingDecimalDigits) {
    struct Case {
        const char* line;
        int expected;
    };
    constexpr int kDefault = 77;
    const std::vector<Case> cases = {
        {"PARITY=-1", -1},
        {"PARITY= 12", 12},
        {"PARITY=\" 12\"", 12},  // blanks before the digits, kept by the quotes
        {"PARITY=12abc", 12},
        {"PARITY=abc", 0},
        {"PARITY=+5", 5},
        {"PARITY=-", 0},
        {"PARITY=007", 7},
        {"PARITY=1 2", 1},
        {"PARITY=0x10", 0},
        {"PARITY=", kDefault},
        {"PARITY=\"\"", kDefault},
        {"STOPBIT=3", kDefault},
        {"PARITY=2147483647", INT_MAX},
        {"PARITY=-2147483648", INT_MIN},
        {"PARITY=99999999999999999999", INT_MAX},
        {"PARITY=-99999999999999999999", INT_MIN},
    };
    TempDir dir;
    const std::string path = dir.file("test.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(WriteFileBytes(path, std::string("[COM]\r\n") + c.line + "\r\n"));
        EXPECT_EQ(ProfileGetInt("COM", "PARITY", kDefault, path), c.expected);
    }
}

TEST(ProfileGet, LongLinesAreReadThrough) {
    const std::string junk(kLongLine, 'x');
    TempDir dir;
    const std::string path = dir.file("test.ini");
    ASSERT_TRUE(WriteFileBytes(path, "[COM]\r\n" + junk + "\r\nBAUDRATE=" + junk + "\r\nPORT=COM3\r\n"));
    EXPECT_EQ(ProfileGetString("COM", "PORT", "COM6", kRelayBuffer, path), "COM3");
    EXPECT_EQ(ProfileGetString("COM", "BAUDRATE", "9600", kRelayBuffer, path),
              std::string(kRelayBuffer - 1, 'x'));
    EXPECT_EQ(ProfileGetInt("COM", "PARITY", 4, path), 4);
}

// A settings path that cannot be read as a settings file.
struct UnreadableCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool rootReadsIt;  // root ignores permission bits
    int problem;       // what ProfileReadProblem says: 0 for a file that reads (as garbage)
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class ProfileUnreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(ProfileUnreadable, GivesTheDefaults) {
    TempDir dir;
    // Others may reach the file, so that only its own mode keeps them from reading it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("test.ini");
    GetParam().make(path);
    const auto read = [&] {
        struct stat st {};
        return std::string(::stat(path.c_str(), &st) == 0 ? "" : "not reached; ") + "problem " +
               std::to_string(ProfileReadProblem(path)) + ", PORT " +
               ProfileGetString("COM", "PORT", "COM6", kRelayBuffer, path) + ", PARITY " +
               std::to_string(ProfileGetInt("COM", "PARITY", 0, path));
    };
    const std::string expected = "problem " + std::to_string(GetParam().problem) + ", PORT COM6, PARITY 0";
    if (!GetParam().rootReadsIt || !RunningAsRoot()) {
        EXPECT_EQ(read(), expected);
        return;
    }
    // Root reads files of any mode: ask as a user without its rights.
    const std::optional<std::string> asUser = RunWithoutRoot(read);
    if (!asUser) GTEST_SKIP() << "cannot drop rights here";
    EXPECT_EQ(*asUser, expected);
}

std::string BinaryGarbage() {
    std::string bytes;
    for (unsigned i = 0; i < 65536; ++i) {
        const char c = static_cast<char>((i * 131 + 7) & 0xFF);
        bytes += c == '\n' ? '\0' : c;
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProfileUnreadable,
    ::testing::Values(
        UnreadableCase{"Folder", [](const std::string& p) { fs::create_directory(p); }, false, EISDIR},
        UnreadableCase{"Mode000",
                       [](const std::string& p) {
                           WriteFileBytes(p, "[COM]\r\nPORT=COM3\r\nPARITY=2\r\n");
                           ::chmod(p.c_str(), 0);
                       },
                       true, EACCES},
        UnreadableCase{"BinaryGarbage", [](const std::string& p) { WriteFileBytes(p, BinaryGarbage()); },
                       false, 0},
        // A settings line at the start does not make an oversized file readable.
        UnreadableCase{"OverTheSizeLimit",
                       [](const std::string& p) {
                           WriteFileBytes(p, "[COM]\r\nPORT=COM3\r\n");
                           fs::resize_file(p, kMaxProfileBytes + 1);
                       },
                       false, EFBIG},
        // Opening a FIFO for reading waits for a writer unless told not to.
        UnreadableCase{"Fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, false, EINVAL}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Writing -----------------------------------------------------------

struct WriteCase {
    const char* name;
    std::optional<std::string> before;  // nothing: there is no file yet
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

TEST(ProfileWriteString, EditsOnlyWhatItMust) {
    const std::vector<WriteCase> cases = {
        {"new file gets CRLF", std::nullopt, "COM", "PORT", "COM3", "[COM]\r\nPORT=COM3\r\n"},
        {"empty file gets CRLF", "", "COM", "PORT", "COM3", "[COM]\r\nPORT=COM3\r\n"},
        {"value replaced in place", "[COM]\r\n  port =  COM3  \r\nBAUDRATE=9600\r\n", "COM", "PORT", "COM4",
         "[COM]\r\n  port =  COM4\r\nBAUDRATE=9600\r\n"},
        {"quoted value replaced", "[COM]\r\nPORT=\"COM3\"\r\n", "COM", "PORT", "COM4", "[COM]\r\nPORT=COM4\r\n"},
        {"empty value filled", "[COM]\r\nPORT=\r\n", "COM", "PORT", "COM4", "[COM]\r\nPORT=COM4\r\n"},
        {"names matched in any case", "[com]\r\nPort=COM3\r\n", "COM", "PORT", "COM4", "[com]\r\nPort=COM4\r\n"},
        {"first of two keys", "[COM]\r\nPORT=A\r\nPORT=B\r\n", "COM", "PORT", "C", "[COM]\r\nPORT=C\r\nPORT=B\r\n"},
        {"first of two sections", "[COM]\r\nX=1\r\n[COM]\r\nPORT=B\r\n", "COM", "PORT", "C",
         "[COM]\r\nX=1\r\nPORT=C\r\n[COM]\r\nPORT=B\r\n"},
        {"key after the section's last non-blank line",
         "[COM]\r\nPORT=COM3\r\n; serial\r\n\r\n[TCPIP]\r\nPORT=4000\r\n", "COM", "BAUDRATE", "9600",
         "[COM]\r\nPORT=COM3\r\n; serial\r\nBAUDRATE=9600\r\n\r\n[TCPIP]\r\nPORT=4000\r\n"},
        {"key in the last section, before trailing blank lines", "[A]\r\nX=1\r\n[COM]\r\nPORT=COM3\r\n\r\n\r\n",
         "COM", "BAUDRATE", "9600", "[A]\r\nX=1\r\n[COM]\r\nPORT=COM3\r\nBAUDRATE=9600\r\n\r\n\r\n"},
        {"key in an empty section", "[COM]\r\n[TCPIP]\r\n", "COM", "PORT", "COM3",
         "[COM]\r\nPORT=COM3\r\n[TCPIP]\r\n"},
        {"key after a last line without line end", "[COM]\nPORT=COM3", "COM", "BAUDRATE", "9600",
         "[COM]\nPORT=COM3\nBAUDRATE=9600\n"},
        {"section after a last line without line end", "[A]\nX=1", "COM", "PORT", "COM3",
         "[A]\nX=1\n[COM]\nPORT=COM3\n"},
        {"section after trailing blank lines", "[A]\r\nX=1\r\n\r\n", "COM", "PORT", "COM3",
         "[A]\r\nX=1\r\n\r\n[COM]\r\nPORT=COM3\r\n"},
        {"LF file stays LF", "[A]\nX=1\n", "COM", "PORT", "COM3", "[A]\nX=1\n[COM]\nPORT=COM3\n"},
        {"key before any section left alone", "PORT=COM1\r\n[COM]\r\n", "COM", "PORT", "COM3",
         "PORT=COM1\r\n[COM]\r\nPORT=COM3\r\n"},
        {"commented-out key left alone", "[COM]\r\n;PORT=COM1\r\n", "COM", "PORT", "COM3",
         "[COM]\r\n;PORT=COM1\r\nPORT=COM3\r\n"},
        {"CP932 value written unchanged", std::nullopt, "COM", "PORT", "\x83\x65\x95\x5C",
         "[COM]\r\nPORT=\x83\x65\x95\x5C\r\n"},
        {"byte-order mark kept, key added to the section after it", "\xEF\xBB\xBF[COM]\r\nPORT=COM3\r\n", "COM",
         "BAUDRATE", "9600", "\xEF\xBB\xBF[COM]\r\nPORT=COM3\r\nBAUDRATE=9600\r\n"},
        {"byte-order mark kept, value replaced", "\xEF\xBB\xBF[COM]\nPORT=COM3\n", "COM", "PORT", "COM4",
         "\xEF\xBB\xBF[COM]\nPORT=COM4\n"},
        {"byte-order mark alone, section added after it", "\xEF\xBB\xBF", "COM", "PORT", "COM3",
         "\xEF\xBB\xBF[COM]\r\nPORT=COM3\r\n"},
        {"byte-order mark and a line without line end", "\xEF\xBB\xBF[A]", "COM", "PORT", "COM3",
         "\xEF\xBB\xBF[A]\r\n[COM]\r\nPORT=COM3\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("test.ini");
        if (c.before) {
            ASSERT_TRUE(WriteFileBytes(path, *c.before));
        }
        ASSERT_TRUE(ProfileWriteString(c.section, c.key, c.value, path));
        EXPECT_EQ(ReadFileBytes(path), c.after);
        EXPECT_EQ(ProfileGetString(c.section, c.key, "DEF", kRelayBuffer, path), c.value);
    }
}

TEST(ProfileWriteString, KeepsAHandWrittenFile) {
    const std::string other = "[Other]\r\n"
                              "Name = \x83\x65\x83\x58\x83\x67  \r\n"
                              "Path=C:\\temp\\x\r\n"
                              "\r\n";
    const std::string before = "; relay settings, edited by hand\r\n"
                               "\r\n" +
                               other +
                               "[COM]\r\n"
                               "  port =  COM3  \r\n"
                               "# parity index\r\n"
                               "PARITY=2\r\n"
                               "\r\n"
                               "[POS]\r\n"
                               "XPOS = 10\r\n";
    TempDir dir;
    const std::string path = dir.file("test.ini");
    ASSERT_TRUE(WriteFileBytes(path, before));

    ASSERT_TRUE(ProfileWriteString("COM", "PORT", "COM4", path));
    ASSERT_TRUE(ProfileWriteString("COM", "BAUDRATE", "19200", path));
    ASSERT_TRUE(ProfileWriteString("POS", "YPOS", "20", path));
    ASSERT_TRUE(ProfileWriteString("TCPIP", "PORT", "4000", path));
    ASSERT_TRUE(ProfileWriteString("TCPIP", "SRV_CLI", "SRV", path));
    ASSERT_TRUE(ProfileWriteString("COM", "PARITY", "1", path));

    EXPECT_EQ(ReadFileBytes(path), "; relay settings, edited by hand\r\n"
                                   "\r\n" +
                                       other +
                                       "[COM]\r\n"
                                       "  port =  COM4\r\n"
                                       "# parity index\r\n"
                                       "PARITY=1\r\n"
                                       "BAUDRATE=19200\r\n"
                                       "\r\n"
                                       "[POS]\r\n"
                                       "XPOS = 10\r\n"
                                       "YPOS=20\r\n"
                                       "[TCPIP]\r\n"
                                       "PORT=4000\r\n"
                                       "SRV_CLI=SRV\r\n");
    EXPECT_EQ(ProfileGetString("other", "name", "", kRelayBuffer, path), "\x83\x65\x83\x58\x83\x67");
}

// ---- Batches -------------------------------------------------------------

struct BatchCase {
    const char* name;
    std::optional<std::string> before;  // nothing: there is no file yet
    bool pathIsFolder;                  // a folder stands where the file should be
    std::vector<ProfileEntry> edits;
    std::string result;                 // "written", or "errno N" of the first failure
    std::optional<std::string> after;   // nothing: still no file
};

TEST(ProfileWriteStrings, SkipsRefusedEditsAndReportsTheFirstFailure) {
    const std::string einval = "errno " + std::to_string(EINVAL);
    const std::string eisdir = "errno " + std::to_string(EISDIR);
    const ProfileEntry port{"COM", "PORT", "COM4"};
    const ProfileEntry badValue{"COM", "BAUDRATE", "9600\r\n[X]"};
    const std::vector<BatchCase> cases = {
        {"every edit made", "[COM]\r\nPORT=COM3\r\n", false, {port, {"TCPIP", "PORT", "4000"}}, "written",
         "[COM]\r\nPORT=COM4\r\n[TCPIP]\r\nPORT=4000\r\n"},
        {"a refused edit among others", "[COM]\r\nPORT=COM3\r\n", false, {port, badValue, {"COM", "PARITY", "1"}},
         einval, "[COM]\r\nPORT=COM4\r\nPARITY=1\r\n"},
        {"a refused edit first", std::nullopt, false, {{"COM", "PO=RT", "x"}, port}, einval, "[COM]\r\nPORT=COM4\r\n"},
        {"only refused edits make no file", std::nullopt, false, {badValue}, einval, std::nullopt},
        {"no edits make no file", std::nullopt, false, {}, "written", std::nullopt},
        {"a value is written whole, NUL bytes included", std::nullopt, false,
         {{"COM", "PORT", std::string("COM4\0junk", 9)}}, "written", std::string("[COM]\r\nPORT=COM4\0junk\r\n", 23)},
        {"a NUL byte in a key is refused", std::nullopt, false, {{"COM", std::string("PO\0RT", 5), "x"}}, einval,
         std::nullopt},
        {"a key that already reads as its value keeps its line", "[COM]\r\n port = \" COM3\" \r\n", false,
         {{"COM", "PORT", " COM3"}}, "written", "[COM]\r\n port = \" COM3\" \r\n"},
        {"a value the file holds is kept even where it could not be written anew",
         "[TCPIP]\r\nALLOW=10.0.0.1\r10.0.0.2\r\n", false,
         {{"TCPIP", "ALLOW", "10.0.0.1\r10.0.0.2"}, {"TCPIP", "PORT", "4000"}}, "written",
         "[TCPIP]\r\nALLOW=10.0.0.1\r10.0.0.2\r\nPORT=4000\r\n"},
        {"a changed value is written as it is", "[COM]\r\nPORT=\" COM3\"\r\n", false, {{"COM", "PORT", "COM3"}},
         "written", "[COM]\r\nPORT=COM3\r\n"},
        {"the file's failure before a refused edit", std::nullopt, true, {port, badValue}, eisdir, std::nullopt},
        {"a refused edit before the file's failure", std::nullopt, true, {badValue, port}, einval, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("test.ini");
        if (c.before) {
            ASSERT_TRUE(WriteFileBytes(path, *c.before));
        }
        if (c.pathIsFolder) {
            ASSERT_TRUE(fs::create_directory(path));
        }
        errno = 0;
        const bool written = ProfileWriteStrings(c.edits, path);
        EXPECT_EQ(written ? "written" : "errno " + std::to_string(errno), c.result);
        if (c.after) {
            EXPECT_EQ(ReadFileBytes(path), *c.after);
        } else {
            EXPECT_TRUE(!fs::exists(path) || fs::is_directory(path));
        }
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
}

TEST(ProfileWriteStrings, AFileWithNothingToChangeIsNotRewritten) {
    TempDir dir;
    const std::string path = dir.file("test.ini");
    ASSERT_TRUE(WriteFileBytes(path, "[COM]\r\nPORT = 'COM3'\r\nPARITY=1\r\n"));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_TRUE(ProfileWriteStrings({{"COM", "PORT", "COM3"}, {"com", "parity", "1"}}, path));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFileBytes(path), "[COM]\r\nPORT = 'COM3'\r\nPARITY=1\r\n");
}

TEST(ProfileBareCrLine, FindsTheFirstLineACarriageReturnFailsToEnd) {
    const struct {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::size_t> line;
    } cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"CR LF", "[COM]\r\nPORT=1\r\n", std::nullopt},
        {"LF", "[COM]\nPORT=1", std::nullopt},
        {"bare CR throughout", "[COM]\rPORT=1\rBAUDRATE=2\r", 1},
        {"bare CR further down", "; x\n[COM]\r\nPORT=1\rBAUDRATE=2\r\n", 3},
        {"after a byte-order mark", "\xEF\xBB\xBF[COM]\rPORT=1", 1},
        {"CR CR LF", "[COM]\r\r\nPORT=1\r\r\n", std::nullopt},
        {"blanks after the CR", "[COM]\r \t\r\n", std::nullopt},
        {"a last CR", "[COM]\r", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("test.ini");
        if (c.content) {
            ASSERT_TRUE(WriteFileBytes(path, *c.content));
        }
        EXPECT_EQ(ProfileBareCrLine(path), c.line);
    }
}

TEST(ProfileGetSection, ListsTheKeysOfTheFirstSectionOfThatName) {
    TempDir dir;
    const std::string path = dir.file("test.ini");
    ASSERT_TRUE(WriteFileBytes(path, "\xEF\xBB\xBF[com]\r\n Port = \"COM3\" \r\n; PARITY=1\r\nBAUDRTE=9600\r\n"
                                     "port=COM4\r\n=x\r\nno value\r\n\r\n[TCPIP]\r\nPORT=4000\r\n[COM]\r\nLATER=1\r\n"));
    const std::vector<ProfileEntry> expected = {
        {"com", "Port", "COM3"}, {"com", "BAUDRTE", "9600"}, {"com", "port", "COM4"}, {"com", "", "x"}};
    EXPECT_EQ(ProfileGetSection("COM", path), expected);
    EXPECT_EQ(ProfileGetSection("TCPIP", path), (std::vector<ProfileEntry>{{"TCPIP", "PORT", "4000"}}));
    EXPECT_TRUE(ProfileGetSection("POS", path).empty());
    EXPECT_TRUE(ProfileGetSection("COM", dir.file("missing.ini")).empty());
}

// A settings path and whether a user without root's rights may not write it.
struct ReadOnlyCase {
    const char* name;
    std::function<void(const TempDir& dir, const std::string& path)> make;
    bool readOnly;
};

TEST(ProfileIsReadOnly, TellsAFileTheUserMayNotWrite) {
    const auto file = [](mode_t mode) {
        return [mode](const TempDir&, const std::string& path) {
            WriteFileBytes(path, "[COM]\r\nPORT=COM3\r\n");
            ::chmod(path.c_str(), mode);
        };
    };
    const std::vector<ReadOnlyCase> cases = {
        {"missing file", [](const TempDir&, const std::string&) {}, false},
        {"file everyone may write", file(0666), false},
        {"read-only file", file(0444), true},
        {"file no one may read or write", file(0), true},
        {"link to a read-only file", [](const TempDir& d, const std::string& path) {
             WriteFileBytes(d.file("real.ini"), "[COM]\r\n");
             ::chmod(d.file("real.ini").c_str(), 0444);
             fs::create_symlink("real.ini", path);
         }, true},
        {"link to a missing file", [](const TempDir&, const std::string& path) { fs::create_symlink("new.ini", path); },
         false},
        {"read-only folder", [](const TempDir&, const std::string& path) {
             fs::create_directory(path);
             ::chmod(path.c_str(), 0555);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string path = dir.file("Marlet1.ini");
        c.make(dir, path);
        const std::optional<std::string> asUser = RunWithoutRoot([&] { return ProfileIsReadOnly(path) ? "read-only" : "writable"; });
        if (!asUser) GTEST_SKIP() << "cannot drop rights here";
        EXPECT_EQ(*asUser, c.readOnly ? "read-only" : "writable");
        // Root may write any file.
        if (RunningAsRoot()) EXPECT_FALSE(ProfileIsReadOnly(path));
    }
}

TEST(ProfileHasNoWriteBits, TellsAFileKeptFromWritesForEveryone) {
    const auto file = [](mode_t mode) {
        return [mode](const TempDir&, const std::string& path) {
            WriteFileBytes(path, "[COM]\r\nPORT=COM3\r\n");
            ::chmod(path.c_str(), mode);
        };
    };
    const std::vector<ReadOnlyCase> cases = {
        {"missing file", [](const TempDir&, const std::string&) {}, false},
        {"file its owner may write", file(0644), false},
        {"file only its group may write", file(0464), false},
        {"read-only file", file(0444), true},
        {"file no one may read or write", file(0), true},
        {"link to a read-only file", [](const TempDir& d, const std::string& path) {
             WriteFileBytes(d.file("real.ini"), "[COM]\r\n");
             ::chmod(d.file("real.ini").c_str(), 0444);
             fs::create_symlink("real.ini", path);
         }, true},
        {"read-only folder", [](const TempDir&, const std::string& path) {
             fs::create_directory(path);
             ::chmod(path.c_str(), 0555);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("Marlet1.ini");
        c.make(dir, path);
        EXPECT_EQ(ProfileHasNoWriteBits(path), c.readOnly);
    }
}

TEST(ProfileWriteString, ReplacesTheFileWholeKeepingItsPermissions) {
    TempDir dir;
    const std::string path = dir.file("test.ini");
    ASSERT_TRUE(WriteFileBytes(path, "[COM]\r\nPORT=COM3\r\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    ASSERT_TRUE(ProfileWriteString("COM", "PORT", "COM4", path));

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, not replaced by a complete new file";
    const std::map<std::string, std::string> expected = {{path, "[COM]\r\nPORT=COM4\r\n"}};
    EXPECT_EQ(Snapshot(dir.path()), expected) << "a temporary file was left behind";
}

TEST(ProfileWriteString, NewFileTakesItsModeFromTheUmask) {
    TempDir dir;
    const std::string path = dir.file("test.ini");
    const mode_t saved = ::umask(027);
    const bool written = ProfileWriteString("COM", "PORT", "COM3", path);
    ::umask(saved);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ---- Where the user keeps the file ---------------------------------------

struct LinkCase {
    const char* name;
    // Makes the link at `path`; returns the file it leads to.
    std::function<std::string(const TempDir& dir, const std::string& path)> make;
};

TEST(ProfileWriteString, WritesThroughSymbolicLinksAndKeepsThem) {
    const std::vector<LinkCase> cases = {
        {"relative link", [](const TempDir& d, const std::string& path) {
             fs::create_directory(d.file("store"));
             WriteFileBytes(d.file("store/real.ini"), "[COM]\r\nPORT=COM3\r\n");
             fs::create_symlink("store/real.ini", path);
             return d.file("store/real.ini");
         }},
        {"absolute link", [](const TempDir& d, const std::string& path) {
             WriteFileBytes(d.file("real.ini"), "[COM]\r\nPORT=COM3\r\n");
             fs::create_symlink(d.file("real.ini"), path);
             return d.file("real.ini");
         }},
        {"chain of links, each relative to its own folder", [](const TempDir& d, const std::string& path) {
             fs::create_directories(d.file("b"));
             fs::create_directories(d.file("c"));
             WriteFileBytes(d.file("c/real.ini"), "[COM]\r\nPORT=COM3\r\n");
             fs::create_symlink("../c/real.ini", d.file("b/link.ini"));
             fs::create_symlink("b/link.ini", path);
             return d.file("c/real.ini");
         }},
        {"link to a file not made yet", [](const TempDir& d, const std::string& path) {
             fs::create_directory(d.file("store"));
             fs::create_symlink("store/new.ini", path);
             return d.file("store/new.ini");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("Marlet1.ini");
        const std::string file = c.make(dir, path);
        const fs::path linkText = fs::read_symlink(path);

        ASSERT_TRUE(ProfileWriteString("COM", "PORT", "COM4", path));
        ASSERT_TRUE(ProfileWriteString("POS", "XPOS", "10", path));

        ASSERT_TRUE(fs::is_symlink(path)) << "the link was replaced by a plain file";
        EXPECT_EQ(fs::read_symlink(path), linkText);
        EXPECT_EQ(ProfileGetString("COM", "PORT", "", kRelayBuffer, file), "COM4");
        EXPECT_EQ(ProfileGetInt("POS", "XPOS", 0, path), 10);
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// The result of a write as a child's text: "written", or "errno N".
std::string WriteAsChild(const char* section, const char* key, const char* value, const std::string& path) {
    errno = 0;
    return ProfileWriteString(section, key, value, path) ? "written" : "errno " + std::to_string(errno);
}

// Owner, group and permission bits of a file.
struct Ownership {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Ownership&) const = default;
};

void PrintTo(const Ownership& o, std::ostream* os) { *os << o.uid << ":" << o.gid << " " << std::oct << o.mode; }

Ownership OwnershipOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

struct OwnerCase {
    const char* name;
    // Makes the settings path `path` in `dir` for a file of `owner`; returns
    // the file it stands for.
    std::function<std::string(const TempDir& dir, const std::string& path, const Ownership& owner)> make;
    Ownership owner;
    bool asNobody;  // written by a user without root's rights
    bool inPlace;   // rewritten in place rather than replaced
};

TEST(ProfileWriteString, KeepsTheFilesOwnerGroupModeAndHardLinks) {
    if (!RunningAsRoot()) GTEST_SKIP() << "making files of other users needs root";
    const auto own = [](const std::string& file, const Ownership& o) {
        EXPECT_EQ(::chown(file.c_str(), o.uid, o.gid), 0);
        EXPECT_EQ(::chmod(file.c_str(), o.mode), 0);
    };
    const auto plain = [own](const TempDir&, const std::string& path, const Ownership& o) {
        WriteFileBytes(path, "[COM]\r\nPORT=COM3\r\n");
        own(path, o);
        return path;
    };
    const std::vector<OwnerCase> cases = {
        {"a file of another user", plain, {kNobodyId, kNobodyId, 0640}, false, false},
        {"set-group-ID bit kept", plain, {kNobodyId, kNobodyId, 02660}, false, false},
        {"a link to a file of another user and group",
         [own](const TempDir& d, const std::string& path, const Ownership& o) {
             WriteFileBytes(d.file("real.ini"), "[COM]\r\nPORT=COM3\r\n");
             own(d.file("real.ini"), o);
             fs::create_symlink("real.ini", path);
             return d.file("real.ini");
         },
         {kNobodyId, 4, 0660}, false, false},
        {"a file with a second hard link",
         [plain](const TempDir& d, const std::string& path, const Ownership& o) {
             plain(d, path, o);
             fs::create_hard_link(path, d.file("backup.ini"));
             return path;
         },
         {kNobodyId, kNobodyId, 0644}, false, true},
        // The user may write the file but not give a new one root's ownership.
        {"a file of root that its group may write, written by a member", plain, {0, kNobodyId, 0664}, true, true},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        const std::string path = dir.file("Marlet1.ini");
        const std::string file = c.make(dir, path, c.owner);
        struct stat was {};
        ASSERT_EQ(::stat(file.c_str(), &was), 0);
        const auto write = [&] { return WriteAsChild("COM", "PORT", "COM4", path); };
        const std::optional<std::string> result = c.asNobody ? RunWithoutRoot(write) : write();
        if (!result) GTEST_SKIP() << "cannot drop rights here";
        EXPECT_EQ(*result, "written");
        EXPECT_EQ(OwnershipOf(file), c.owner);
        struct stat now {};
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino == was.st_ino, c.inPlace);
        EXPECT_EQ(now.st_nlink, was.st_nlink);
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(ReadFileBytes(e.path()), "[COM]\r\nPORT=COM4\r\n") << e.path();
    }
}

TEST(ProfileWriteString, AWritableFileInAFolderWithoutWriteRightsIsRewrittenInPlace) {
    TempDir dir;
    // The user may enter the folder and write the file, but make nothing in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("locked");
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string path = folder + "/Marlet1.ini";
    const std::string before = "; kept\r\n[COM]\r\nPORT=" + std::string(200, 'x') + "\r\n";
    ASSERT_TRUE(WriteFileBytes(path, before));
    if (RunningAsRoot()) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);

    // Shorter than before, then longer, then a new section.
    const std::optional<std::string> result = RunWithoutRoot([&] {
        std::string results;
        for (const auto& [section, key, value] : {std::tuple{"COM", "PORT", "COM4"}, std::tuple{"COM", "BAUDRATE", "9600"},
                                                  std::tuple{"POS", "XPOS", "10"}})
            results += WriteAsChild(section, key, value, path) + ";";
        return results;
    });
    if (!result) GTEST_SKIP() << "cannot drop rights here";
    EXPECT_EQ(*result, "written;written;written;");
    EXPECT_EQ(ReadFileBytes(path), "; kept\r\n[COM]\r\nPORT=COM4\r\nBAUDRATE=9600\r\n[POS]\r\nXPOS=10\r\n");
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a file was left beside it";

    // Without a file there is nothing to rewrite: the folder's refusal stands.
    const std::string missing = folder + "/Marlet2.ini";
    EXPECT_EQ(RunWithoutRoot([&] { return WriteAsChild("COM", "PORT", "COM4", missing); }),
              "errno " + std::to_string(EACCES));
    EXPECT_FALSE(fs::exists(missing));
}

// A settings path, or an entry, that cannot be written.
struct WriteFailure {
    const char* name;
    std::function<std::string(const TempDir& dir)> make;  // returns the settings path
    const char* section;
    const char* key;
    const char* value;
    int expectedErrno;
    bool rootWritesIt;  // root ignores permission bits
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class ProfileWriteFailure : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(ProfileWriteFailure, ReturnsFalseAndChangesNothing) {
    const WriteFailure& c = GetParam();
    TempDir dir;
    // Others may reach the folder, so that only the modes the case sets keep them out.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = c.make(dir);
    const auto before = Snapshot(dir.path());
    const auto write = [&] { return WriteAsChild(c.section, c.key, c.value, path); };
    const std::string expected = "errno " + std::to_string(c.expectedErrno);
    if (c.rootWritesIt && RunningAsRoot()) {
        // Root writes regardless of permission bits: try as a user without its rights.
        const std::optional<std::string> asUser = RunWithoutRoot(write);
        if (!asUser) GTEST_SKIP() << "cannot drop rights here";
        EXPECT_EQ(*asUser, expected);
    } else {
        EXPECT_EQ(write(), expected);
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
    ::chmod(dir.path().c_str(), 0700);  // so that it can be removed
}

std::string PlainFile(const TempDir& dir) {
    const std::string path = dir.file("test.ini");
    WriteFileBytes(path, "[COM]\r\nPORT=COM3\r\n");
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileWriteFailure,
    ::testing::Values(
        WriteFailure{"FolderOfThatName",
                     [](const TempDir& d) {
                         fs::create_directory(d.file("test.ini"));
                         return d.file("test.ini");
                     },
                     "COM", "PORT", "COM4", EISDIR, false},
        WriteFailure{"MissingFolder", [](const TempDir& d) { return d.file("no/such/test.ini"); }, "COM",
                     "PORT", "COM4", ENOENT, false},
        WriteFailure{"ReadOnlyFolderAndFile",
                     [](const TempDir& d) {
                         const std::string path = PlainFile(d);
                         ::chmod(path.c_str(), 0444);
                         ::chmod(d.path().c_str(), 0555);
                         return path;
                     },
                     "COM", "PORT", "COM4", EACCES, true},
        WriteFailure{"UnreadableFile",
                     [](const TempDir& d) {
                         const std::string path = PlainFile(d);
                         ::chmod(path.c_str(), 0);
                         return path;
                     },
                     "COM", "PORT", "COM4", EACCES, true},
        WriteFailure{"LinkLoop",
                     [](const TempDir& d) {
                         fs::create_symlink("b.ini", d.file("a.ini"));
                         fs::create_symlink("a.ini", d.file("b.ini"));
                         return d.file("a.ini");
                     },
                     "COM", "PORT", "COM4", ELOOP, false},
        WriteFailure{"LineBreakInValue", PlainFile, "COM", "PORT", "COM4\r\n[X]", EINVAL, false},
        WriteFailure{"EqualsSignInKey", PlainFile, "COM", "PO=RT", "COM4", EINVAL, false},
        WriteFailure{"KeyThatReadsAsASection", PlainFile, "COM", " [TCPIP]", "4000", EINVAL, false},
        WriteFailure{"BracketInSection", PlainFile, "CO]M", "PORT", "COM4", EINVAL, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
