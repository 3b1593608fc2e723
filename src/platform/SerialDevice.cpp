#include "platform/SerialDevice.h"

#include "platform/SerialTermios2.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <system_error>
#include <utility>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Input queue size until SerialSetupQueues chooses another.
constexpr std::size_t kDefaultQueue = 4096;
// Most bytes moved by one read or write of the device.
constexpr std::size_t kIoChunk = 64 * 1024;
// Written output is cut off the front of the output buffer past this size.
constexpr std::size_t kCompactAt = 64 * 1024;
// Longest wait a write honours; longer ones are cut to it (no clock overflow).
constexpr std::chrono::hours kLongestWait{24};

void ConfigureDecoder(ParityMarkDecoder* decoder, const SerialLine& line) {
    bool marked = line.parity != 0 && line.parityCheck;
    decoder->Configure(marked, line.errorCharOn, static_cast<std::uint8_t>(line.errorChar));
}

std::chrono::steady_clock::time_point Deadline(std::chrono::milliseconds wait) {
    auto bounded = std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds::zero(),
                                                         kLongestWait);
    return std::chrono::steady_clock::now() + bounded;
}

}  // namespace

SerialDevice::SerialDevice(int fd, bool virtualPort, bool modemLines, bool lineCounts,
                           const SerialLine& line)
    : m_fd(fd), m_virtualPort(virtualPort), m_modemLines(modemLines), m_lineCounts(lineCounts),
      m_line(line),
      m_in(kDefaultQueue),
      m_outCapacity(kDefaultQueue) {
    ConfigureDecoder(&m_decoder, line);
}

SerialDevice::~SerialDevice() {
    int saved = errno;  // callers set errno after the last reference is gone
    Shutdown();
    // Unsent bytes of a real port would make close() wait for the drain (up to 30 s).
    if (!m_virtualPort) TtyDiscardOutput(m_fd);
    if (m_breakOn) ioctl(m_fd, TIOCCBRK);  // the line goes back to idle with the port
    // The exclusive flag belongs to the tty, and a pty slave's tty outlives our
    // close while its master is open: leave it reopenable.
    ioctl(m_fd, TIOCNXCL);
    close(m_fd);
    if (m_wakeFd >= 0) close(m_wakeFd);
    errno = saved;
}

int SerialDevice::Start() {
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) return errno;
    try {
        m_rawIn.resize(kIoChunk);
        m_decodedIn.resize(kIoChunk + 1);  // a mark cut at a chunk's end can add one byte
        m_chunkOut.resize(kIoChunk);
        m_io = std::thread([this] { IoLoop(); });
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::system_error& e) {
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return 0;
}

void SerialDevice::Shutdown() {
    std::function<void()> drained;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        drained = TakeDrainWatchLocked(true);
    }
    m_changed.notify_all();
    Wake();
    if (drained) drained();
    if (!m_io.joinable()) return;
    if (m_io.get_id() == std::this_thread::get_id()) m_io.detach();
    else m_io.join();
}

// The output queue holds more than `outQueue` rather than drop bytes (up to
// kSerialMaxBacklog); `outQueue` is how much a finished write may leave in it.
int SerialDevice::SetupQueues(std::size_t inQueue, std::size_t outQueue) {
    if (inQueue == 0 || outQueue == 0 || inQueue > kSerialMaxQueue || outQueue > kSerialMaxQueue)
        return EINVAL;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int err = UsableLocked()) return err;
        m_in.SetCapacity(inQueue);
        m_outCapacity = outQueue;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    Wake();  // a larger ring lets the I/O thread read again
    return 0;
}

int SerialDevice::GetLine(SerialLine* line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return EBADF;
    *line = m_line;
    return 0;
}

int SerialDevice::SetLine(const SerialLine& line) {
    std::lock_guard<std::mutex> serial(m_lineMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int err = UsableLocked()) return err;
    }
    if (int err = TtyApplyLine(m_fd, line, m_virtualPort)) return err;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_line = line;
    ConfigureDecoder(&m_decoder, line);
    return 0;
}

int SerialDevice::SetModemLines(int tiocmBits, bool on) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int err = UsableLocked()) return err;
    }
    while (ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &tiocmBits) != 0) {
        if (errno == ENOTTY) return 0;  // a pty has no modem lines: nothing to drive
        if (errno != EINTR) return errno;
    }
    return 0;
}

int SerialDevice::ModemStatus(std::uint32_t* bits) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int err = UsableLocked()) return err;
    }
    int tiocm = 0;
    while (ioctl(m_fd, TIOCMGET, &tiocm) != 0) {
        if (errno == ENOTTY) break;  // a pty has no modem lines: all read as off
        if (errno != EINTR) return errno;
    }
    *bits = ModemBitsFromTiocm(tiocm);
    return 0;
}

int SerialDevice::SetEventMask(std::uint32_t mask) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return EBADF;
        m_mask = mask;
        m_noted = 0;
        ++m_maskGeneration;
    }
    m_changed.notify_all();
    Wake();  // line sampling may start or stop
    return 0;
}

int SerialDevice::WaitEvent(std::uint32_t* mask) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closed) return EBADF;
    const std::uint64_t generation = m_maskGeneration;
    m_changed.wait(lock, [&] {
        return m_closed || generation != m_maskGeneration || (m_noted & m_mask) || m_failure;
    });
    if (m_closed || generation != m_maskGeneration) {
        *mask = 0;
        return 0;
    }
    // Events noted before a failure are reported first, so no byte goes unseen.
    if (std::uint32_t events = m_noted & m_mask) {
        *mask = events;
        m_noted &= ~events;
        return 0;
    }
    return m_failure;
}

int SerialDevice::InputQueued(std::uint32_t* count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return EBADF;
    *count = static_cast<std::uint32_t>(m_in.size());
    return 0;
}

int SerialDevice::Read(void* buf, std::uint32_t n, std::uint32_t* got) {
    bool wasFull = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return EBADF;
        wasFull = m_in.room() == 0;
        *got = static_cast<std::uint32_t>(m_in.Pop(static_cast<std::uint8_t*>(buf), n));
    }
    if (wasFull && *got > 0) Wake();  // the I/O thread stopped reading the device
    return 0;
}

int SerialDevice::Write(const void* data, std::uint32_t n, std::chrono::milliseconds wait) {
    if (wait <= std::chrono::milliseconds::zero()) return WriteNow(data, n);
    const auto deadline = Deadline(wait);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (int err = UsableLocked()) return err;
    if (n == 0) return 0;
    ++m_outputWaiters;
    m_roomWanted = n;
    bool room = m_changed.wait_until(lock, deadline, [&] {
        return m_closed || m_failure || OutputRoomLocked(n);
    });
    m_roomWanted = 0;
    --m_outputWaiters;
    if (int err = UsableLocked()) return err;
    if (!room) return EAGAIN;
    if (int err = QueueOutputLocked(data, n)) return err;
    const std::uint64_t end = m_queuedTotal;
    lock.unlock();
    Wake();
    lock.lock();
    // Done once what is left fits the output queue, as with a driver's
    // transmit buffer: the caller goes on while the queue drains in order.
    const auto fits = [&] { return PendingOutputLocked() <= m_outCapacity || m_takenTotal >= end; };
    ++m_outputWaiters;
    m_changed.wait_until(lock, deadline, [&] { return m_closed || m_failure || fits(); });
    --m_outputWaiters;
    if (fits()) return 0;
    return UsableLocked();  // 0: still under way, it goes on in the background
}

int SerialDevice::WriteNow(const void* data, std::uint32_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t taken = 0;
    // While nothing waits for the device, the caller hands it the bytes
    // itself: no hop to the I/O thread for a block the driver takes at once.
    // Never waits: not for the I/O thread (which then holds the device) nor
    // for the driver (the descriptor does not block).
    std::unique_lock<std::mutex> io(m_ioMutex, std::try_to_lock);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (int err = UsableLocked()) return err;
    if (n == 0) return 0;
    if (io.owns_lock() && PendingOutputLocked() == 0 && m_breaks.empty() && !m_breakOn) {
        ssize_t w;
        while ((w = write(m_fd, bytes, n)) < 0 && errno == EINTR) {
        }
        // A failure is the I/O thread's to find: the bytes wait for it.
        taken = w > 0 ? static_cast<std::size_t>(w) : 0;
        m_queuedTotal += taken;
        m_takenTotal += taken;
    }
    if (io.owns_lock()) io.unlock();
    if (taken == n) return 0;
    // Only queued: the caller never waits, not even for room.
    if (!OutputRoomLocked(static_cast<std::uint32_t>(n - taken))) return EAGAIN;
    if (int err = QueueOutputLocked(bytes + taken, static_cast<std::uint32_t>(n - taken))) return err;
    lock.unlock();
    Wake();
    return 0;
}

int SerialDevice::SetBreak(bool on) { return QueueBreak(on, std::chrono::milliseconds::zero()); }

int SerialDevice::SendBreak(std::chrono::milliseconds length) { return QueueBreak(true, length); }

int SerialDevice::QueueBreak(bool on, std::chrono::milliseconds length) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int err = UsableLocked()) return err;
        try {
            m_breaks.push_back({m_queuedTotal, on, length});
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    Wake();  // the I/O thread starts it once the output before it has gone (and ends a timed one)
    return 0;
}

// Holding m_ioMutex, the purge finds the I/O thread between two reads or
// writes of the device: no byte read before the purge reaches the input
// queue after it, and no byte dropped from the output queue is written later.
int SerialDevice::Purge(bool input, bool output) {
    std::function<void()> drained;
    int err = 0;
    {
        std::lock_guard<std::mutex> io(m_ioMutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (int unusable = UsableLocked()) return unusable;
        }
        err = TtyFlush(m_fd, input, output);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (input) {
            m_in.Clear();
            ConfigureDecoder(&m_decoder, m_line);  // a mark cut in half is gone too
            m_noted &= ~kEvRxChar;
        }
        if (output) {
            m_out.clear();
            m_outHead = 0;
            m_takenTotal = m_queuedTotal;  // breaks queued behind the bytes are due now
            m_chunkAt = m_chunkEnd = 0;
            drained = TakeDrainWatchLocked(false);
        }
    }
    m_changed.notify_all();  // writes waiting for room or for the queue to come down
    Wake();                  // the input queue has room again; a break may be due
    if (drained) drained();
    return err;
}

int SerialDevice::TakeLineErrors(std::uint32_t* errors) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return EBADF;
    *errors = std::exchange(m_lineErrors, 0);
    return 0;
}

int SerialDevice::OutputQueued(std::uint32_t* count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return EBADF;
    *count = static_cast<std::uint32_t>(std::min<std::size_t>(PendingOutputLocked(), UINT32_MAX));
    return 0;
}

int SerialDevice::WatchDrain(std::size_t bound, std::function<void()> onDrained, bool* armed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (int err = UsableLocked()) return err;
    *armed = PendingOutputLocked() > bound;
    m_onDrained = *armed ? std::move(onDrained) : nullptr;
    m_drainBound = bound;
    return 0;
}

std::function<void()> SerialDevice::TakeDrainWatchLocked(bool always) {
    if (!m_onDrained || (!always && PendingOutputLocked() > m_drainBound)) return nullptr;
    return std::exchange(m_onDrained, nullptr);
}

int SerialDevice::UsableLocked() const {
    if (m_closed) return EBADF;
    return m_failure;
}

bool SerialDevice::OutputWaiterDueLocked() const {
    if (m_outputWaiters == 0) return false;
    if (m_outputWaiters > 1) return true;  // several wait, for different things
    return PendingOutputLocked() <= m_outCapacity || (m_roomWanted != 0 && OutputRoomLocked(m_roomWanted));
}

std::size_t SerialDevice::WritableLocked() const {
    std::size_t n = PendingOutputLocked();
    if (m_breaks.empty()) return n;
    const std::uint64_t at = m_breaks.front().at;
    return at > m_takenTotal ? static_cast<std::size_t>(std::min<std::uint64_t>(n, at - m_takenTotal)) : 0;
}

bool SerialDevice::OutputRoomLocked(std::uint32_t n) const {
    std::size_t pending = PendingOutputLocked();
    return pending == 0 || pending + n <= kSerialMaxBacklog;
}

void SerialDevice::AppendOutputLocked(const std::uint8_t* data, std::uint32_t n) {
    if (m_outHead == m_out.size()) {
        m_out.clear();
        m_outHead = 0;
    } else if (m_outHead >= kCompactAt && m_outHead * 2 >= m_out.size()) {
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_outHead));
        m_outHead = 0;
    }
    m_out.insert(m_out.end(), data, data + n);
    m_queuedTotal += n;
}

int SerialDevice::QueueOutputLocked(const void* data, std::uint32_t n) {
    try {
        AppendOutputLocked(static_cast<const std::uint8_t*>(data), n);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

void SerialDevice::NoteLocked(std::uint32_t events) {
    events &= m_mask;
    if (!events) return;
    m_noted |= events;
    m_changed.notify_all();
}

void SerialDevice::Fail(int err) {
    std::function<void()> drained;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_failure) m_failure = err ? err : EIO;
        drained = TakeDrainWatchLocked(true);
    }
    m_changed.notify_all();
    if (drained) drained();
}

void SerialDevice::Wake() {
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is already huge: the thread is woken anyway.
    while (write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void SerialDevice::DrainWake() {
    std::uint64_t count = 0;
    while (read(m_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}
