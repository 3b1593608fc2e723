// The I/O thread of a SerialDevice: it waits in poll() for the device and for
// its wake-up eventfd, drains input into the input queue while it has room,
// writes queued output while there is some, starts and ends breaks in their
// place among the output, and samples the input lines and the line error
// counters while their events are asked for. An idle pseudo-terminal costs it
// no wake-ups.
#include "platform/SerialDevice.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// How often the input lines and the error counters are sampled while their events are asked for.
constexpr std::chrono::milliseconds kModemSampleInterval{50};
// How often a due break looks whether the driver has sent the bytes before it.
constexpr std::chrono::milliseconds kBreakDrainCheck{5};
// Longest sleep of the I/O thread while a timed break runs (it plans again after).
constexpr std::chrono::milliseconds kBreakSleepMax{1000};
constexpr std::uint32_t kLineEvents = kEvCts | kEvDsr | kEvRlsd | kEvRing;
constexpr std::uint32_t kErrorEvents = kEvErr | kEvBreak;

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

// The kLineErr* bits of the counters that grew from `before` to `now`.
std::uint32_t LineErrorsFromCounts(const serial_icounter_struct& before, const serial_icounter_struct& now) {
    std::uint32_t errors = 0;
    if (now.overrun != before.overrun || now.buf_overrun != before.buf_overrun) errors |= kLineErrOverrun;
    if (now.parity != before.parity) errors |= kLineErrParity;
    if (now.frame != before.frame) errors |= kLineErrFrame;
    if (now.brk != before.brk) errors |= kLineErrBreak;
    return errors;
}

// Bytes the driver holds that it has not sent yet (0 when it cannot tell).
int DriverOutputQueued(int fd) {
    int n = 0;
    while (ioctl(fd, TIOCOUTQ, &n) != 0) {
        if (errno != EINTR) return 0;
    }
    return n;
}

// Soonest of two poll time-outs, where -1 is none.
int SoonerTimeout(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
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
        ServiceBreaks();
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
        if (plan.sampleCounts) SampleCounts();
    }
}

SerialDevice::PollPlan SerialDevice::PlanLocked() {
    PollPlan plan;
    if (m_in.room() > 0) plan.events |= POLLIN;
    if (WritableLocked() > 0) plan.events |= POLLOUT;
    // A break that is reached waits for the driver to send what came before
    // it, or for the end of its time.
    else if (BreakReachedLocked()) plan.timeoutMs = static_cast<int>(BreakWaitLocked().count());
    plan.sampleModem = m_modemLines && (m_mask & kLineEvents);
    plan.sampleCounts = m_lineCounts && (m_mask & kErrorEvents);
    if (plan.sampleModem || plan.sampleCounts)
        plan.timeoutMs = SoonerTimeout(plan.timeoutMs, static_cast<int>(kModemSampleInterval.count()));
    // The next sampling starts from a fresh sample.
    if (!plan.sampleModem) m_modemKnown = false;
    if (!plan.sampleCounts) m_countsKnown = false;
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
    ssize_t n = 0;
    int err = 0;
    {
        std::lock_guard<std::mutex> io(m_ioMutex);  // a purge waits until the bytes are queued
        std::size_t room = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            room = m_in.room();
        }
        if (room == 0) return true;
        n = read(m_fd, m_rawIn.data(), std::min(room, m_rawIn.size()));
        err = errno;
        if (n > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::size_t k = m_decoder.Decode(m_rawIn.data(), static_cast<std::size_t>(n), m_decodedIn.data());
            m_in.Push(m_decodedIn.data(), k);
            if (k > 0) NoteLocked(kEvRxChar);
            return true;
        }
    }
    if (n < 0) {
        if (err == EAGAIN || err == EINTR) return true;
        Fail(err);
        return false;
    }
    Fail(EIO);  // end of file on a tty: it was hung up
    return false;
}

bool SerialDevice::WriteOutput() {
    std::function<void()> drained;
    bool waiterDue = false;
    int err = 0;
    {
        std::lock_guard<std::mutex> io(m_ioMutex);  // a purge waits until the queue has let go of the bytes
        if (m_chunkAt == m_chunkEnd) {
            // The chunk is written: the next one is copied, up to the next
            // break. Output only leaves the queue through here or a purge
            // (which drops the chunk too), so what a short write left of the
            // chunk is still the next output, and it is not copied again.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_chunkAt = 0;
            m_chunkEnd = std::min(WritableLocked(), m_chunkOut.size());
            std::copy_n(m_out.begin() + static_cast<std::ptrdiff_t>(m_outHead), m_chunkEnd, m_chunkOut.begin());
        }
        if (m_chunkAt == m_chunkEnd) return true;
        ssize_t w = write(m_fd, m_chunkOut.data() + m_chunkAt, m_chunkEnd - m_chunkAt);
        if (w < 0) {
            err = errno;
        } else {
            m_chunkAt += static_cast<std::size_t>(w);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outHead += static_cast<std::size_t>(w);
            m_takenTotal += static_cast<std::uint64_t>(w);
            drained = TakeDrainWatchLocked(false);
            waiterDue = OutputWaiterDueLocked();
        }
    }
    if (err == EAGAIN || err == EINTR) return true;
    if (err) {
        Fail(err);
        return false;
    }
    if (waiterDue) m_changed.notify_all();
    if (drained) drained();
    return true;
}

void SerialDevice::ServiceBreaks() {
    for (;;) {
        BreakMark mark{};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!BreakDueLocked(std::chrono::steady_clock::now())) return;
            mark = m_breaks.front();
        }
        // A pseudo-terminal has no break: it is taken in its place (a timed
        // one holds the later bytes for its time) and does nothing.
        if (!m_virtualPort) {
            // TIOCSBRK would wait, without bound, until the driver has sent its
            // bytes (a peer's XOFF can hold them): it is asked only once they are gone.
            if (DriverOutputQueued(m_fd) > 0) return;
            // A driver without break control refuses it; a failed device shows
            // at its next read or write.
            while (ioctl(m_fd, mark.on ? TIOCSBRK : TIOCCBRK) != 0 && errno == EINTR) {
            }
            m_breakOn = mark.on;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        BreakDoneLocked(mark, std::chrono::steady_clock::now());
    }
}

std::chrono::milliseconds SerialDevice::BreakWaitLocked() const {
    const auto left = m_breaks.front().notBefore - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return kBreakDrainCheck;
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kBreakSleepMax);
}

void SerialDevice::BreakDoneLocked(const BreakMark& mark, std::chrono::steady_clock::time_point now) {
    BreakMark& first = m_breaks.front();
    if (!mark.on || mark.length <= std::chrono::milliseconds::zero()) {
        m_breaks.pop_front();
        return;
    }
    // The started break's end takes its place: the bytes behind it wait for it.
    first.on = false;
    first.length = std::chrono::milliseconds::zero();
    first.notBefore = now + mark.length;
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

void SerialDevice::SampleCounts() {
    serial_icounter_struct now{};
    if (ioctl(m_fd, TIOCGICOUNT, &now) != 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_countsKnown) {
        const std::uint32_t errors = LineErrorsFromCounts(m_counts, now);
        m_lineErrors |= errors;
        std::uint32_t events = 0;
        if (errors & kLineErrBreak) events |= kEvBreak;
        if (errors & ~kLineErrBreak) events |= kEvErr;
        NoteLocked(events);
    }
    m_counts = now;
    m_countsKnown = true;
}
