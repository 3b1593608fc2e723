#include "support/PtyPair.h"

// TCGETS2 reports any rate; its kernel header clashes with <termios.h>.
#include <asm/termbits.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Pause while the slave side is closed: the master then polls as hung up at once.
constexpr std::chrono::milliseconds kHangupPause{5};
constexpr std::size_t kReadChunk = 64 * 1024;

int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` polls with `events` or the deadline passes; the revents.
short WaitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, MillisLeft(deadline));
    return r > 0 ? p.revents : 0;
}

}  // namespace

PtyPair::PtyPair(Link link) {
    if (link == Link::Symlink) {
        m_dir = std::make_unique<TempDir>();
        m_link = m_dir->file("port");
    }
    OpenPair();
}

PtyPair::~PtyPair() {
    ClosePair();
}

void PtyPair::OpenPair() {
    m_master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[64] = {};
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname_r(m_master, name, sizeof name) != 0) {
        ClosePair();
        throw std::runtime_error("cannot open a pseudo-terminal pair");
    }
    m_slave = name;
    if (!m_link.empty() && symlink(m_slave.c_str(), m_link.c_str()) != 0) {
        ClosePair();
        throw std::runtime_error("cannot link " + m_link + " to " + m_slave);
    }
}

void PtyPair::ClosePair() {
    if (!m_link.empty()) unlink(m_link.c_str());
    if (m_master >= 0) close(m_master);
    m_master = -1;
}

void PtyPair::Unplug() {
    ClosePair();
}

void PtyPair::Replug() {
    ClosePair();
    OpenPair();
}

bool PtyPair::Write(std::string_view bytes, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!bytes.empty()) {
        ssize_t n = write(m_master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        WaitFor(m_master, POLLOUT, deadline);
    }
    return true;
}

std::string PtyPair::Read(std::size_t n, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::string got;
    char buf[kReadChunk];
    while (got.size() < n && Clock::now() < deadline) {
        short revents = WaitFor(m_master, POLLIN, deadline);
        ssize_t r = (revents & POLLIN) ? read(m_master, buf, std::min(sizeof buf, n - got.size())) : -1;
        if (r > 0) got.append(buf, static_cast<std::size_t>(r));
        // EIO while no slave is open: nothing to read yet.
        else if (revents & POLLHUP) std::this_thread::sleep_for(kHangupPause);
    }
    return got;
}

bool PtyPair::SlaveLine(PtyLineState* state) const {
    termios2 t{};
    if (ioctl(m_master, TCGETS2, &t) != 0) return false;
    state->outSpeed = t.c_ospeed;
    state->inSpeed = t.c_ispeed;
    const tcflag_t size = t.c_cflag & CSIZE;
    state->dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    state->parityOn = t.c_cflag & PARENB;
    state->parityOdd = t.c_cflag & PARODD;
    state->markSpace = t.c_cflag & CMSPAR;
    state->twoStopBits = t.c_cflag & CSTOPB;
    state->xonOutput = t.c_iflag & IXON;
    state->xoffInput = t.c_iflag & IXOFF;
    state->inputCheck = t.c_iflag & INPCK;
    state->parityMarks = t.c_iflag & PARMRK;
    state->rtsCts = t.c_cflag & CRTSCTS;
    return true;
}

std::string PatternBytes(std::size_t n, std::size_t offset) {
    std::string bytes(n, '\0');
    // A step of 7 (prime to 256) makes neighbouring chunks differ, so a
    // misplaced block shows.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(((i + offset) * 7 + (i + offset) / 256) & 0xFF);
    return bytes;
}
