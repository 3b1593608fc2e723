// The serial line on POSIX: a terminal device opened non-blocking, watched
// by the event loop through a stream descriptor, set up through termios2
// (Termios.cpp) and driven through its ioctls. Reads wait for the loop to
// report the device readable and then read it themselves, so that a close or
// a purge never leaves read bytes in a handler still on its way.
#include "platform/SerialLine.h"

#include "platform/posix/ParityMarkFilter.h"
#include "platform/posix/Termios.h"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Majors of the Unix98 pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
// Longest port number of a "COMn" name taken as such.
constexpr std::size_t kMaxComDigits = 6;
// Most bytes taken from the device by one read.
constexpr std::size_t kReadChunk = 64 * 1024;

std::error_code SystemError(int err) { return {err, std::system_category()}; }

// The port number of a "COMn" name, or 0 when `name` is no such name.
unsigned ComNumber(const std::string& name) {
    if (name.size() < 4 || name.size() > 3 + kMaxComDigits) return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
    if (name[3] == '0') return 0;
    unsigned n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n;
}

bool IsPtySlave(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned major = ::major(st.st_rdev);
    return major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast;
}

// Refuses, before opening it, a path that names something other than a
// character device, so that a settings value never opens a regular file.
int CheckCharDevice(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISCHR(st.st_mode) ? 0 : ENOTTY;
}

// Opens `path` as a terminal for exclusive use, in raw mode: the fd, or -1
// with the errno in *err.
int OpenTty(const std::string& path, int* err) {
    if ((*err = CheckCharDevice(path))) return -1;
    int fd;
    do fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    *err = isatty(fd) ? 0 : ENOTTY;
    // Later opens fail with EBUSY (except for root, which TIOCEXCL does not stop).
    if (!*err && ioctl(fd, TIOCEXCL) != 0) *err = errno;
    if (!*err) *err = TermiosMakeRaw(fd);
    if (!*err) return fd;
    ioctl(fd, TIOCNXCL);  // a pty slave's tty, and its exclusive flag, outlive this fd
    close(fd);
    return -1;
}

// Why `line` cannot be applied to any port (EINVAL), or 0.
int LineProblem(const LineSettings& line) {
    bool bad = line.baudRate == 0 || line.byteSize < 5 || line.byteSize > 8 || line.parity > 4 ||
               line.stopBits > 2;
    // 1.5 stop bits exist only with 5 data bits, where they are what CSTOPB gives.
    bad = bad || (line.stopBits == 1 && line.byteSize != 5) || (line.stopBits == 2 && line.byteSize == 5);
    return bad ? EINVAL : 0;
}

// The kModem* bits of a TIOCMGET result.
std::uint32_t ModemBitsFromTiocm(int tiocm) {
    std::uint32_t bits = 0;
    if (tiocm & TIOCM_CTS) bits |= kModemCts;
    if (tiocm & TIOCM_DSR) bits |= kModemDsr;
    if (tiocm & TIOCM_RNG) bits |= kModemRing;
    if (tiocm & TIOCM_CAR) bits |= kModemRlsd;
    return bits;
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

// Runs an ioctl that takes an argument, again after EINTR: 0 or its errno.
template <class Arg>
int Ioctl(int fd, unsigned long request, Arg* arg) {
    while (ioctl(fd, request, arg) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

std::string SerialSystemName(const std::string& name) {
    if (unsigned n = ComNumber(name)) return "/dev/ttyS" + std::to_string(n - 1);
    return "/dev/" + name;
}

bool SerialDeviceGone(const std::error_code& ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
    // EIO: hung up (a pty whose master closed, an unplugged adapter); ENXIO,
    // ENODEV: the driver lost the device.
    return ec.value() == EIO || ec.value() == ENXIO || ec.value() == ENODEV;
}

struct SerialLine::Impl {
    // A read the caller asked for and that has not been answered yet.
    struct Read {
        std::uint8_t* buffer;
        std::size_t size;
        ReadHandler handler;
    };
    // A write the caller asked for and that has not been answered yet.
    struct Write {
        const std::uint8_t* data;
        std::size_t size;
        std::size_t done;
        WriteHandler handler;
    };

    explicit Impl(asio::io_context& context) : io(context), device(context) {}

    asio::io_context& io;
    asio::posix::stream_descriptor device;
    // Handlers of the loop hold it weakly: gone, the line is gone.
    std::shared_ptr<Impl*> life = std::make_shared<Impl*>(this);
    LineSettings settings;
    bool virtualPort = false;         // a pseudo-terminal: no break, keeps what it can of the settings
    bool modemLines = false;          // the driver answers TIOCMGET
    bool lineCounts = false;          // the driver answers TIOCGICOUNT
    bool breakOn = false;             // a break we started and have not ended
    serial_icounter_struct counts{};  // the driver's error counters at the last look

    ParityMarkFilter marks;
    std::vector<std::uint8_t> raw = std::vector<std::uint8_t>(kReadChunk);            // marked bytes as read
    std::vector<std::uint8_t> decoded = std::vector<std::uint8_t>(kReadChunk + 1);    // and without their marks
    std::vector<std::uint8_t> carry;  // decoded bytes the last read had no room for

    // Each read and write has its number: a wait that ends for an older one does nothing.
    std::optional<Read> read;
    std::uint64_t readSeq = 0;
    std::optional<Write> write;
    std::uint64_t writeSeq = 0;

    int fd() { return device.native_handle(); }
    // Opens the terminal at `path` and takes it over; on failure nothing stays open.
    std::error_code OpenPath(const std::string& path);
    // Ends what is under way, puts the line back to idle and closes the device.
    void Shut();
    // Answers the read (the write) under way with operation_aborted, later on the loop.
    void AbortRead();
    void AbortWrite();
    // Drops every wait of the loop on the device and waits again for the read under way.
    void RestartWaits();
    // Gives the read under way what is left of the last one, or waits for the device.
    void StartRead();
    void WaitReadable();
    // Reads the device, now readable, for the read under way.
    void ReadNow();
    void GiveCarry();
    // Answers the read under way.
    void FinishRead(const std::error_code& ec, std::size_t n);
    void WaitWritable();
    // Writes what is left of the write under way as far as the device takes it.
    void WriteNow();
    // Answers the write under way.
    void FinishWrite(const std::error_code& ec);
    // With parity on the kernel marks bytes with errors (and doubles FF): they are decoded as read.
    void ConfigureMarks() { marks.Configure(settings.parity != 0, static_cast<std::uint8_t>(settings.errorChar)); }

    // Runs `step` on the loop later, unless the line is gone by then.
    template <class Step>
    void Later(Step step) {
        asio::post(io, [life = std::weak_ptr<Impl*>(life), step = std::move(step)]() mutable {
            if (life.lock()) step();
        });
    }
};

std::error_code SerialLine::Impl::OpenPath(const std::string& path) {
    int err = 0;
    const int fd = OpenTty(path, &err);
    if (fd < 0) return SystemError(err);
    LineSettings line;
    err = TermiosRead(fd, &line);
    std::error_code ec;
    if (!err) device.assign(fd, ec);
    if (err || ec) {
        ioctl(fd, TIOCNXCL);
        close(fd);
        return err ? SystemError(err) : ec;
    }
    settings = line;
    virtualPort = IsPtySlave(fd);
    int tiocm = 0;
    modemLines = ioctl(fd, TIOCMGET, &tiocm) == 0;
    lineCounts = ioctl(fd, TIOCGICOUNT, &counts) == 0;
    breakOn = false;
    carry.clear();
    ConfigureMarks();
    return {};
}

void SerialLine::Impl::Shut() {
    if (!device.is_open()) return;
    AbortRead();
    AbortWrite();
    const int h = fd();
    if (breakOn) ioctl(h, TIOCCBRK);  // the line goes back to idle with the port
    // Unsent bytes of a real port would make close() wait for the drain (up to 30 s).
    if (!virtualPort) TermiosFlush(h, false, true);
    // The exclusive flag belongs to the tty, and a pty slave's tty outlives our
    // close while its master is open: leave it reopenable.
    ioctl(h, TIOCNXCL);
    std::error_code ignored;
    device.close(ignored);
    carry.clear();
}

void SerialLine::Impl::AbortRead() {
    if (!read) return;
    ++readSeq;
    auto handler = std::move(read->handler);
    read.reset();
    asio::post(io, [handler = std::move(handler)] { handler(asio::error::operation_aborted, 0); });
}

void SerialLine::Impl::AbortWrite() {
    if (!write) return;
    ++writeSeq;
    auto handler = std::move(write->handler);
    const std::size_t done = write->done;
    write.reset();
    asio::post(io, [handler = std::move(handler), done] { handler(asio::error::operation_aborted, done); });
}

// Drops the loop's waits and starts the read's again. A flush makes room for
// output without waking the device's writers: a wait left from an ended write
// would stand in front of the next write's for ever.
void SerialLine::Impl::RestartWaits() {
    std::error_code ignored;
    device.cancel(ignored);
    if (!read) return;
    ++readSeq;
    StartRead();
}

void SerialLine::Impl::StartRead() {
    if (carry.empty()) return WaitReadable();
    Later([self = this, seq = readSeq] {
        if (seq == self->readSeq) self->GiveCarry();
    });
}

void SerialLine::Impl::WaitReadable() {
    device.async_wait(asio::posix::descriptor_base::wait_read,
                      [life = std::weak_ptr<Impl*>(life), self = this, seq = readSeq](const std::error_code& ec) {
                          if (!life.lock() || seq != self->readSeq || !self->read) return;
                          if (ec) self->FinishRead(ec, 0);
                          else self->ReadNow();
                      });
}

void SerialLine::Impl::ReadNow() {
    const bool marked = settings.parity != 0;
    std::uint8_t* into = marked ? raw.data() : read->buffer;
    const std::size_t want = std::min(read->size, kReadChunk);
    ssize_t n;
    while ((n = ::read(fd(), into, want)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EAGAIN) return WaitReadable();
    if (n < 0) return FinishRead(SystemError(errno), 0);
    if (n == 0) return FinishRead(SystemError(EIO), 0);  // end of file on a tty: it was hung up
    if (!marked) return FinishRead({}, static_cast<std::size_t>(n));
    const std::size_t k = marks.Decode(raw.data(), static_cast<std::size_t>(n), decoded.data());
    if (k == 0) return WaitReadable();  // only the start of a mark came
    const std::size_t given = std::min(k, read->size);
    std::copy_n(decoded.begin(), given, read->buffer);
    carry.assign(decoded.begin() + static_cast<std::ptrdiff_t>(given),
                 decoded.begin() + static_cast<std::ptrdiff_t>(k));
    FinishRead({}, given);
}

void SerialLine::Impl::GiveCarry() {
    if (!read) return;
    if (carry.empty()) return WaitReadable();  // a purge dropped it meanwhile
    const std::size_t given = std::min(carry.size(), read->size);
    std::copy_n(carry.begin(), given, read->buffer);
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(given));
    FinishRead({}, given);
}

void SerialLine::Impl::FinishRead(const std::error_code& ec, std::size_t n) {
    ++readSeq;
    auto handler = std::move(read->handler);
    read.reset();
    handler(ec, n);
}

void SerialLine::Impl::WaitWritable() {
    device.async_wait(asio::posix::descriptor_base::wait_write,
                      [life = std::weak_ptr<Impl*>(life), self = this, seq = writeSeq](const std::error_code& ec) {
                          if (!life.lock() || seq != self->writeSeq || !self->write) return;
                          if (ec) self->FinishWrite(ec);
                          else self->WriteNow();
                      });
}

void SerialLine::Impl::WriteNow() {
    while (write->done < write->size) {
        const ssize_t n = ::write(fd(), write->data + write->done, write->size - write->done);
        if (n > 0) {
            write->done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return WaitWritable();
        return FinishWrite(SystemError(n < 0 ? errno : EIO));
    }
    FinishWrite({});
}

void SerialLine::Impl::FinishWrite(const std::error_code& ec) {
    ++writeSeq;
    auto handler = std::move(write->handler);
    const std::size_t done = write->done;
    write.reset();
    handler(ec, done);
}

SerialLine::SerialLine(asio::io_context& io) : m_impl(std::make_unique<Impl>(io)) {}

SerialLine::~SerialLine() { Close(); }

std::error_code SerialLine::Open(const std::string& name) {
    Close();
    std::error_code ec = m_impl->OpenPath(name);
    if (!ec || name.find('/') != std::string::npos) return ec;
    // A bare name that does not open as given is a device's name ("ttyUSB0", "COM3").
    const std::error_code asSystem = m_impl->OpenPath(SerialSystemName(name));
    // "No such file" of the second try tells less than what the first found.
    if (asSystem && asSystem.value() == ENOENT) return ec;
    return asSystem;
}

bool SerialLine::IsOpen() const { return m_impl->device.is_open(); }

void SerialLine::Close() { m_impl->Shut(); }

std::error_code SerialLine::Apply(const LineSettings& line) {
    if (!IsOpen()) return SystemError(EBADF);
    if (int err = LineProblem(line)) return SystemError(err);
    if (int err = TermiosApply(m_impl->fd(), line, m_impl->virtualPort)) return SystemError(err);
    m_impl->settings = line;
    m_impl->ConfigureMarks();
    return {};
}

const LineSettings& SerialLine::Settings() const { return m_impl->settings; }

std::error_code SerialLine::SetDtr(bool on) {
    if (!IsOpen()) return SystemError(EBADF);
    int bits = TIOCM_DTR;
    const int err = Ioctl(m_impl->fd(), on ? TIOCMBIS : TIOCMBIC, &bits);
    return err == ENOTTY ? std::error_code() : SystemError(err);  // a pty has no lines to drive
}

std::error_code SerialLine::SetRts(bool on) {
    if (!IsOpen()) return SystemError(EBADF);
    int bits = TIOCM_RTS;
    const int err = Ioctl(m_impl->fd(), on ? TIOCMBIS : TIOCMBIC, &bits);
    return err == ENOTTY ? std::error_code() : SystemError(err);  // a pty has no lines to drive
}

bool SerialLine::HasModemLines() const { return IsOpen() && m_impl->modemLines; }

std::error_code SerialLine::ModemLines(std::uint32_t* bits) {
    *bits = 0;
    if (!IsOpen()) return SystemError(EBADF);
    int tiocm = 0;
    const int err = Ioctl(m_impl->fd(), TIOCMGET, &tiocm);
    if (err == ENOTTY) return {};  // a pty has no lines: all read as off
    if (err) return SystemError(err);
    *bits = ModemBitsFromTiocm(tiocm);
    return {};
}

std::error_code SerialLine::TakeLineErrors(std::uint32_t* errors) {
    *errors = 0;
    if (!IsOpen()) return SystemError(EBADF);
    if (!m_impl->lineCounts) return {};  // a pty counts nothing
    serial_icounter_struct now{};
    if (int err = Ioctl(m_impl->fd(), TIOCGICOUNT, &now)) return SystemError(err);
    *errors = LineErrorsFromCounts(m_impl->counts, now);
    m_impl->counts = now;
    return {};
}

std::error_code SerialLine::SetBreak(bool on) {
    if (!IsOpen()) return SystemError(EBADF);
    // A pseudo-terminal has no break: it is taken and does nothing.
    if (m_impl->virtualPort) return {};
    // TIOCSBRK waits, without bound, for the driver to send what it holds:
    // the caller asks once OutputPending() is 0.
    while (ioctl(m_impl->fd(), on ? TIOCSBRK : TIOCCBRK) != 0)
        if (errno != EINTR) return SystemError(errno);
    m_impl->breakOn = on;
    return {};
}

std::error_code SerialLine::Purge(bool input, bool output) {
    if (!IsOpen()) return SystemError(EBADF);
    const int err = TermiosFlush(m_impl->fd(), input, output);
    if (input) {
        m_impl->carry.clear();
        m_impl->marks.Reset();  // a mark cut in half is gone too
    }
    if (output && m_impl->write) {
        m_impl->AbortWrite();
        m_impl->RestartWaits();
    }
    return SystemError(err);
}

std::error_code SerialLine::OutputPending(std::size_t* bytes) {
    *bytes = 0;
    if (!IsOpen()) return SystemError(EBADF);
    int n = 0;
    if (int err = Ioctl(m_impl->fd(), TIOCOUTQ, &n)) return SystemError(err);
    *bytes = n > 0 ? static_cast<std::size_t>(n) : 0;
    return {};
}

void SerialLine::AsyncRead(void* buffer, std::size_t size, ReadHandler handler) {
    Impl& d = *m_impl;
    std::error_code refused;
    if (!IsOpen()) refused = SystemError(EBADF);
    else if (d.read) refused = asio::error::already_started;
    else if (size == 0) refused = asio::error::invalid_argument;
    if (refused) {
        asio::post(d.io, [handler = std::move(handler), refused] { handler(refused, 0); });
        return;
    }
    d.read = Impl::Read{static_cast<std::uint8_t*>(buffer), size, std::move(handler)};
    ++d.readSeq;
    d.StartRead();
}

void SerialLine::AsyncWrite(const void* data, std::size_t size, WriteHandler handler) {
    Impl& d = *m_impl;
    std::error_code refused;
    if (!IsOpen()) refused = SystemError(EBADF);
    else if (d.write) refused = asio::error::already_started;
    if (refused) {
        asio::post(d.io, [handler = std::move(handler), refused] { handler(refused, 0); });
        return;
    }
    d.write = Impl::Write{static_cast<const std::uint8_t*>(data), size, 0, std::move(handler)};
    ++d.writeSeq;
    d.WaitWritable();
}
