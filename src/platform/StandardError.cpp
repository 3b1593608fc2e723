#include "platform/StandardError.h"

#include "platform/AppendFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The line that says how many lines the reader missed.
std::string LostNote(unsigned long long lost) {
    return "quillon: " + std::to_string(lost) + (lost == 1 ? " line" : " lines") +
           " left out here: standard error was not being read";
}

}  // namespace

LineOutput::LineOutput(int fd) {
    // A reader that went away fails the write with EPIPE instead of ending the process.
    IgnoreBrokenPipeSignal();
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        m_fd = fd;
        m_socket = true;
        return;
    }
    // A file never waits for a reader.
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        m_fd = fd;
        return;
    }
    // A description of this output's own: O_NONBLOCK on the shared one would
    // reach the shell, and standard output where it is the same pipe.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        m_fd = own;
        m_ownFd = true;
        return;
    }
    m_fd = fd;
    m_mayBlock = true;
}

LineOutput::~LineOutput() {
    std::lock_guard lock(m_mutex);
    // The end of a line cut short, when it goes at once.
    m_stalled = true;
    if (!m_rest.empty()) Put(m_rest, Clock::now());
    if (m_ownFd) close(m_fd);
}

bool LineOutput::WriteLine(std::string_view line) {
    std::lock_guard lock(m_mutex);
    if (m_fd < 0) return false;
    const auto deadline = Clock::now() + kLineWait;
    if (!m_rest.empty()) {
        m_rest.erase(0, Put(m_rest, deadline));
        if (!m_rest.empty()) {
            ++m_lost;
            m_stalled = true;
            return false;
        }
    }
    std::string text;
    if (m_lost != 0) text = LostNote(m_lost) + "\n";
    text.append(line);
    text += '\n';
    const std::size_t written = Put(text, deadline);
    if (written == text.size()) {
        m_lost = 0;
        m_stalled = false;
        return true;
    }
    m_stalled = true;
    if (written == 0) {
        ++m_lost;
        return false;
    }
    // Part of it is out: the rest, the note of lost lines included, comes first next time.
    m_rest = text.substr(written);
    m_lost = 0;
    return false;
}

std::size_t LineOutput::Put(std::string_view text, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A descriptor that blocks takes a piece of PIPE_BUF bytes at most
        // without waiting once it has room.
        if (m_mayBlock && !AwaitRoom(deadline)) break;
        const std::size_t piece = m_mayBlock ? std::min<std::size_t>(text.size() - done, PIPE_BUF) : text.size() - done;
        const char* data = text.data() + done;
        const ssize_t n = m_socket ? send(m_fd, data, piece, MSG_DONTWAIT | MSG_NOSIGNAL) : write(m_fd, data, piece);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !m_mayBlock && AwaitRoom(deadline)) continue;
        // No room in time, or the reader is gone (EPIPE, EIO).
        break;
    }
    return done;
}

bool LineOutput::AwaitRoom(Clock::time_point deadline) const {
    const auto until = m_stalled ? Clock::now() : std::min(deadline, Clock::now() + kStallWait);
    pollfd p{m_fd, POLLOUT, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        const int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        // Any event will do: an error shows in the write that follows.
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool SayOnStandardError(std::string_view line) {
    // Never destroyed: a line may come from any thread until the process ends.
    static LineOutput* const output = new LineOutput(STDERR_FILENO);
    return output->WriteLine(line);
}
