#pragma once
// The daily log file: every log line, whole and stamped, appended to the file
// that the local date's name in the instance's log folder names at that
// moment (a file moved away or deleted is followed by a new one with the next
// line). It cannot fill the disk (data lines stop while the file system is
// short of room, and at an optional size per file), cannot be turned onto
// another file by a planted link, and never fails silently: what goes wrong
// becomes one error line for the caller to show.
#include "log/LogLine.h"
#include "platform/AppendFile.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Bytes in "YYYY/MM/DD hh:mm:ss ".
inline constexpr std::size_t kStampLength = 20;

// Writes "YYYY/MM/DD hh:mm:ss " for `when` into `out` (kStampLength bytes, no NUL).
void PutDailyLogStamp(char* out, const std::tm& when);

// The free space (to a writer without privileges) below which data lines are
// not written: the smaller of `percent` of the file system's size (at most
// 100) and `bytes`, so that a small file system keeps taking data lines and a
// large one is not stopped while it has plenty of room. A part of 0 does not
// count: {0, 0} never stops them, {UINT64_MAX, 0} always does.
struct FreeSpaceFloor {
    std::uint64_t bytes = 1ull << 30;
    unsigned percent = 5;
};

// True when `availableBytes` free of a file system of `totalBytes` is below `floor`.
bool FreeSpaceIsLow(const FreeSpaceFloor& floor, std::uint64_t totalBytes, std::uint64_t availableBytes);

// Bytes in one megabyte of LOGMAX.
inline constexpr std::uint64_t kLogMaxUnit = 1ull << 20;

// The cap in bytes that the LOGMAX setting asks for: its leading decimal
// number (read as atoi does) in megabytes; absent, empty, 0, negative or not a
// number give 0, no cap.
std::uint64_t LogMaxBytes(const std::optional<std::string>& logMax);

// True for the lines that carry data: "->受" and "送->".
bool IsDataLine(std::string_view line);

class DailyLog {
public:
    explicit DailyLog(std::string logDir = {}) : m_logDir(std::move(logDir)) {}

    // The folder the files go to; the open file, if any, is closed.
    void SetFolder(std::string logDir);
    // Most bytes a file takes data lines up to (0: no cap); from the next line on.
    void SetMaxFileBytes(std::uint64_t bytes);
    // The free-space floor; looked at again with the next line.
    void SetFreeSpaceFloor(FreeSpaceFloor floor);

    // Appends the stamp, the line's bytes and CR LF to the file of the local
    // date at `now` (the name and the stamp come from that one reading), whole
    // or not at all. The file stays open between lines; a new local date
    // opens a new file, and so does a file that was moved away, deleted or
    // replaced since the last line. Returns the error lines to show in the
    // list and on standard output, usually none:
    //  - the file cannot be opened or written: one line, then none until a line
    //    is written again (these lines are not written to the file);
    //  - a data line finds the file at its cap or the file system short of room:
    //    one line (also written to the file), and data lines stop until the next
    //    date's file or until room returns; other lines go on.
    std::vector<std::string> Append(std::string_view line, std::time_t now);
    // Append for a line whose data is rendered here (the lines of one block once).
    std::vector<std::string> Append(const LogLine& line, std::time_t now) { return Append(m_renderer.Whole(line), now); }

    // Closes the file (the next line opens it again).
    void Close() { m_file.Close(); }

private:
    // The local time of `now` and its stamp, worked out once a second.
    const std::tm& LocalTime(std::time_t now);
    // Opens the file of `local`'s date unless it is open; 0 or the errno value.
    int OpenFileOf(const std::tm& local);
    // OpenFileOf after closing a file that its name no longer names, then,
    // once a second or per kCheckBytes written, Check.
    int Ready(const std::tm& local, std::time_t now);
    // True when the free space and the file's size are due for a look.
    bool CheckDue(std::time_t now) const;
    // Looks at the free space and at the file's size.
    void Check(std::time_t now);
    // True while data lines stop; *notice gets the error line when they stop now.
    bool DataStopped(std::size_t recordBytes, std::string* notice);
    // Appends one stamped line; "" or the error line of a failure to report.
    std::string Write(std::string_view line);
    // The error line of a failed open or write, or "" when one was reported
    // and no line has been written since.
    std::string Failure(const char* what, int err);
    // A line of the log's own: "*ER* L=" with the file's name and `detail`.
    std::string OwnLine(const std::string& detail) const;

    std::string m_logDir;
    std::uint64_t m_maxFileBytes = 0;
    FreeSpaceFloor m_floor;

    AppendFile m_file;
    int m_fileDay = -1;                  // year*10000 + month*100 + day of the open file
    std::string m_fileName;              // "YYYYMMDD_Fenwick.log" of the last file tried
    std::uint64_t m_size = 0;            // bytes in the open file, as this log knows them
    std::time_t m_lastCheck = -1;        // when free space and the file were last looked at
    std::uint64_t m_bytesSinceCheck = 0; // written since then
    std::uint64_t m_freeBytes = 0;       // free space found then
    bool m_lowSpace = false;             // data lines stopped: the file system is short of room
    bool m_lowSpaceReported = false;     // ... and the error line for it was given
    bool m_capReached = false;           // data lines stopped: the open file is at its cap
    bool m_failing = false;              // the last open or write failed and was reported

    std::time_t m_localFor = -1;         // the time m_local and m_stamp were made from
    std::tm m_local{};
    char m_stamp[kStampLength + 1] = {};
    std::string m_record;                // the record being written, kept for its capacity
    LineRenderer m_renderer;             // the text of the data lines' bytes
};
