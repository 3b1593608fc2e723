#include "log/DailyLog.h"

#include "log/FormatLine.h"
#include "log/Texts.h"
#include "platform/Codepage.h"
#include "support/PrivateMount.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::time_t kNoon = 1704369600;         // 2024-01-04 12:00:00 UTC
constexpr std::time_t kBeforeMidnight = 1704412799;  // 2024-01-04 23:59:59 UTC
constexpr char kFileName[] = "20240104_Fenwick.log";
constexpr FreeSpaceFloor kNoFloor{0, 0};

// A "送-> T=" line carrying `payload`, told apart by `n`.
std::string DataLine(int n, const std::string& payload = "OK<CR><LF>") {
    return FormatLine(kFmtNetSent, "127.0.0.1", std::to_string(40000 + n).c_str(), payload.c_str());
}

std::string ConnectLine(int n) { return FormatLine(kFmtNetConnect, "127.0.0.1", std::to_string(40000 + n).c_str()); }

// The log's own error line for the daily file, as UTF-8: "*ER* L=" and `detail`.
std::string OwnLine(const std::string& detail, const std::string& file = kFileName) {
    return "*ER* L=               (" + file + ")" + detail;
}

std::vector<std::string> Utf8(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(Cp932ToUtf8(l));
    return out;
}

// The lines of a daily file without their stamps; sets *problem when a record
// is not "YYYY/MM/DD hh:mm:ss <line>" CR LF.
std::vector<std::string> Records(const std::string& file, std::string* problem) {
    std::vector<std::string> lines;
    if (!file.empty() && !file.ends_with("\r\n")) *problem = "the file does not end with CR LF";
    for (std::size_t pos = 0; pos < file.size();) {
        std::size_t end = file.find("\r\n", pos);
        if (end == std::string::npos) end = file.size();
        const std::string record = file.substr(pos, end - pos);
        if (record.size() < kStampLength || record[4] != '/' || record[19] != ' ')
            *problem = "a record without its stamp: " + record.substr(0, 40);
        lines.push_back(record.substr(std::min(record.size(), kStampLength)));
        pos = end + 2;
    }
    return lines;
}

class DailyLogTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name = kFileName) const { return m_dir.file(name); }
    // Appends and returns the error lines as UTF-8.
    std::vector<std::string> Append(DailyLog& log, const std::string& line, std::time_t now = kNoon) {
        return Utf8(log.Append(line, now));
    }
    ScopedTimeZone m_tz{"UTC"};
    TempDir m_dir;
};

TEST_F(DailyLogTest, LinesAreStampedAppendedAndSplitAtMidnight) {
    DailyLog log(m_dir.path());
    log.SetFreeSpaceFloor(kNoFloor);
    const std::string line = std::string("\x90\xda\x91\xb1 T=") + std::string(300, 'z');
    EXPECT_TRUE(log.Append(line, kBeforeMidnight).empty());
    EXPECT_TRUE(log.Append("two", kBeforeMidnight).empty());
    EXPECT_TRUE(log.Append("three", kBeforeMidnight + 1).empty());
    EXPECT_EQ(ReadFileBytes(Path()), "2024/01/04 23:59:59 " + line + "\r\n2024/01/04 23:59:59 two\r\n");
    EXPECT_EQ(ReadFileBytes(Path("20240105_Fenwick.log")), "2024/01/05 00:00:00 three\r\n");
}

TEST(DailyLogSettings, LogMaxIsMegabytesReadAsAtoiDoes) {
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 0}, {"", 0},        {"0", 0},           {"1", 1u << 20},   {" 5", 5u << 20},
        {"+2", 2u << 20},  {"12MB", 12u << 20}, {"abc", 0},     {"-3", 0},         {"1.5", 1u << 20},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(LogMaxBytes(text), bytes) << text.value_or("<absent>");
    EXPECT_GT(LogMaxBytes("999999999999999999999999"), 0u);  // clamped, not wrapped
}

TEST_F(DailyLogTest, CapStopsDataLinesForTheRestOfTheFile) {
    DailyLog log(m_dir.path());
    log.SetFreeSpaceFloor(kNoFloor);
    log.SetMaxFileBytes(LogMaxBytes("1"));
    std::vector<std::string> shown;
    for (int i = 0; i < 30; ++i) {
        for (auto& l : Append(log, DataLine(i, std::string(100000, 'd')), kNoon + i)) shown.push_back(l);
        for (auto& l : Append(log, ConnectLine(i), kNoon + i)) shown.push_back(l);
    }
    const std::string capLine = OwnLine("上限(LOGMAX=1MB)に達したため、データ行の記録を止めます。");
    EXPECT_EQ(shown, std::vector<std::string>{capLine});

    std::string problem;
    const std::string file = ReadFileBytes(Path());
    const auto records = Records(file, &problem);
    EXPECT_EQ(problem, "");
    std::size_t dataBytes = 0, data = 0, connects = 0, capLines = 0;
    bool afterCap = false;
    for (const auto& r : records) {
        if (IsDataLine(r)) {
            EXPECT_FALSE(afterCap) << "a data line after the cap";
            dataBytes += kStampLength + r.size() + 2;
            ++data;
        }
        connects += r.starts_with(kTagConnect);
        if (Cp932ToUtf8(r) == capLine) {
            afterCap = true;
            ++capLines;
        }
    }
    EXPECT_EQ(capLines, 1u);  // the file says why its data lines end
    EXPECT_LE(dataBytes, std::size_t{1} << 20);
    EXPECT_EQ(data, 10u);  // 10 lines of 100 KB fit, the 11th would not
    EXPECT_EQ(connects, 30u);

    // The next day's file takes data lines again.
    EXPECT_TRUE(Append(log, DataLine(99), kNoon + 86400).empty());
    EXPECT_EQ(Records(ReadFileBytes(Path("20240105_Fenwick.log")), &problem), std::vector<std::string>{DataLine(99)});
}

// The floor is the smaller of 5 % of the file system and 1 GiB: a small file
// system keeps taking data lines, a large one is not stopped while it has
// plenty of room.
TEST(DailyLogSettings, FreeSpaceFloorIsTheSmallerOfAShareAndAGibibyte) {
    constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TB = 1000ull * 1000 * 1000 * 1000;
    const FreeSpaceFloor standard;
    const struct Case {
        const char* name;
        FreeSpaceFloor floor;
        std::uint64_t total, available;
        bool low;
    } cases[] = {
        {"50 MiB, nearly empty", standard, 50 * MiB, 49 * MiB, false},
        {"50 MiB, 3 MiB free (floor 2.5 MiB)", standard, 50 * MiB, 3 * MiB, false},
        {"50 MiB, 2.5 MiB free: at the floor", standard, 50 * MiB, 50 * MiB / 20, false},
        {"50 MiB, 2 MiB free", standard, 50 * MiB, 2 * MiB, true},
        {"10 GiB, 600 MiB free (floor 512 MiB)", standard, 10 * GiB, 600 * MiB, false},
        {"10 GiB, 500 MiB free", standard, 10 * GiB, 500 * MiB, true},
        {"10 TB, 90 GB free (floor 1 GiB)", standard, 10 * TB, 90 * TB / 1000, false},
        {"10 TB, 1.5 GiB free", standard, 10 * TB, GiB + GiB / 2, false},
        {"10 TB, 900 MiB free", standard, 10 * TB, 900 * MiB, true},
        {"a file system of no size", standard, 0, 0, false},
        {"nothing free", standard, 50 * MiB, 0, true},
        {"no floor", {0, 0}, 50 * MiB, 0, false},
        {"bytes only", {UINT64_MAX, 0}, 10 * TB, 10 * TB, true},
        {"share only", {0, 10}, 10 * TB, 999 * TB / 1000, true},
        {"share above 100 %", {0, 150}, 10 * TB, 10 * TB, false},
        {"the largest file system", standard, UINT64_MAX, 2 * GiB, false},
    };
    for (const Case& c : cases) EXPECT_EQ(FreeSpaceIsLow(c.floor, c.total, c.available), c.low) << c.name;
}

TEST_F(DailyLogTest, LowFreeSpaceStopsDataLinesUntilRoomReturns) {
    struct Case {
        const char* name;
        FreeSpaceFloor floor;
    } cases[] = {
        {"fewer bytes free than the floor", {ULLONG_MAX, 0}},
        {"a smaller share free than the floor", {0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DailyLog log(dir.path());
        log.SetFreeSpaceFloor(c.floor);
        const std::vector<std::string> shown = Append(log, DataLine(1));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(shown[0].starts_with(OwnLine("空き容量不足(残り"))) << shown[0];
        EXPECT_TRUE(shown[0].ends_with("MB)のため、データ行の記録を止めます。")) << shown[0];
        EXPECT_TRUE(Append(log, DataLine(2), kNoon + 1).empty());   // stopped, said once
        EXPECT_TRUE(Append(log, ConnectLine(3), kNoon + 2).empty());  // other lines go on
        log.SetFreeSpaceFloor(kNoFloor);
        EXPECT_TRUE(Append(log, DataLine(4), kNoon + 3).empty());  // room again: written, nothing said
        log.SetFreeSpaceFloor(c.floor);
        EXPECT_EQ(Append(log, DataLine(5), kNoon + 4).size(), 1u);  // short again: said again

        std::string problem;
        const auto records = Records(ReadFileBytes(dir.file(kFileName)), &problem);
        EXPECT_EQ(problem, "");
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(Cp932ToUtf8(records[0]), shown[0]);
        EXPECT_EQ(records[1], ConnectLine(3));
        EXPECT_EQ(records[2], DataLine(4));
    }
}

// Another local user may plant an entry under the day's name in a folder open
// to all (umask 000): it is reported once, and nothing is written through it.
TEST_F(DailyLogTest, PlantedEntriesAreRefusedNotFollowed) {
    struct Case {
        const char* name;
        void (*plant)(const TempDir& dir, const std::string& path);
        const char* reason;
    } cases[] = {
        {"link to a file of root's",
         [](const TempDir& dir, const std::string& path) { ASSERT_EQ(symlink(dir.file("secret").c_str(), path.c_str()), 0); },
         "Too many levels of symbolic links"},
        {"link to nowhere",
         [](const TempDir& dir, const std::string& path) { ASSERT_EQ(symlink(dir.file("made").c_str(), path.c_str()), 0); },
         "Too many levels of symbolic links"},
        {"FIFO", [](const TempDir&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
         "No such device or address"},
        {"folder", [](const TempDir&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0777), 0); },
         "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFileBytes(dir.file("secret"), "root only\n");
        chmod(dir.file("secret").c_str(), 0600);
        ASSERT_EQ(mkdir(dir.file("Log1").c_str(), 0777), 0);
        c.plant(dir, dir.file("Log1/") + kFileName);
        DailyLog log(dir.file("Log1"));
        log.SetFreeSpaceFloor(kNoFloor);
        const std::string forged = DataLine(1, "remote bytes");
        EXPECT_EQ(Append(log, forged), std::vector<std::string>{OwnLine(std::string("ファイルオープンエラー(") + c.reason + ")")});
        EXPECT_TRUE(Append(log, ConnectLine(2), kNoon + 1).empty());  // said once
        EXPECT_EQ(ReadFileBytes(dir.file("secret")), "root only\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
    }
}

TEST_F(DailyLogTest, MissingFolderIsReportedOnceUntilALineIsWrittenAgain) {
    const std::string folder = m_dir.file("Log1");
    DailyLog log(folder);
    log.SetFreeSpaceFloor(kNoFloor);
    const std::vector<std::string> missing{OwnLine("ファイルオープンエラー(No such file or directory)")};
    EXPECT_EQ(Append(log, ConnectLine(1)), missing);
    EXPECT_TRUE(Append(log, DataLine(2)).empty());
    EXPECT_TRUE(Append(log, ConnectLine(3), kNoon + 1).empty());

    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    EXPECT_TRUE(Append(log, ConnectLine(4), kNoon + 2).empty());
    EXPECT_EQ(ReadFileBytes(folder + "/" + kFileName), "2024/01/04 12:00:02 " + ConnectLine(4) + "\r\n");

    // The folder goes while the file is open: seen at the next look, said again.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(Append(log, ConnectLine(5), kNoon + 3), missing);
}

// Archiving or logrotate moves the day's file away while it is open: the
// very next line (within the same second) goes to the file the name names.
TEST_F(DailyLogTest, AFileMovedAwayDeletedOrReplacedIsFollowedByTheNextLine) {
    const std::string first = "2024/01/04 12:00:00 " + ConnectLine(1) + "\r\n";
    const std::string second = "2024/01/04 12:00:00 " + DataLine(2) + "\r\n";
    struct Case {
        const char* name;
        void (*change)(const TempDir& dir);
        std::string before;          // what the name holds before the second line
        std::string aside;           // what stays of the file moved aside ("" when none is kept)
        std::vector<std::string> shown;
    } cases[] = {
        {"moved away", [](const TempDir& dir) { ASSERT_EQ(rename(dir.file(kFileName).c_str(), dir.file("old.log").c_str()), 0); },
         "", first, {}},
        {"moved to another folder",
         [](const TempDir& dir) {
             ASSERT_EQ(mkdir(dir.file("archive").c_str(), 0777), 0);
             ASSERT_EQ(rename(dir.file(kFileName).c_str(), dir.file("archive/old.log").c_str()), 0);
         },
         "", first, {}},
        {"deleted", [](const TempDir& dir) { ASSERT_EQ(unlink(dir.file(kFileName).c_str()), 0); }, "", "", {}},
        {"replaced by another file",
         [](const TempDir& dir) {
             ASSERT_TRUE(WriteFileBytes(dir.file("new.log"), "restored\r\n"));
             ASSERT_EQ(rename(dir.file("new.log").c_str(), dir.file(kFileName).c_str()), 0);
         },
         "restored\r\n", "", {}},
        {"replaced by a link",
         [](const TempDir& dir) {
             ASSERT_EQ(rename(dir.file(kFileName).c_str(), dir.file("old.log").c_str()), 0);
             ASSERT_EQ(symlink(dir.file("old.log").c_str(), dir.file(kFileName).c_str()), 0);
         },
         "", first, {OwnLine("ファイルオープンエラー(Too many levels of symbolic links)")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DailyLog log(dir.path());
        log.SetFreeSpaceFloor(kNoFloor);
        ASSERT_TRUE(Append(log, ConnectLine(1)).empty());
        c.change(dir);
        EXPECT_EQ(Append(log, DataLine(2)), c.shown);
        const bool link = !c.shown.empty();
        if (!link) EXPECT_EQ(ReadFileBytes(dir.file(kFileName)), c.before + second);
        if (!c.aside.empty()) {
            const std::string aside = std::filesystem::exists(dir.file("old.log")) ? "old.log" : "archive/old.log";
            EXPECT_EQ(ReadFileBytes(dir.file(aside)), c.aside);
        }
    }
}

// ---- On a small file system of its own ----

// Writes 10 KB data lines until the file system is full, then frees room.
std::string FillUpAndFreeRoom(const std::string& folder) {
    // Room to give back later.
    if (!WriteFileBytes(folder + "/filler", std::string(64 * 1024, 'f'))) return "cannot write the filler";
    DailyLog log(folder);
    log.SetFreeSpaceFloor(kNoFloor);
    std::vector<std::string> tried, shown;
    for (int i = 0; i < 100 && shown.empty(); ++i) {
        tried.push_back(DataLine(i, std::string(10000, static_cast<char>('a' + i % 26))));
        shown = Utf8(log.Append(tried.back(), kNoon));
    }
    const std::vector<std::string> full{OwnLine("ファイル書き込みエラー(No space left on device)")};
    if (shown != full) return "not the one error line of a full disk: " + (shown.empty() ? "none" : shown[0]);
    for (int i = 100; i < 105; ++i)
        if (!log.Append(DataLine(i, std::string(10000, 'x')), kNoon).empty()) return "the failure was reported again";

    // Every record whole and one of the lines tried, in order; none torn.
    std::string problem;
    const auto records = Records(ReadFileBytes(folder + "/" + kFileName), &problem);
    if (!problem.empty()) return problem;
    if (records.empty() || records.size() >= tried.size()) return "records: " + std::to_string(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i] != tried[i]) return "record " + std::to_string(i) + " is not the line written";

    // Room again: the next line is written and nothing is said.
    unlink((folder + "/filler").c_str());
    const std::string after = DataLine(200, std::string(10000, 'r'));
    if (!log.Append(after, kNoon + 1).empty()) return "an error line after room came back";
    const auto now = Records(ReadFileBytes(folder + "/" + kFileName), &problem);
    if (!problem.empty() || now.size() != records.size() + 1 || now.back() != after) return "the line after room came back is missing";
    return {};
}

TEST(DailyLogOnTmpfs, FullFileSystemIsReportedOnceAndTearsNoLine) {
    ScopedTimeZone tz("UTC");
    const MountedRun run = RunWithTmpfs("size=256k", FillUpAndFreeRoom);
    if (!run.ran) GTEST_SKIP() << run.problem;
    EXPECT_EQ(run.problem, "");
}

TEST(DailyLogOnTmpfs, ReadOnlyFolderIsReportedOnce) {
    ScopedTimeZone tz("UTC");
    const MountedRun run = RunWithTmpfs("ro,size=64k", [](const std::string& folder) -> std::string {
        DailyLog log(folder);
        log.SetFreeSpaceFloor(kNoFloor);
        const std::vector<std::string> expected{OwnLine("ファイルオープンエラー(Read-only file system)")};
        if (Utf8(log.Append(ConnectLine(1), kNoon)) != expected) return "not the one open error";
        if (!log.Append(ConnectLine(2), kNoon + 1).empty()) return "reported again";
        return {};
    });
    if (!run.ran) GTEST_SKIP() << run.problem;
    EXPECT_EQ(run.problem, "");
}

// Fills the file system of `folder` with one file until `leave` bytes are
// free to a writer without privileges; "" or what went wrong.
std::string FillUntilFree(const std::string& folder, std::uint64_t leave) {
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0) return "statvfs failed";
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (available <= leave) return "less room than asked for to begin with";
    if (!WriteFileBytes(folder + "/filler", std::string(available - leave, 'f'))) return "cannot write the filler";
    return {};
}

// A 50 MiB file system has a floor of 2.5 MiB (5 %), not 1 GiB: it takes data
// lines while it has room, and stops them with one line once it has not.
TEST(DailyLogOnTmpfs, SmallFileSystemTakesDataLinesUntilItsFloor) {
    ScopedTimeZone tz("UTC");
    const MountedRun run = RunWithTmpfs("size=50m", [](const std::string& folder) -> std::string {
        DailyLog log(folder);
        for (int i = 1; i <= 3; ++i)
            if (!log.Append(DataLine(i), kNoon).empty()) return "a data line refused with room";
        if (std::string problem = FillUntilFree(folder, 3ull << 19); !problem.empty()) return problem;  // 1.5 MiB
        const auto shown = Utf8(log.Append(DataLine(4), kNoon + 1));
        const std::vector<std::string> lowLine{OwnLine("空き容量不足(残り1MB)のため、データ行の記録を止めます。")};
        if (shown != lowLine) return "not the one free-space line: " + (shown.empty() ? std::string("none") : shown[0]);
        if (!log.Append(DataLine(5), kNoon + 2).empty() || !log.Append(ConnectLine(6), kNoon + 2).empty())
            return "said again";
        unlink((folder + "/filler").c_str());
        if (!log.Append(DataLine(7), kNoon + 3).empty()) return "an error line after room came back";

        std::string problem;
        const auto records = Utf8(Records(ReadFileBytes(folder + "/" + kFileName), &problem));
        const std::vector<std::string> expected = {Cp932ToUtf8(DataLine(1)), Cp932ToUtf8(DataLine(2)), Cp932ToUtf8(DataLine(3)),
                                                   lowLine[0], Cp932ToUtf8(ConnectLine(6)), Cp932ToUtf8(DataLine(7))};
        if (records != expected) return "the file holds other lines than expected: " + std::to_string(records.size());
        return problem;
    });
    if (!run.ran) GTEST_SKIP() << run.problem;
    EXPECT_EQ(run.problem, "");
}

}  // namespace
