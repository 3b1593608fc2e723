// The I/O thread of a SerialDevice: it waits in poll() for the device and for
// its wake-up eventfd, drains input into the input queue while it has room,
// writes queued output while there is some, and samples the input lines while
// a line event is asked for. An idle pseudo-terminal costs it no wake-ups.
#include "platform/SerialDevice.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// How often the input lines are sampled while a line event is asked for.
constexpr std::chrono::milliseconds kModemSampleInterval{50};
constexpr std::uint32_t kLineEvents = kEvCts | kEvDsr | kEvRlsd | kEvRing;

// The events that a change of the input lines from `before` to `now` makes.
std::uint32_t LineEvents(std::uint32_t before, std::uint32_t now) {
    std::uint32_t changed = before ^ now;
    std::uint32_t events = 0;
    if (changed & kModemCts) events |= kEvCts;
    if (changed & kModemDsr) events |= kEvDsr;
    if (changed & kModemRlsd) events |= kEvRlsd;
    if (changed & kModemRing) events |= kEvRing;
    return events;
}

}  // namespace

std::uint32_t ModemBitsFromTiocm(int tiocm) {
    std::uint32_t bits = 0;
    if (tiocm & TIOCM_CTS) bits |= kModemCts;
    if (tiocm & TIOCM_DSR) bits |= kModemDsr;
    if (tiocm & TIOCM_RNG) bits |= kModemRing;
    if (tiocm & TIOCM_CAR) bits |= kModemRlsd;
    return bits;
}

void SerialDevice::IoLoop() {
    pthread_setname_np(pthread_self(), kSerialIoThreadName);
    try {
        RunIo();
    } catch (const std::bad_alloc&) {
        Fail(ENOMEM);  // the input queue could not grow for a mark cut at a read's end
    }
}

void SerialDevice::RunIo() {
    for (;;) {
        PollPlan plan;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) return;
            plan = PlanLocked();
        }
        pollfd fds[2] = {{m_fd, plan.events, 0}, {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, plan.timeoutMs) < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return;
        }
        if (fds[1].revents & POLLIN) DrainWake();
        if (!ServiceDevice(fds[0].revents)) return;
        if (plan.sampleModem) SampleModem();
    }
}

SerialDevice::PollPlan SerialDevice::PlanLocked() {
    PollPlan plan;
    if (m_in.room() > 0) plan.events |= POLLIN;
    if (PendingOutputLocked() > 0) plan.events |= POLLOUT;
    plan.sampleModem = m_modemLines && (m_mask & kLineEvents);
    if (plan.sampleModem) plan.timeoutMs = static_cast<int>(kModemSampleInterval.count());
    else m_modemKnown = false;  // the next sampling starts from a fresh sample
    return plan;
}

bool SerialDevice::ServiceDevice(short revents) {
    if (revents & POLLNVAL) {
        Fail(EBADF);
        return false;
    }
    // A hung-up tty polls readable and reads 0: ReadInput notes the failure.
    if (revents & POLLIN) {
        if (!ReadInput()) return false;
    } else if (revents & (POLLHUP | POLLERR)) {
        Fail(EIO);  // the device went away (a pty whose master closed, an unplugged adapter)
        return false;
    }
    if (revents & POLLOUT) return WriteOutput();
    return true;
}

bool SerialDevice::ReadInput() {
    std::size_t room = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        room = m_in.room();
    }
    if (room == 0) return true;
    ssize_t n = read(m_fd, m_rawIn.data(), std::min(room, m_rawIn.size()));
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        Fail(errno);
        return false;
    }
    if (n == 0) {
        Fail(EIO);  // end of file on a tty: it was hung up
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t k = m_decoder.Decode(m_rawIn.data(), static_cast<std::size_t>(n), m_decodedIn.data());
    m_in.Push(m_decodedIn.data(), k);
    if (k > 0) NoteLocked(kEvRxChar);
    return true;
}

bool SerialDevice::WriteOutput() {
    if (m_chunkAt == m_chunkEnd) {
        // The chunk is written: the next one is copied. Output only ever
        // leaves the queue through here, so what a short write left of the
        // chunk is still the next output, and it is not copied again.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chunkAt = 0;
        m_chunkEnd = std::min(PendingOutputLocked(), m_chunkOut.size());
        std::copy_n(m_out.begin() + static_cast<std::ptrdiff_t>(m_outHead), m_chunkEnd, m_chunkOut.begin());
    }
    if (m_chunkAt == m_chunkEnd) return true;
    ssize_t w = write(m_fd, m_chunkOut.data() + m_chunkAt, m_chunkEnd - m_chunkAt);
    if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        Fail(errno);
        return false;
    }
    m_chunkAt += static_cast<std::size_t>(w);
    std::function<void()> drained;
    bool waiterDue = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outHead += static_cast<std::size_t>(w);
        m_writtenTotal += static_cast<std::uint64_t>(w);
        drained = TakeDrainWatchLocked(false);
        waiterDue = OutputWaiterDueLocked();
    }
    if (waiterDue) m_changed.notify_all();
    if (drained) drained();
    return true;
}

void SerialDevice::SampleModem() {
    int tiocm = 0;
    if (ioctl(m_fd, TIOCMGET, &tiocm) != 0) return;
    std::uint32_t now = ModemBitsFromTiocm(tiocm);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_modemKnown) NoteLocked(LineEvents(m_modemBits, now));
    m_modemBits = now;
    m_modemKnown = true;
}
