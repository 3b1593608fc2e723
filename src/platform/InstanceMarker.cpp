#include "platform/InstanceMarker.h"

#include <cerrno>
#include <cstring>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int AcquireInstanceMarker(const std::string& name) {
    if (name.empty() || name.size() > kMaxMarkerName || name.find('\0') != std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, then the name without a terminator.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The exact length: a padded length would make a different name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void ReleaseInstanceMarker(int fd) {
    if (fd >= 0) close(fd);
}
