#include "log/LogHistory.h"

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
    if (nLen < 0) nLen = 0;
    auto* entry = new LogEntry;
    entry->pszText.reset(new char[static_cast<std::size_t>(nLen) + 1]);
    if (nLen > 0) std::memcpy(entry->pszText.get(), pszLine, static_cast<std::size_t>(nLen));
    entry->pszText[static_cast<std::size_t>(nLen)] = '\0';
    entry->nLen = nLen;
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
    bool ok = true;
    for (const LogEntry* e = m_pLogHead; e && ok; e = e->pNext) {
        chunk.append(e->pszText.get(), std::strlen(e->pszText.get()));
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
