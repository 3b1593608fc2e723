#pragma once
// The serial port layer: one RS-232C port opened as a handle in a table, so
// that one thread can close a handle that another thread is waiting on. Each
// open handle has an I/O thread of its own that drains the device into an
// input queue as bytes arrive and writes queued output in the background.
// Every function sets errno when it fails; nothing throws.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Name of every handle's I/O thread, as ps -L and debuggers show it.
inline constexpr char kSerialIoThreadName[] = "serial-io";

// Names an open port; kInvalidComm when an open failed.
using CommHandle = int;
inline constexpr CommHandle kInvalidComm = -1;

// Device path to try when a port name does not open as given: "COMn" (any case,
// n >= 1 without leading zeros) becomes "/dev/ttyS<n-1>", any other name "/dev/<name>".
std::string SerialNamespaceName(const std::string& name);

// Opens the terminal device at `path` for exclusive use in raw mode and starts
// its I/O thread. Returns kInvalidComm with errno set when it fails: ENOTTY for
// anything that is not a terminal, EBUSY while another process has the port.
CommHandle SerialOpen(const std::string& path);

// Closes a handle at once: every later call on it fails with EBADF, and a
// SerialWaitEvent or SerialWrite blocked in another thread returns. Unsent
// output is dropped. false/EBADF for a handle that is not open.
bool SerialClose(CommHandle h);

// Sets the capacity of the input queue and of the output queue in bytes (each
// 1 to kSerialMaxQueue). Bytes already queued are kept when a queue shrinks.
bool SerialSetupQueues(CommHandle h, std::size_t inQueue, std::size_t outQueue);

// Largest queue size SerialSetupQueues accepts, in bytes.
inline constexpr std::size_t kSerialMaxQueue = 16u * 1024 * 1024;

// The line settings of a port.
struct SerialLine {
    std::uint32_t baudRate = 0;
    std::uint8_t byteSize = 8;   // data bits, 5..8
    std::uint8_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t stopBits = 0;   // 0 one, 1 one and a half, 2 two
    bool outX = false;           // Xon/Xoff flow control on output
    bool inX = false;            // Xon/Xoff flow control on input
    bool outxCtsFlow = false;    // not available: must stay false
    bool outxDsrFlow = false;    // not available: must stay false
    bool parityCheck = false;    // parity errors are detected (with parity on)
    bool errorCharOn = false;    // a byte with a parity error becomes errorChar
    char errorChar = 0;

    bool operator==(const SerialLine&) const = default;
};

// The settings of the port as last applied (right after the open: what the
// device had, in raw mode).
bool SerialGetLine(CommHandle h, SerialLine* line);

// Applies every setting of `line`. Fails with EINVAL, changing nothing, for a
// combination the port cannot take or a driver that refuses or alters a
// setting (a rate within 2 % of the one asked for is accepted). A
// pseudo-terminal takes every setting it can keep and reports no error.
bool SerialSetLine(CommHandle h, const SerialLine& line);

// Raises or drops the DTR output line (does nothing on a port without lines).
bool SerialSetDtr(CommHandle h, bool on);

// Raises or drops the RTS output line (does nothing on a port without lines).
bool SerialSetRts(CommHandle h, bool on);

// Bits of SerialModemStatus: the input lines that are on.
inline constexpr std::uint32_t kModemCts = 0x10;
inline constexpr std::uint32_t kModemDsr = 0x20;
inline constexpr std::uint32_t kModemRing = 0x40;
inline constexpr std::uint32_t kModemRlsd = 0x80;

// Reads the input lines CTS, DSR, RING and RLSD (all off on a port without lines).
bool SerialModemStatus(CommHandle h, std::uint32_t* bits);

// Starts (`on`) or ends a break on the output line once every byte queued
// before this call has left the driver, so that a break keeps its place among
// the bytes; later bytes wait behind it. Returns at once. A port without break
// control (a pseudo-terminal) takes it in order and does nothing.
bool SerialSetBreak(CommHandle h, bool on);

// Sends a break of `length` on the output line once every byte queued before
// this call has left the driver, and ends it by itself; later bytes wait until
// it has ended. Returns at once. A port without break control (a
// pseudo-terminal) takes its time in order and sends nothing.
bool SerialSendBreak(CommHandle h, std::chrono::milliseconds length);

// Drops the bytes received and not yet read (`input`: the input queue and the
// driver's) and the bytes queued and not yet sent (`output`: the output queue
// and the driver's). Returns at once; a break waiting behind dropped bytes
// comes at once. Writes waiting for room and a drain watch go on as the
// queue is empty.
bool SerialPurge(CommHandle h, bool input, bool output);

// Bits of SerialTakeLineErrors: the line errors the driver counted.
inline constexpr std::uint32_t kLineErrOverrun = 0x02;  // a byte was lost (the device or the driver's buffer overran)
inline constexpr std::uint32_t kLineErrParity = 0x04;   // a byte came with a parity error
inline constexpr std::uint32_t kLineErrFrame = 0x08;    // a byte came with a framing error
inline constexpr std::uint32_t kLineErrBreak = 0x10;    // a break was received

// Gives the line errors noted since the last call (kLineErr* bits) and
// forgets them. They are noted while kEvErr or kEvBreak is in the event mask,
// on drivers that count them (never on a pseudo-terminal, which reads as 0).
bool SerialTakeLineErrors(CommHandle h, std::uint32_t* errors);

// Port events that SerialWaitEvent reports.
inline constexpr std::uint32_t kEvRxChar = 0x0001;  // bytes arrived in the input queue
inline constexpr std::uint32_t kEvCts = 0x0008;     // CTS changed
inline constexpr std::uint32_t kEvDsr = 0x0010;     // DSR changed
inline constexpr std::uint32_t kEvRlsd = 0x0020;    // RLSD (carrier) changed
inline constexpr std::uint32_t kEvBreak = 0x0040;   // a break was received
inline constexpr std::uint32_t kEvErr = 0x0080;     // a line error (overrun, parity, framing)
inline constexpr std::uint32_t kEvRing = 0x0100;    // RING changed

// Chooses the events SerialWaitEvent reports and forgets the events noted so
// far; a wait under way in another thread returns with no event.
bool SerialSetEventMask(CommHandle h, std::uint32_t mask);

// Blocks until an event of the mask has happened since the last wait returned,
// then gives those events in *mask and forgets them. Gives true with *mask 0
// when the handle is closed (or the mask set) by another thread meanwhile.
// Fails with the device's error (EIO when it went away) once no noted event is
// left to report; the bytes still queued can be read after that.
bool SerialWaitEvent(CommHandle h, std::uint32_t* mask);

// Number of bytes waiting in the input queue.
bool SerialInputQueued(CommHandle h, std::uint32_t* count);

// Takes up to `n` bytes from the input queue without blocking; *got may be 0.
bool SerialRead(CommHandle h, void* buf, std::uint32_t n, std::uint32_t* got);

// Queues `n` bytes for output behind any earlier ones and waits at most `wait`
// until what is left to send fits the output queue (its size set by
// SerialSetupQueues), as a driver's transmit buffer takes a write; true also
// when it is still under way then (it goes on in the background, in order).
// With a zero `wait` it only queues the bytes and returns. Fails when the
// handle is closed or the device failed, and with EAGAIN when the output
// backlog (kSerialMaxBacklog) has had no room for them within `wait`; an
// empty backlog takes any `n`.
bool SerialWrite(CommHandle h, const void* data, std::uint32_t n, std::chrono::milliseconds wait);

// Most output bytes a handle holds back before writers must wait.
inline constexpr std::size_t kSerialMaxBacklog = 16u * 1024 * 1024;

// Number of output bytes queued that the device has not taken yet.
bool SerialOutputQueued(CommHandle h, std::uint32_t* count);

// Asks to be told when no more than `bound` output bytes wait any more. When
// more wait now, keeps `onDrained` and sets *armed: it is called once, on the
// handle's I/O thread when the backlog has drained that far, or on the thread
// that closes the handle or when the device fails (there is nothing left to
// wait for then). Otherwise *armed is false and `onDrained` is not kept. A
// watch replaces one still armed, which is then never called. `onDrained`
// must only signal (post a message); it runs without the handle's locks.
bool SerialWatchDrain(CommHandle h, std::size_t bound, std::function<void()> onDrained, bool* armed);
