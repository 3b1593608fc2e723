#include "platform/AppendFile.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any program creates files
constexpr char kFileLineEnd[] = "\r\n";
// What the folder's watch reports: an entry leaving (deleted, renamed away),
// an entry renamed onto a name, the folder itself deleted or renamed. (The
// queue's overflow, an unmount and the end of the watch come unasked.)
constexpr std::uint32_t kFolderChanges =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Bytes read from the watch at a time: room for many events at once.
constexpr std::size_t kWatchReadBytes = 4096;

// Writes what the descriptor takes of `len` bytes, retrying after EINTR;
// *written tells how much went. Returns 0 or the errno value.
int WriteSome(int fd, const char* data, std::size_t len, std::size_t* written) {
    *written = 0;
    while (*written < len) {
        const ssize_t n = write(fd, data + *written, len - *written);
        if (n > 0) {
            *written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A regular file that takes nothing without an error is out of room.
        return n < 0 ? errno : ENOSPC;
    }
    return 0;
}

}  // namespace

int AppendFile::Open(const std::string& path) {
    Close();
    // Watched first: a change right after the open is seen too.
    WatchFolderOf(path);
    // O_NONBLOCK: opening a FIFO for writing would wait for a reader.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        kNewFileMode);
    if (fd < 0) {
        const int err = errno;
        Close();
        return err;
    }
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    if (err != 0) {
        close(fd);
        Close();
        return err;
    }
    // Writes to a regular file wait for the disk as they always do.
    fcntl(fd, F_SETFL, O_APPEND);
    m_fd = fd;
    m_path = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_endsInsideRecord = false;
    return 0;
}

void AppendFile::Close() {
    if (m_watchFd >= 0) close(m_watchFd);
    m_watchFd = -1;
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
}

void AppendFile::WatchFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    m_watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watchFd < 0) return;
    if (inotify_add_watch(m_watchFd, folder.c_str(), kFolderChanges) >= 0) return;
    close(m_watchFd);
    m_watchFd = -1;
}

bool AppendFile::FolderChanged() {
    if (m_watchFd < 0) return true;
    alignas(inotify_event) char events[kWatchReadBytes];
    bool changed = false;
    for (;;) {
        const ssize_t n = read(m_watchFd, events, sizeof events);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing more to read; a watch that fails to read cannot tell.
        return changed || !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

bool AppendFile::Moved(MoveCheck check) {
    if (m_fd < 0) return false;
    if (!FolderChanged() && check == MoveCheck::IfFolderChanged) return false;
    struct stat st {};
    // lstat: a link planted under the name is another entry, not this file.
    return lstat(m_path.c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode;
}

int AppendFile::AppendWhole(const char* data, std::size_t len) {
    if (m_fd < 0) return EBADF;
    std::size_t written = 0;
    if (m_endsInsideRecord) {
        // The torn record before this one gets its line end, so the two stay apart.
        if (const int err = WriteSome(m_fd, kFileLineEnd, sizeof kFileLineEnd - 1, &written); err != 0) return err;
        m_endsInsideRecord = false;
    }
    const int err = WriteSome(m_fd, data, len, &written);
    if (err == 0 || written == 0) return err;
    // O_APPEND left the offset at the end of what this write added. (Another
    // process appending to the same file in between would lose its bytes; the
    // file system is full at this point.)
    const off_t end = lseek(m_fd, 0, SEEK_CUR);
    if (end < 0 || ftruncate(m_fd, end - static_cast<off_t>(written)) != 0) m_endsInsideRecord = true;
    return err;
}

std::int64_t AppendFile::Size() const {
    struct stat st {};
    if (m_fd < 0 || fstat(m_fd, &st) != 0) return -1;
    return st.st_size;
}

bool AppendFile::Space(FileSystemSpace* space) const {
    struct statvfs vfs {};
    if (m_fd < 0 || fstatvfs(m_fd, &vfs) != 0) return false;
    space->availableBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    space->totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return true;
}

int WriteFully(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone left the shared descriptor non-blocking: wait for room.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

void IgnoreBrokenPipeSignal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}
