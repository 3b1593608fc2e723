#pragma once
// The daily log file: every log line, whole and stamped, appended to one file
// per local date in the instance's log folder.
#include <ctime>
#include <string>

// "<logDir>/YYYYMMDD_Fenwick.log" for the local date `when`.
std::string DailyLogPath(const std::string& logDir, const std::tm& when);

// "YYYY/MM/DD hh:mm:ss " for the local time `when`.
std::string DailyLogStamp(const std::tm& when);

// Appends the stamp, the line's nLen bytes and CR LF to the file of the local
// date at `now`; the name and the stamp come from that one reading. The file is
// opened and closed for every line. Returns false when the line could not be
// written; nothing is reported.
bool WriteDailyLogLine(const std::string& logDir, const char* pszLine, int nLen, std::time_t now);
