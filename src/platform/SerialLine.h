#pragma once
// One RS-232C port on the event loop: opened by name for this process alone,
// with its line settings, its output lines (DTR, RTS), its input lines (CTS,
// DSR, RING, RLSD), break and purge. Bytes are read and written through the
// event loop; everything else answers at once. Errors are values: the
// system's own code (errno on POSIX, GetLastError on Windows) in
// std::system_category(), which SystemErrorText turns into the user's text.
// Every call on a closed port fails with EBADF (ERROR_INVALID_HANDLE).
//
// posix/SerialLine.cpp implements it on termios; win/SerialLine.cpp on the
// Win32 communications functions.
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

// The line settings of a port.
struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t byteSize = 8;  // data bits, 5..8
    std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    bool xonXoff = false;       // Xon/Xoff flow control both ways
    // With parity on, a byte received with a parity error becomes this
    // character, NUL included (as the port's own error character does).
    char errorChar = 0;

    bool operator==(const LineSettings&) const = default;
};

// Bits of the input lines.
inline constexpr std::uint32_t kModemCts = 0x10;
inline constexpr std::uint32_t kModemDsr = 0x20;
inline constexpr std::uint32_t kModemRing = 0x40;
inline constexpr std::uint32_t kModemRlsd = 0x80;

// Bits of the line errors a driver counts.
inline constexpr std::uint32_t kLineErrOverrun = 0x02;  // a byte was lost
inline constexpr std::uint32_t kLineErrParity = 0x04;   // a byte came with a parity error
inline constexpr std::uint32_t kLineErrFrame = 0x08;    // a byte came with a framing error
inline constexpr std::uint32_t kLineErrBreak = 0x10;    // a break was received

// The name the system gives the port `name` when it does not open as given:
// on POSIX "COMn" (any case, n >= 1) is "/dev/ttyS<n-1>" and any other bare
// name "/dev/<name>"; on Windows "\\.\<name>".
std::string SerialSystemName(const std::string& name);

// Whether `ec` from a serial operation means the device went away (unplugged,
// or its driver failed it): the port is to be reopened.
bool SerialDeviceGone(const std::error_code& ec);

class SerialLine {
public:
    // Called with the bytes read (after the parity error character took the
    // place of each byte with a parity error), or with the error that ended
    // reading (the device went away): then no further call comes.
    using ReadHandler = std::function<void(const std::error_code& ec, std::size_t n)>;
    // Called once the bytes asked for are all written, or with the error that stopped them.
    using WriteHandler = std::function<void(const std::error_code& ec, std::size_t n)>;

    // A closed port whose I/O runs on `io`.
    explicit SerialLine(asio::io_context& io);
    // Closes the port; handlers under way are called with asio::error::operation_aborted.
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens the port `name`: as given, then (a bare name only) by its system
    // name (SerialSystemName) when that fails. It is opened for this process
    // alone, in raw mode; its rate and stop bits stay as they were (Settings()
    // tells them). Refuses with ENOTTY (ERROR_INVALID_HANDLE on Windows) what
    // is not a serial port, and with the system's code for a busy one.
    std::error_code Open(const std::string& name);
    bool IsOpen() const;
    // Closes the port at once: reads and writes under way end with
    // operation_aborted, unsent output is dropped. Nothing when not open.
    void Close();

    // Applies every setting of `line`. Fails, changing nothing, for a
    // combination the port cannot take (1.5 stop bits with more than 5 data
    // bits) or a driver that refuses or alters a setting (a rate within 2 %
    // of the one asked for is taken). A virtual port (a pseudo-terminal)
    // takes what it can keep and reports no error.
    std::error_code Apply(const LineSettings& line);
    // The settings as last applied (after Open: as the port had them).
    const LineSettings& Settings() const;

    // Raises or drops DTR / RTS (nothing, and no error, on a port without lines).
    std::error_code SetDtr(bool on);
    std::error_code SetRts(bool on);
    // Whether the port has modem lines at all (a pseudo-terminal has none:
    // its input lines read as all off).
    bool HasModemLines() const;
    // The input lines that are on (kModem* bits).
    std::error_code ModemLines(std::uint32_t* bits);
    // The line errors counted since the last call (kLineErr* bits), then forgotten.
    std::error_code TakeLineErrors(std::uint32_t* errors);

    // Starts or ends a break on the output line now (the caller waits for
    // the bytes before it to leave: OutputPending). Nothing on a virtual port.
    std::error_code SetBreak(bool on);
    // Drops what the driver holds: received and not yet read (`input`),
    // written and not yet sent (`output`). With `output`, a write under way
    // ends too: its handler gets operation_aborted and the count it wrote.
    std::error_code Purge(bool input, bool output);
    // Bytes written to the driver that it has not sent yet.
    std::error_code OutputPending(std::size_t* bytes);

    // Reads what comes, at most `size` (1 or more) bytes into `buffer`, and
    // calls `handler` once; one read at a time. The buffer stays the caller's
    // until the handler runs. The handler never runs inside this call.
    void AsyncRead(void* buffer, std::size_t size, ReadHandler handler);
    // Writes all `size` bytes of `data` in order and calls `handler` once;
    // one write at a time. The bytes stay the caller's until the handler
    // runs. The handler never runs inside this call.
    void AsyncWrite(const void* data, std::size_t size, WriteHandler handler);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
