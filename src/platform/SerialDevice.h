#pragma once
// One open serial device behind a CommHandle: its settings, its input and
// output queues, the port events noted for SerialWaitEvent, and the I/O thread
// that moves bytes between the queues and the device. Methods return 0 or an
// errno value; SerialPort.cpp turns that into errno.
#include "platform/SerialBuffers.h"
#include "platform/SerialPort.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <linux/serial.h>
#include <mutex>
#include <thread>
#include <vector>

class SerialDevice {
public:
    // Takes ownership of `fd`, an open terminal in raw mode; `virtualPort` for a
    // pseudo-terminal, `modemLines` when the device answers TIOCMGET,
    // `lineCounts` when it answers TIOCGICOUNT.
    SerialDevice(int fd, bool virtualPort, bool modemLines, bool lineCounts, const SerialLine& line);
    // Stops the I/O thread if it still runs and closes the device.
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Starts the I/O thread; call once, before the device is shared.
    int Start();
    // Marks the device closed, releases every blocked caller and ends the I/O
    // thread (joined unless called on it). The fd stays open until destruction.
    void Shutdown();

    int SetupQueues(std::size_t inQueue, std::size_t outQueue);
    int GetLine(SerialLine* line);
    int SetLine(const SerialLine& line);
    // Raises (`on`) or drops the modem output lines in `tiocmBits`.
    int SetModemLines(int tiocmBits, bool on);
    int ModemStatus(std::uint32_t* bits);
    int SetBreak(bool on);
    int SendBreak(std::chrono::milliseconds length);
    int Purge(bool input, bool output);
    int TakeLineErrors(std::uint32_t* errors);
    int SetEventMask(std::uint32_t mask);
    int WaitEvent(std::uint32_t* mask);
    int InputQueued(std::uint32_t* count);
    int Read(void* buf, std::uint32_t n, std::uint32_t* got);
    int Write(const void* data, std::uint32_t n, std::chrono::milliseconds wait);
    int OutputQueued(std::uint32_t* count);
    int WatchDrain(std::size_t bound, std::function<void()> onDrained, bool* armed);

private:
    // What the I/O thread waits for in one poll.
    struct PollPlan {
        short events = 0;
        int timeoutMs = -1;
        bool sampleModem = false;
        bool sampleCounts = false;
    };

    // A break to start or end once the output queued before it has gone.
    struct BreakMark {
        std::uint64_t at;  // m_takenTotal at which it is due
        bool on;
        // A timed break (on): how long it lasts; it ends by itself.
        std::chrono::milliseconds length{0};
        // The end of a timed break under way is due no sooner than this.
        std::chrono::steady_clock::time_point notBefore{};
    };

    // Queues a break to start (`on`) or end once the output queued so far has
    // gone; a started one with a `length` ends by itself after it.
    int QueueBreak(bool on, std::chrono::milliseconds length);
    void IoLoop();
    void RunIo();
    PollPlan PlanLocked();
    bool ServiceDevice(short revents);
    bool ReadInput();
    bool WriteOutput();
    // Starts or ends the breaks that are due, unless the driver still sends
    // what came before the first of them.
    void ServiceBreaks();
    void SampleModem();
    void SampleCounts();
    void Fail(int err);
    void NoteLocked(std::uint32_t events);
    int UsableLocked() const;
    bool OutputRoomLocked(std::uint32_t n) const;
    void AppendOutputLocked(const std::uint8_t* data, std::uint32_t n);
    // Queues `n` bytes for output: 0, or ENOMEM when they do not fit in memory.
    int QueueOutputLocked(const void* data, std::uint32_t n);
    // A write that never waits: straight to the device while nothing is
    // queued, the rest queued for the I/O thread.
    int WriteNow(const void* data, std::uint32_t n);
    std::size_t PendingOutputLocked() const { return m_out.size() - m_outHead; }
    // The output before the first break has been taken from the queue.
    bool BreakReachedLocked() const { return !m_breaks.empty() && m_takenTotal >= m_breaks.front().at; }
    // The first break may be started or ended now (`now` the time at hand).
    bool BreakDueLocked(std::chrono::steady_clock::time_point now) const {
        return BreakReachedLocked() && now >= m_breaks.front().notBefore;
    }
    // How long the I/O thread may sleep while the first break is reached but not yet done.
    std::chrono::milliseconds BreakWaitLocked() const;
    // Records that the break of `mark` was started or ended at `now`: the mark
    // goes, or a timed break's mark turns into its end, due once its length is over.
    void BreakDoneLocked(const BreakMark& mark, std::chrono::steady_clock::time_point now);
    // Bytes the I/O thread may write before the next break.
    std::size_t WritableLocked() const;
    // True when a Write waits and what it waits for may have come: room for
    // its bytes, or the queue down to its capacity. A device takes output a
    // few KiB at a time; waking the waiting threads for every piece would
    // cost more than writing it.
    bool OutputWaiterDueLocked() const;
    // The drain watch, taken when it is due (or, with `always`, when there is
    // one); the caller runs it once it has let go of m_mutex.
    std::function<void()> TakeDrainWatchLocked(bool always);
    void Wake();
    void DrainWake();

    const int m_fd;
    const bool m_virtualPort;
    const bool m_modemLines;
    const bool m_lineCounts;
    int m_wakeFd = -1;          // eventfd in the I/O thread's poll: new output, room, mask, close
    std::thread m_io;
    std::mutex m_lineMutex;     // one SetLine at a time
    // Held by the I/O thread from a read() of the device until its bytes are
    // queued, and from a write() until the queue has let go of them; a purge
    // holds it too, so that no byte slips past a purge. Taken before m_mutex.
    std::mutex m_ioMutex;

    std::mutex m_mutex;         // guards everything below
    std::condition_variable m_changed;  // events noted, output written, failure, close
    bool m_closed = false;
    int m_failure = 0;          // errno of the device's failure; 0 while it works
    SerialLine m_line;
    ByteRing m_in;
    ParityMarkDecoder m_decoder;
    std::vector<std::uint8_t> m_out;  // output not yet written, from m_outHead on
    std::size_t m_outCapacity;        // output a finished write may leave queued
    std::size_t m_outHead = 0;
    std::uint64_t m_queuedTotal = 0;   // output bytes ever queued
    std::uint64_t m_takenTotal = 0;    // output bytes ever handed to the driver or purged
    std::deque<BreakMark> m_breaks;    // breaks waiting for the output before them, oldest first
    int m_outputWaiters = 0;            // Writes waiting for room or for the queue to come down
    std::uint32_t m_roomWanted = 0;     // bytes the Write waiting for room has (0: none waits for room)
    std::function<void()> m_onDrained;  // the drain watch (SerialWatchDrain), or empty
    std::size_t m_drainBound = 0;       // the backlog it waits for
    std::uint32_t m_mask = 0;
    std::uint32_t m_noted = 0;
    std::uint64_t m_maskGeneration = 0;
    bool m_modemKnown = false;  // m_modemBits is a sample to compare with
    std::uint32_t m_modemBits = 0;
    std::uint32_t m_lineErrors = 0;  // kLineErr* noted since SerialTakeLineErrors

    // Owned by the I/O thread (the chunk also by a purge, under m_ioMutex).
    std::vector<std::uint8_t> m_rawIn;
    std::vector<std::uint8_t> m_decodedIn;
    std::vector<std::uint8_t> m_chunkOut;  // the next output, copied from m_outHead on
    std::size_t m_chunkAt = 0;             // where its unwritten part starts
    std::size_t m_chunkEnd = 0;            // where it ends
    std::atomic<bool> m_breakOn{false};    // the I/O thread started a break and has not ended it
    bool m_countsKnown = false;            // m_counts is a sample to compare with
    serial_icounter_struct m_counts{};     // the driver's line error counters at the last sample
};

// The kModem* bits of a TIOCMGET result.
std::uint32_t ModemBitsFromTiocm(int tiocm);
