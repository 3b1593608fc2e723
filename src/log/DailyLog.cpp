#include "log/DailyLog.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

std::string DailyLogPath(const std::string& logDir, const std::tm& when) {
    char name[64];
    std::snprintf(name, sizeof name, "/%04d%02d%02d_Fenwick.log", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday);
    return logDir + name;
}

std::string DailyLogStamp(const std::tm& when) {
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return stamp;
}

bool WriteDailyLogLine(const std::string& logDir, const char* pszLine, int nLen, std::time_t now) {
    std::tm local{};
    if (!localtime_r(&now, &local)) return false;
    int fd = open(DailyLogPath(logDir, local).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // One write for the whole line, so that a line is never torn in the file.
    std::string record = DailyLogStamp(local);
    record.append(pszLine, nLen > 0 ? static_cast<std::size_t>(nLen) : 0);
    record.append("\r\n");
    const char* p = record.data();
    std::size_t left = record.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) ok = false;
    return ok;
}
