#pragma once
// The in-memory history of the trace log: the newest lines, oldest first.
// It is what "LOG保存" writes to a file, each line whole. A data line is kept
// as its head and its share of the block's bytes and is rendered when saved,
// so that 200 lines of 102400-byte blocks take no more than their bytes.
#include "log/LogLine.h"

#include <string>

// One line of the history.
struct LogEntry {
    LogLine line;
    LogEntry* pNext = nullptr;  // the next newer entry, or null for the newest

    // The whole line.
    std::string Text() const { return line.Text(); }
};

class LogHistory {
public:
    static constexpr int kMaxEntries = 200;

    LogHistory() = default;
    ~LogHistory() { Clear(); }
    LogHistory(const LogHistory&) = delete;
    LogHistory& operator=(const LogHistory&) = delete;

    // Adds the whole line as the newest entry; past kMaxEntries the oldest goes.
    void AppendHistory(const char* pszLine, int nLen);
    void AppendHistory(LogLine line);
    // Frees every entry.
    void Clear();

    enum class SaveResult { Ok, OpenFailed, WriteFailed };
    // Creates (or empties) `path` and writes every line oldest first, each up to
    // its first NUL and followed by CR LF. On failure errno tells why; what was
    // written before a write error stays in the file.
    SaveResult SaveTo(const std::string& path) const;

    const LogEntry* Head() const { return m_pLogHead; }
    const LogEntry* Tail() const { return m_pLogTail; }
    int Count() const { return m_nLogCount; }

private:
    LogEntry* m_pLogHead = nullptr;  // oldest entry
    LogEntry* m_pLogTail = nullptr;  // newest entry
    int m_nLogCount = 0;
};
