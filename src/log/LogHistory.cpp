#include "log/LogHistory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes all of `data`; false with errno on failure.
bool WriteAll(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void LogHistory::AppendHistory(const char* pszLine, int nLen) {
    AppendHistory(LogLine(std::string(pszLine, static_cast<std::size_t>(std::max(nLen, 0)))));
}

void LogHistory::AppendHistory(LogLine line) {
    auto* entry = new LogEntry{std::move(line), nullptr};
    if (!m_pLogHead) m_pLogHead = entry;
    if (m_pLogTail) m_pLogTail->pNext = entry;
    m_pLogTail = entry;
    if (++m_nLogCount > kMaxEntries) {
        LogEntry* oldest = m_pLogHead;
        m_pLogHead = oldest->pNext;
        delete oldest;
        --m_nLogCount;
    }
}

void LogHistory::Clear() {
    while (m_pLogHead) {
        LogEntry* next = m_pLogHead->pNext;
        delete m_pLogHead;
        m_pLogHead = next;
    }
    m_pLogTail = nullptr;
    m_nLogCount = 0;
}

LogHistory::SaveResult LogHistory::SaveTo(const std::string& path) const {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return SaveResult::OpenFailed;
    std::string chunk;
    LineRenderer renderer;
    bool ok = true;
    for (const LogEntry* e = m_pLogHead; e && ok; e = e->pNext) {
        // Each line up to its first NUL; rendered data holds none.
        const std::string& head = e->line.Head();
        const std::size_t nul = head.find('\0');
        chunk.append(head, 0, nul);
        if (nul == std::string::npos && e->line.Data()) chunk.append(renderer.DataText(e->line.Data()));
        chunk.append("\r\n");
        if (chunk.size() >= 65536 || !e->pNext) {
            ok = WriteAll(fd, chunk.data(), chunk.size());
            chunk.clear();
        }
    }
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok ? SaveResult::Ok : SaveResult::WriteFailed;
}
