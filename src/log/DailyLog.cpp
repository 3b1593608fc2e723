#include "log/DailyLog.h"

#include "log/FormatLine.h"
#include "log/Texts.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Free space and the file's size are looked at again after this many bytes,
// and at least once a second: a statvfs per line would cost more than the line.
constexpr std::uint64_t kCheckBytes = 1ull << 20;
constexpr unsigned kWholePercent = 100;
constexpr std::uint64_t kLogMaxLimit = UINT64_MAX / kLogMaxUnit;  // most megabytes a cap can hold
constexpr char kLineEnd[] = "\r\n";

int DayOf(const std::tm& local) { return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday; }

// "YYYYMMDD_Fenwick.log" for the local date `when`.
std::string FileNameOf(const std::tm& when) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d_Fenwick.log", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
    return name;
}

}  // namespace

void PutDailyLogStamp(char* out, const std::tm& when) {
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900, when.tm_mon + 1,
                  when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    std::memcpy(out, stamp, kStampLength);
}

std::uint64_t LogMaxBytes(const std::optional<std::string>& logMax) {
    if (!logMax) return 0;
    const std::string& text = *logMax;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') return 0;
        ++i;
    }
    std::uint64_t megabytes = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        megabytes = std::min<std::uint64_t>(megabytes * 10 + static_cast<std::uint64_t>(text[i] - '0'), kLogMaxLimit);
    return megabytes * kLogMaxUnit;
}

bool FreeSpaceIsLow(const FreeSpaceFloor& floor, std::uint64_t totalBytes, std::uint64_t availableBytes) {
    if (floor.bytes == 0 && floor.percent == 0) return false;
    std::uint64_t below = floor.bytes == 0 ? UINT64_MAX : floor.bytes;
    if (floor.percent != 0) {
        const unsigned percent = std::min(floor.percent, kWholePercent);
        const std::uint64_t share = totalBytes / kWholePercent * percent + totalBytes % kWholePercent * percent / kWholePercent;
        below = std::min(below, share);
    }
    return availableBytes < below;
}

bool IsDataLine(std::string_view line) {
    const std::string_view tag = line.substr(0, kTagLength);
    return tag == kTagReceived || tag == kTagSent;
}

void DailyLog::SetFolder(std::string logDir) {
    m_file.Close();
    m_fileDay = -1;
    m_logDir = std::move(logDir);
}

void DailyLog::SetMaxFileBytes(std::uint64_t bytes) { m_maxFileBytes = bytes; }

void DailyLog::SetFreeSpaceFloor(FreeSpaceFloor floor) {
    m_floor = floor;
    m_lastCheck = -1;
}

std::vector<std::string> DailyLog::Append(std::string_view line, std::time_t now) {
    std::vector<std::string> shown;
    const std::tm local = LocalTime(now);
    if (const int err = Ready(local, now); err != 0) {
        if (std::string failure = Failure(kTextLogOpenError, err); !failure.empty()) shown.push_back(std::move(failure));
        return shown;
    }
    std::string notice;
    if (IsDataLine(line) && DataStopped(kStampLength + line.size() + 2, &notice)) {
        if (notice.empty()) return shown;
        shown.push_back(notice);
        line = notice;  // the file tells why its data lines end
    }
    if (std::string failure = Write(line); !failure.empty()) shown.push_back(std::move(failure));
    return shown;
}

const std::tm& DailyLog::LocalTime(std::time_t now) {
    if (now != m_localFor) {
        m_local = std::tm{};
        localtime_r(&now, &m_local);
        PutDailyLogStamp(m_stamp, m_local);
        m_localFor = now;
    }
    return m_local;
}

int DailyLog::OpenFileOf(const std::tm& local) {
    const int day = DayOf(local);
    if (m_file.IsOpen() && day == m_fileDay) return 0;
    m_file.Close();
    m_fileDay = day;
    m_fileName = FileNameOf(local);
    if (const int err = m_file.Open(m_logDir + "/" + m_fileName); err != 0) return err;
    // A new file: data lines go to it again, and it is looked at right away.
    const std::int64_t size = m_file.Size();
    m_size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    m_capReached = false;
    m_lastCheck = -1;
    return 0;
}

int DailyLog::Ready(const std::tm& local, std::time_t now) {
    // Moved away, deleted or replaced (archiving, logrotate): the line goes to
    // the file the name names now. The watch on the folder makes this one read
    // per line; the look that is due anyway also sees what no watch sees.
    if (m_file.Moved(CheckDue(now) ? MoveCheck::Always : MoveCheck::IfFolderChanged)) m_file.Close();
    if (const int err = OpenFileOf(local); err != 0) return err;
    if (CheckDue(now)) Check(now);
    return 0;
}

bool DailyLog::CheckDue(std::time_t now) const { return m_lastCheck != now || m_bytesSinceCheck >= kCheckBytes; }

void DailyLog::Check(std::time_t now) {
    m_lastCheck = now;
    m_bytesSinceCheck = 0;
    // Another process of the same instance may append to the file too.
    if (const std::int64_t size = m_file.Size(); size >= 0) m_size = static_cast<std::uint64_t>(size);
    FileSystemSpace space;
    if (!m_file.Space(&space)) return;
    m_freeBytes = space.availableBytes;
    m_lowSpace = FreeSpaceIsLow(m_floor, space.totalBytes, space.availableBytes);
    if (!m_lowSpace) m_lowSpaceReported = false;
}

bool DailyLog::DataStopped(std::size_t recordBytes, std::string* notice) {
    if (m_lowSpace) {
        if (!m_lowSpaceReported) {
            m_lowSpaceReported = true;
            *notice = OwnLine(FormatLine(kFmtLogSpaceLow, static_cast<unsigned long long>(m_freeBytes / kLogMaxUnit)));
        }
        return true;
    }
    if (m_capReached) return true;
    if (m_maxFileBytes == 0 || m_size + recordBytes <= m_maxFileBytes) return false;
    m_capReached = true;
    *notice = OwnLine(FormatLine(kFmtLogCapReached, static_cast<unsigned long long>(m_maxFileBytes / kLogMaxUnit)));
    return true;
}

std::string DailyLog::Write(std::string_view line) {
    m_record.assign(m_stamp, kStampLength);
    m_record.append(line);
    m_record.append(kLineEnd, sizeof kLineEnd - 1);
    if (const int err = m_file.AppendWhole(m_record.data(), m_record.size()); err != 0)
        return Failure(kTextLogWriteError, err);
    m_failing = false;
    m_size += m_record.size();
    m_bytesSinceCheck += m_record.size();
    return {};
}

std::string DailyLog::Failure(const char* what, int err) {
    if (m_failing) return {};
    m_failing = true;
    return OwnLine(std::string(what) + "(" + SystemErrorText(err) + ")");
}

std::string DailyLog::OwnLine(const std::string& detail) const {
    return FormatLine(kFmtLogError, "", m_fileName.c_str(), detail.c_str());
}
