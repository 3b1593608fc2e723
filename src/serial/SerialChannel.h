#pragma once
// The relay's serial side on the event loop: one port opened with its
// settings, its reading passes, its ordered output, and the reopen that
// follows a failure. Everything runs on the loop's thread; nothing waits.
//
// Device to network (dev_to_net): the loop reports bytes, the channel reads
// them into the pass under way; the pass ends when no byte has come for the
// gather pause (GATHER, 0 to 50 ms; 0: every read is a pass), a second after
// its first byte, or before it would pass kCommBlock bytes; the pass is then
// handed to the owner as one block.
//
// Network to device (net_to_dev): Write queues a block behind the ones before
// it and returns at once; the queue is written in order. The owner holds the
// network back while Backlog() is above its mark, and is told through
// onDrained when it has fallen to it.
#include "platform/SerialLine.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

inline constexpr std::uint32_t kCommBlock = 102400;             // most bytes of one pass or one write
inline constexpr std::size_t kCommQueue = 102400;                // the port's output queue
inline constexpr std::chrono::milliseconds kGatherPause{50};    // longest pause after a read during which a pass goes on
inline constexpr std::chrono::milliseconds kPassLimit{1000};    // longest a pass lasts from its first read
inline constexpr std::chrono::milliseconds kReopenPause{1000};  // pause between reopen attempts

// What a channel opens with.
struct SerialChannelSettings {
    std::string portName;  // as the settings name it (PORT)
    LineSettings line;
    std::chrono::milliseconds gather = kGatherPause;  // 0 to kGatherPause
    bool dtr = false;
    bool rts = false;
};

// A failure of the channel: which operation (the log's text for it, such as
// "RS232C Open Error") and the system's error.
struct SerialFailure {
    const char* what = "";
    std::error_code ec;
};

class SerialChannel {
public:
    // What the channel tells its owner, on the loop's thread. None of them
    // may destroy the channel.
    struct Events {
        // One reading pass: 1 to kCommBlock bytes.
        std::function<void(std::shared_ptr<std::vector<unsigned char>> block)> onBlock;
        // The port failed ("RS232C Read Error" or "RS232C Write Error"): what
        // was gathered has come with onBlock, what waited for output is
        // dropped, and the channel tries to open the port again at once and
        // then every kReopenPause. Or a reopen attempt failed (the texts of Open).
        std::function<void(const SerialFailure& failure)> onFailed;
        // The port is open again after a failure; its output lines are set again.
        std::function<void()> onReopened;
        // The input lines changed, or line errors came (kLineErr* bits, 0 when
        // none). Sampled on a port with modem lines only.
        std::function<void(std::uint32_t modemBits, std::uint32_t lineErrors)> onLines;
        // The output backlog has fallen to the mark given to WatchDrain.
        std::function<void()> onDrained;
    };

    SerialChannel(asio::io_context& io, Events events);
    ~SerialChannel();
    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    // Opens and configures the port, sets its output lines and starts
    // reading (a channel open before is closed first). On failure nothing
    // stays open and the failure tells why: "RS232C Open Error" when the
    // port does not open, "RS232C SetCommState Error" when it refuses the
    // line settings.
    bool Open(const SerialChannelSettings& settings, SerialFailure* failure);
    // Closes the port, or ends the reopening; drops what waits for it.
    void Close();
    // Open, or reopening after a failure.
    bool Running() const;
    // The port failed and is being reopened.
    bool Reopening() const;
    // The settings it opened with (line settings as changed since).
    const SerialChannelSettings& Settings() const;

    // Queues `block` behind what waits; false while not open (closed or
    // reopening: the block is dropped).
    bool Write(std::shared_ptr<const std::vector<unsigned char>> block);
    // Bytes queued and not yet taken by the driver.
    std::size_t Backlog() const;
    // Asks for onDrained once the backlog is at `mark` or below (as the
    // device takes the bytes, or they are dropped by a purge or a failure);
    // true when it is above now (else nothing is asked and nothing comes).
    // A later call replaces the mark; Close forgets it.
    bool WatchDrain(std::size_t mark);

    // The output lines, now (and again at every reopen): the first error of
    // the two; EBADF while closed (they are kept for the next Open), none
    // while reopening (they are set once the port is open again).
    std::error_code SetLines(bool dtr, bool rts);
    // The input lines (kModem* bits) as last read.
    std::uint32_t ModemLines() const;
    // Applies new line settings to the open port; on success a reopen keeps
    // them. Fails ("RS232C SetCommState Error") for settings the port
    // refuses, changing nothing, and while not open (EBADF).
    bool SetLine(const LineSettings& line, SerialFailure* failure);
    // Starts or ends a break once the bytes queued before have left the
    // driver; bytes queued after it wait behind it. Fails ("RS232C Break
    // Error", EBADF) while not open.
    bool SetBreak(bool on, SerialFailure* failure);
    // Sends a break of `length` that ends by itself, once the bytes queued
    // before have left; bytes written after it wait until it has ended.
    bool SendBreak(std::chrono::milliseconds length, SerialFailure* failure);
    // Drops what was received and not yet handed over (`input`: the pass
    // under way and the driver's), and what waits to be sent (`output`: the
    // queue, the write under way and the driver's; a break waiting behind
    // them comes at once, and onDrained follows when watched). Fails
    // ("RS232C Purge Error") while not open (EBADF) or when the driver
    // refuses.
    bool Purge(bool input, bool output, SerialFailure* failure);
    // How many times the port was opened (a reopen counts).
    std::uint64_t Opens() const;
    // When bytes last came from the device (an answer being gathered counts).
    std::chrono::steady_clock::time_point LastInput() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
