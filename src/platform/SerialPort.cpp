#include "platform/SerialPort.h"

#include "platform/SerialDevice.h"
#include "platform/SerialTermios2.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/serial.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// Majors of the Unix98 pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
// Longest port number of a "COMn" name taken as such.
constexpr std::size_t kMaxComDigits = 6;

// The open devices by handle. Handles are not reused, so a stale handle can
// never reach a port opened later.
class HandleTable {
public:
    CommHandle Add(std::shared_ptr<SerialDevice> device) {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (m_devices.count(m_next)) Advance();
        CommHandle h = m_next;
        m_devices.emplace(h, std::move(device));
        Advance();
        return h;
    }
    std::shared_ptr<SerialDevice> Find(CommHandle h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(h);
        return it == m_devices.end() ? nullptr : it->second;
    }
    std::shared_ptr<SerialDevice> Take(CommHandle h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(h);
        if (it == m_devices.end()) return nullptr;
        auto device = std::move(it->second);
        m_devices.erase(it);
        return device;
    }

private:
    void Advance() { m_next = m_next == INT32_MAX ? 1 : m_next + 1; }

    std::mutex m_mutex;
    std::unordered_map<CommHandle, std::shared_ptr<SerialDevice>> m_devices;
    CommHandle m_next = 1;
};

// Never destroyed: a thread may still wait on a port while the process exits.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// Sets errno from `err` (0 is success) and returns whether it succeeded.
bool Result(int err) {
    if (err != 0) errno = err;
    return err == 0;
}

// Runs `call` on the device of `h`; the reference is dropped before errno is set.
template <class Call>
bool WithDevice(CommHandle h, Call&& call) {
    int err = EBADF;
    if (auto device = Handles().Find(h)) err = call(*device);
    return Result(err);
}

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
    unsigned major = ::major(st.st_rdev);
    return major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast;
}

bool AnswersModemIoctls(int fd) {
    int tiocm = 0;
    return ioctl(fd, TIOCMGET, &tiocm) == 0;
}

bool CountsLineErrors(int fd) {
    serial_icounter_struct counts{};
    return ioctl(fd, TIOCGICOUNT, &counts) == 0;
}

// Refuses, before opening it, a path that names something other than a
// character device, so that a settings value never opens a regular file.
int CheckCharDevice(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISCHR(st.st_mode) ? 0 : ENOTTY;
}

// Opens `path` as a terminal for exclusive use, in raw mode; -1 and errno on failure.
int OpenTty(const std::string& path) {
    if (!Result(CheckCharDevice(path))) return -1;
    int fd;
    do fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int err = isatty(fd) ? 0 : ENOTTY;
    // Later opens fail with EBUSY (except for root, which TIOCEXCL does not stop).
    if (!err && ioctl(fd, TIOCEXCL) != 0) err = errno;
    if (!err) err = TtyMakeRaw(fd);
    if (!err) return fd;
    ioctl(fd, TIOCNXCL);  // a pty slave's tty, and its exclusive flag, outlive this fd
    close(fd);
    errno = err;
    return -1;
}

// Builds the device of an open, raw `fd` and starts its I/O thread.
int StartDevice(int fd, std::shared_ptr<SerialDevice>* out) {
    SerialLine line;
    if (int err = TtyReadLine(fd, &line)) {
        close(fd);
        return err;
    }
    try {
        *out = std::make_shared<SerialDevice>(fd, IsPtySlave(fd), AnswersModemIoctls(fd),
                                              CountsLineErrors(fd), line);
    } catch (const std::bad_alloc&) {
        close(fd);
        return ENOMEM;
    }
    return (*out)->Start();
}

// Why `line` cannot be applied to any port (EINVAL), or 0.
int LineProblem(const SerialLine& line) {
    bool bad = line.baudRate == 0 || line.byteSize < 5 || line.byteSize > 8 || line.parity > 4 ||
               line.stopBits > 2;
    // 1.5 stop bits exist only with 5 data bits, where they are what CSTOPB gives.
    bad = bad || (line.stopBits == 1 && line.byteSize != 5) ||
          (line.stopBits == 2 && line.byteSize == 5);
    // No DSR output flow control on Linux; CRTSCTS would also drive RTS itself.
    bad = bad || line.outxDsrFlow || line.outxCtsFlow;
    return bad ? EINVAL : 0;
}

}  // namespace

std::string SerialNamespaceName(const std::string& name) {
    if (unsigned n = ComNumber(name)) return "/dev/ttyS" + std::to_string(n - 1);
    return "/dev/" + name;
}

CommHandle SerialOpen(const std::string& path) {
    int fd = OpenTty(path);
    if (fd < 0) return kInvalidComm;
    std::shared_ptr<SerialDevice> device;
    if (!Result(StartDevice(fd, &device))) return kInvalidComm;  // the device closed fd
    try {
        return Handles().Add(std::move(device));
    } catch (const std::bad_alloc&) {
        Result(ENOMEM);
        return kInvalidComm;
    }
}

bool SerialClose(CommHandle h) {
    int err = EBADF;
    if (auto device = Handles().Take(h)) {
        device->Shutdown();
        err = 0;
    }  // the fd closes here unless another thread still holds the device
    return Result(err);
}

bool SerialSetupQueues(CommHandle h, std::size_t inQueue, std::size_t outQueue) {
    return WithDevice(h, [&](SerialDevice& d) { return d.SetupQueues(inQueue, outQueue); });
}

bool SerialGetLine(CommHandle h, SerialLine* line) {
    if (!line) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.GetLine(line); });
}

bool SerialSetLine(CommHandle h, const SerialLine& line) {
    return WithDevice(h, [&](SerialDevice& d) {
        if (int err = LineProblem(line)) return err;
        return d.SetLine(line);
    });
}

bool SerialSetDtr(CommHandle h, bool on) {
    return WithDevice(h, [&](SerialDevice& d) { return d.SetModemLines(TIOCM_DTR, on); });
}

bool SerialSetRts(CommHandle h, bool on) {
    return WithDevice(h, [&](SerialDevice& d) { return d.SetModemLines(TIOCM_RTS, on); });
}

bool SerialModemStatus(CommHandle h, std::uint32_t* bits) {
    if (!bits) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.ModemStatus(bits); });
}

bool SerialSetBreak(CommHandle h, bool on) {
    return WithDevice(h, [&](SerialDevice& d) { return d.SetBreak(on); });
}

bool SerialSendBreak(CommHandle h, std::chrono::milliseconds length) {
    if (length <= std::chrono::milliseconds::zero()) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.SendBreak(length); });
}

bool SerialPurge(CommHandle h, bool input, bool output) {
    return WithDevice(h, [&](SerialDevice& d) { return d.Purge(input, output); });
}

bool SerialTakeLineErrors(CommHandle h, std::uint32_t* errors) {
    if (!errors) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.TakeLineErrors(errors); });
}

bool SerialSetEventMask(CommHandle h, std::uint32_t mask) {
    return WithDevice(h, [&](SerialDevice& d) { return d.SetEventMask(mask); });
}

bool SerialWaitEvent(CommHandle h, std::uint32_t* mask) {
    if (!mask) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.WaitEvent(mask); });
}

bool SerialInputQueued(CommHandle h, std::uint32_t* count) {
    if (!count) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.InputQueued(count); });
}

bool SerialRead(CommHandle h, void* buf, std::uint32_t n, std::uint32_t* got) {
    if (!got || (!buf && n > 0)) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.Read(buf, n, got); });
}

bool SerialWrite(CommHandle h, const void* data, std::uint32_t n, std::chrono::milliseconds wait) {
    if (!data && n > 0) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.Write(data, n, wait); });
}

bool SerialOutputQueued(CommHandle h, std::uint32_t* count) {
    if (!count) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.OutputQueued(count); });
}

bool SerialWatchDrain(CommHandle h, std::size_t bound, std::function<void()> onDrained, bool* armed) {
    if (!armed || !onDrained) return Result(EINVAL);
    return WithDevice(h, [&](SerialDevice& d) { return d.WatchDrain(bound, std::move(onDrained), armed); });
}
