#pragma once
// Files that the log appends to, and writing to a descriptor that others may
// share (standard output). A log file may lie in a folder that other local
// users can write to: it is opened without following a symbolic link, only a
// regular file is taken, and a record is appended whole or not at all. While
// it is open its folder is watched, so that a file moved away, deleted or
// replaced (archiving, logrotate) is noticed at the cost of one read that
// finds nothing.
#include <cstddef>
#include <cstdint>
#include <string>

// Room on the file system that holds a file.
struct FileSystemSpace {
    std::uint64_t availableBytes = 0;  // free for a writer without privileges
    std::uint64_t totalBytes = 0;
};

// How hard AppendFile::Moved looks.
enum class MoveCheck {
    IfFolderChanged,  // at the path only when the folder's watch saw a change
    Always,           // at the path whatever the watch says: for changes no watch
                      // sees (a folder above renamed, a mount, another machine)
};

// One file opened for appending records.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` for appending, creating it (mode 0666 less the umask) when it
    // is missing. A symbolic link is not followed (ELOOP), and anything but a
    // regular file is refused (EINVAL) without waiting for a reader, as a planted
    // FIFO would make a plain open wait. The folder is watched from before the
    // open until Close. Returns 0 or the errno value.
    int Open(const std::string& path);
    // Closes the file and ends the watch; nothing happens when none is open.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // True when the path given to Open no longer names the open file: it was
    // moved away, deleted or replaced by another entry, or its folder was.
    // With MoveCheck::IfFolderChanged the path is looked at only after the
    // watch saw a change in the folder (every time where no watch could be had).
    bool Moved(MoveCheck check);

    // Appends the `len` bytes at the end of the file, all or none: when the file
    // system takes only part of them, the file is cut back to where they began.
    // Should that cut fail too, the next record starts on a line of its own
    // (CR LF first). Returns 0 or the errno value of the failure.
    int AppendWhole(const char* data, std::size_t len);

    // Size of the file in bytes, or -1 when it cannot be read.
    std::int64_t Size() const;
    // Room on the file system that holds the file; false when it cannot be read.
    bool Space(FileSystemSpace* space) const;

private:
    // Starts watching the folder of `path` for entries that leave or arrive;
    // leaves m_watchFd at -1 when it cannot (no inotify instance left).
    void WatchFolderOf(const std::string& path);
    // True when the watch has seen a change since the last call (all its
    // events are read now), or when there is no watch to tell.
    bool FolderChanged();

    int m_fd = -1;
    int m_watchFd = -1;               // inotify descriptor watching the file's folder, or -1
    std::string m_path;               // the path the file was opened by
    std::uint64_t m_device = 0;       // the open file's device and inode, to compare with the path's
    std::uint64_t m_inode = 0;
    bool m_endsInsideRecord = false;  // a torn record could not be cut off
};

// Writes all `len` bytes to `fd`, retrying after EINTR and waiting for room
// when the descriptor is non-blocking (EAGAIN). Returns 0 or the errno value.
int WriteFully(int fd, const char* data, std::size_t len);

// Ignores SIGPIPE for the whole process, so that writing to a pipe or socket
// whose reader has gone fails with EPIPE instead of ending the process.
void IgnoreBrokenPipeSignal();
