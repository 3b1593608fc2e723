#pragma once
// Where a line of the trace log goes once it is made: the history (what
// "LOG保存" writes), the daily log file when that is on, and the copy on
// standard output of a relay without a window. A line logged while another is
// on its way (from inside one of these sinks) is dropped.
#include "log/DailyLog.h"
#include "log/LogHistory.h"
#include "log/LogLine.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>

class StdoutLog;

class LogFanout {
public:
    // Lines go to the daily files in `logDir` (when on) and, with `toStdout`,
    // to standard output. `show` is called with each line first (the window's
    // list), including the daily file's own error lines.
    LogFanout(std::string logDir, bool toStdout, std::function<void(const LogLine&)> show);
    ~LogFanout();
    LogFanout(const LogFanout&) = delete;
    LogFanout& operator=(const LogFanout&) = delete;

    // Sends one line to every sink.
    void Add(LogLine line);
    // Turns the daily log file on or off from the next line on.
    void SetDailyLog(bool on) { m_daily = on; }
    // Most bytes of data lines a daily file takes (0: no cap).
    void SetDailyCap(std::uint64_t bytes) { m_dailyLog.SetMaxFileBytes(bytes); }
    // Empties the history.
    void ClearHistory() { m_history.Clear(); }

    const LogHistory& History() const { return m_history; }
    // The daily log file itself (its limits).
    DailyLog& Daily() { return m_dailyLog; }

private:
    // The list, the history and standard output.
    void Show(const LogLine& line, std::time_t now);

    std::function<void(const LogLine&)> m_show;
    LogHistory m_history;
    DailyLog m_dailyLog;
    std::unique_ptr<StdoutLog> m_stdout;
    bool m_daily = false;
    int m_nesting = 0;  // lines on their way right now
};
