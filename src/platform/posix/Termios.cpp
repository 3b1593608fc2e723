#include "platform/posix/Termios.h"

// termios2 and BOTHER live only in the kernel's header, which clashes with <termios.h>.
#include <asm/termbits.h>
#include <cerrno>
#include <cstdint>
#include <sys/ioctl.h>

namespace {

constexpr cc_t kXonChar = 0x11;
constexpr cc_t kXoffChar = 0x13;
// Largest gap, in percent, between the rate asked for and the one a driver set.
constexpr std::uint64_t kRateTolerancePercent = 2;

// The bits a line setting owns, compared after the driver has taken them.
constexpr tcflag_t kLineCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t kLineIflags = IXON | IXOFF | INPCK | PARMRK;

int GetTermios(int fd, termios2* t) {
    while (ioctl(fd, TCGETS2, t) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int SetTermios(int fd, const termios2& t) {
    while (ioctl(fd, TCSETS2, &t) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

tcflag_t SizeFlag(std::uint8_t byteSize) {
    switch (byteSize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

tcflag_t ParityFlags(std::uint8_t parity) {
    switch (parity) {
    case 1: return PARENB | PARODD;
    case 2: return PARENB;
    case 3: return PARENB | CMSPAR | PARODD;  // with CMSPAR, PARODD means a parity bit of 1
    case 4: return PARENB | CMSPAR;
    default: return 0;
    }
}

void EncodeSpeed(std::uint32_t rate, termios2* t) {
    // BOTHER takes the rate from c_ospeed / c_ispeed: any rate, table or not.
    t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t->c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t->c_ospeed = rate;
    t->c_ispeed = rate;
}

void EncodeLine(const LineSettings& line, termios2* t) {
    EncodeSpeed(line.baudRate, t);
    t->c_cflag &= ~kLineCflags;
    t->c_cflag |= CLOCAL | CREAD | SizeFlag(line.byteSize) | ParityFlags(line.parity);
    // One and a half stop bits is CSTOPB with 5 data bits on the UARTs that have it.
    if (line.stopBits != 0) t->c_cflag |= CSTOPB;
    t->c_iflag &= ~(kLineIflags | IXANY | IGNPAR | ISTRIP);
    if (line.xonXoff) t->c_iflag |= IXON | IXOFF;
    // Marked bytes become the error character as they are read.
    if (line.parity != 0) t->c_iflag |= INPCK | PARMRK;
    t->c_cc[VSTART] = kXonChar;
    t->c_cc[VSTOP] = kXoffChar;
}

bool RateClose(std::uint32_t want, std::uint32_t got) {
    std::uint64_t gap = want > got ? want - got : got - want;
    return gap * 100 <= std::uint64_t{want} * kRateTolerancePercent;
}

bool DriverKept(const termios2& want, const termios2& got) {
    // Some drivers report the input rate as 0, meaning "same as output".
    bool inputOk = got.c_ispeed == 0 || RateClose(want.c_ispeed, got.c_ispeed);
    return (want.c_cflag & kLineCflags) == (got.c_cflag & kLineCflags) &&
           (want.c_iflag & kLineIflags) == (got.c_iflag & kLineIflags) &&
           RateClose(want.c_ospeed, got.c_ospeed) && inputOk;
}

std::uint8_t DecodeSize(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

std::uint8_t DecodeParity(tcflag_t cflag) {
    if (!(cflag & PARENB)) return 0;
    bool odd = cflag & PARODD;
    if (cflag & CMSPAR) return odd ? 3 : 4;
    return odd ? 1 : 2;
}

}  // namespace

int TermiosMakeRaw(int fd) {
    termios2 t{};
    if (int err = GetTermios(fd, &t)) return err;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return SetTermios(fd, t);
}

int TermiosApply(int fd, const LineSettings& line, bool virtualPort) {
    termios2 old{};
    if (int err = GetTermios(fd, &old)) return err;
    termios2 want = old;
    EncodeLine(line, &want);
    if (int err = SetTermios(fd, want)) return err;
    // A pty forces CS8 without PARENB and keeps the rest: it is a virtual port.
    if (virtualPort) return 0;
    termios2 got{};
    if (int err = GetTermios(fd, &got)) return err;
    if (DriverKept(want, got)) return 0;
    SetTermios(fd, old);
    return EINVAL;
}

int TermiosRead(int fd, LineSettings* line) {
    termios2 t{};
    if (int err = GetTermios(fd, &t)) return err;
    line->baudRate = t.c_ospeed;
    line->byteSize = DecodeSize(t.c_cflag);
    line->parity = DecodeParity(t.c_cflag);
    line->stopBits = !(t.c_cflag & CSTOPB) ? 0 : line->byteSize == 5 ? 1 : 2;
    line->xonXoff = (t.c_iflag & IXON) && (t.c_iflag & IXOFF);
    return 0;
}

int TermiosFlush(int fd, bool input, bool output) {
    if (!input && !output) return 0;
    const int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    while (ioctl(fd, TCFLSH, which) != 0)
        if (errno != EINTR) return errno;
    return 0;
}
