#include "relay/LogFanout.h"

#include "log/StdoutLog.h"

#include <unistd.h>
#include <utility>

LogFanout::LogFanout(std::string logDir, bool toStdout, std::function<void(const LogLine&)> show)
    : m_show(std::move(show)), m_dailyLog(std::move(logDir)) {
    if (toStdout) m_stdout = std::make_unique<StdoutLog>(STDOUT_FILENO, STDERR_FILENO);
}

LogFanout::~LogFanout() = default;

void LogFanout::Add(LogLine line) {
    if (m_nesting != 0) return;
    ++m_nesting;
    const std::time_t now = std::time(nullptr);
    Show(line, now);
    if (m_daily) {
        // The daily file's own error lines are shown like any other line.
        for (std::string& error : m_dailyLog.Append(line, now)) Show(LogLine(std::move(error)), now);
    } else {
        m_dailyLog.Close();
    }
    --m_nesting;
}

void LogFanout::Show(const LogLine& line, std::time_t now) {
    if (m_show) m_show(line);
    m_history.AppendHistory(line);
    if (m_stdout) m_stdout->Copy(line, now);
}
