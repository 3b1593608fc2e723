#include "platform/InstanceMarker.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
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

namespace {

// The kernel's table of Unix sockets: one line per socket, the inode in the
// seventh column, the bound name last ('@' first for the abstract namespace).
constexpr char kUnixSocketTable[] = "/proc/net/unix";
// Columns of a line before its name: address, references, protocol, flags,
// type, state and inode.
constexpr int kColumnsBeforeName = 7;
// How a descriptor of a socket reads through /proc/<pid>/fd: "socket:[<inode>]".
constexpr char kSocketLinkPrefix[] = "socket:[";

// The inode of the socket bound to the abstract name `name`, or 0.
unsigned long AbstractSocketInode(const std::string& name) {
    std::ifstream table(kUnixSocketTable);
    std::string line;
    std::getline(table, line);  // the heading
    const std::string wanted = "@" + name;
    while (std::getline(table, line)) {
        std::istringstream columns(line);
        std::string column;
        unsigned long inode = 0;
        for (int i = 0; i < kColumnsBeforeName && columns >> column; ++i)
            if (i == kColumnsBeforeName - 1) inode = std::strtoul(column.c_str(), nullptr, 10);
        // The name may hold blanks: it is the rest of the line after one blank.
        if (columns.get() != ' ') continue;
        std::string rest;
        std::getline(columns, rest);
        if (rest == wanted) return inode;
    }
    return 0;
}

// Whether process `pid` has a descriptor on the socket whose link text is `link`.
bool HoldsSocket(const std::string& pid, const std::string& link) {
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (!fds) return false;
    bool found = false;
    char target[64];
    while (const dirent* fd = readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        const std::string path = folder + "/" + fd->d_name;
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n > 0 && static_cast<std::size_t>(n) == link.size() && link.compare(0, link.size(), target, n) == 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

}  // namespace

pid_t InstanceMarkerHolder(const std::string& name) {
    const unsigned long inode = AbstractSocketInode(name);
    if (inode == 0) return -1;
    const std::string link = kSocketLinkPrefix + std::to_string(inode) + "]";
    DIR* processes = opendir("/proc");
    if (!processes) return -1;
    pid_t holder = -1;
    while (const dirent* entry = readdir(processes)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (HoldsSocket(pid, link)) {
            holder = static_cast<pid_t>(std::stol(pid));
            break;
        }
    }
    closedir(processes);
    return holder;
}

std::string ProcessDirectory(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cwd";
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}
