#pragma once
// The serial channel record and its operations: open and configure the port,
// write to it, and the reader thread that hands what arrives to the window.
#include "platform/Event.h"
#include "platform/MessageWindow.h"
#include "platform/SerialPort.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

inline constexpr std::uint32_t kCommBlock = 102400;          // most bytes of one batch or write
inline constexpr std::size_t kCommBufSize = 102656;          // rxBuf and txBuf
inline constexpr std::size_t kCommQueue = 102400;            // input and output queue of the port
inline constexpr std::chrono::milliseconds kWriteWait{1000};  // longest wait of one write
inline constexpr std::chrono::milliseconds kGatherPause{50};  // longest pause after a read during which a pass goes on
inline constexpr std::chrono::milliseconds kPassLimit{1000};  // longest a pass lasts from its first read
inline constexpr std::chrono::milliseconds kAckWait{10000};   // longest wait for the window's answer
inline constexpr std::chrono::milliseconds kReopenPause{1000};  // pause between reopen attempts

// One hand-off from the reader to the window. It is one of: an error text
// (nothing else counts then); the bytes of one reading pass; the port open
// again after a failure (`reopened`); or nothing (a line changed, a line
// error, or the wait ended).
struct CommBatch {
    std::uint64_t nSeq = 0;
    std::string strError;             // an error to log, "text(system message)"
    std::vector<unsigned char> data;  // the bytes of one pass, 1 to kCommBlock
    bool reopened = false;            // the reader opened the port again: the relay goes on
    std::uint32_t nEvents = 0;        // the port events (kEv*) that started it; 0 when the wait just ended
    std::uint32_t nModemStatus = 0;   // the input lines (kModem*) read right before the hand-off
    std::uint32_t nLineErrors = 0;    // the line errors (kLineErr*) noted since the last hand-off
    std::uint64_t nInputPurges = 0;   // the record's purge count when the pass began (the channel's own use)
};

// The window's answer to the reader's hand-offs. The reader waits for the
// answer to its own post; a late answer to an earlier post does not count.
class HandoffAck {
public:
    // The window has consumed hand-off `seq` (and every earlier one).
    void Set(std::uint64_t seq);
    // Waits until hand-off `seq` is answered or `timeout` has passed.
    bool Wait(std::uint64_t seq, std::chrono::milliseconds timeout);
    // Answers everything, now and later (the channel is being torn down).
    void ReleaseAll();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_acked = 0;
    bool m_releaseAll = false;
};

struct CommReader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

// What one reader thread serves, fixed when the port opened.
struct CommReaderJob {
    std::uint64_t generation = 0;  // the open it belongs to
    CommHandle handle = kInvalidComm;
    std::chrono::milliseconds gather = kGatherPause;  // the pause after a read that a pass waits for more
    bool reopened = false;  // the open was the reader's reopen after a failure
};

// The serial channel record; the window holds one. Settings fields are
// written by the window thread, while the channel is down or, by
// CommSetLine, under openLock, and read under openLock by whichever thread
// opens the port.
struct CommPort {
    char szPortName[64] = {};
    std::uint32_t nBaudRate = 0;
    std::int32_t nParity = 0;
    std::int32_t nStopBits = 0;
    std::int32_t nByteSize = 0;
    std::int32_t nOutX = 0;
    std::int32_t nInX = 0;
    char chErrorChar = 0;
    // The pause after a read, in ms, during which more bytes join the pass
    // (0 to 50; 0: each read is a block). Read by the open.
    std::int32_t nGatherMs = static_cast<std::int32_t>(kGatherPause.count());

    // Window thread only: the batch being handled and the bytes being written.
    std::unique_ptr<unsigned char[]> rxBuf = std::make_unique<unsigned char[]>(kCommBufSize);
    std::unique_ptr<unsigned char[]> txBuf = std::make_unique<unsigned char[]>(kCommBufSize);
    std::uint32_t nRxLen = 0;
    std::uint32_t nTxLen = 0;

    std::atomic<CommHandle> hComm{kInvalidComm};
    HandoffAck hAckEvent;
    MessageWindow* hWnd = nullptr;
    std::atomic<int> bOpen{0};
    std::atomic<int> bRun{0};

    // The window thread's pending error text "%s(%s)"; the reader keeps its own
    // and sends it inside its hand-off, so neither erases the other's.
    char szError[256] = {};

    // Serialises opening and closing between the window thread and a reader
    // that reopens the port.
    std::mutex openLock;
    // The open marker: set while an open of this record is under way, so that
    // a second open of it (the window thread and a reopening reader) fails at once.
    std::atomic<bool> bOpening{false};
    // Guards the reopen watch, and the moves out of reopening that call it.
    std::mutex reopenWatchLock;
    std::function<void()> onReopenEnd;  // the reopen watch (CommWatchReopen), or empty
    // Counts the purges of the input: a pass that saw one drops what it
    // gathered before, and a batch from before one loses its bytes.
    std::atomic<std::uint64_t> nInputPurges{0};
    // Changes with every successful open and every close: a reader serves one
    // generation and ends once it has passed.
    std::atomic<std::uint64_t> nGeneration{0};
    // When the reader last read bytes from the device (steady clock, in its
    // ticks since the epoch): an answer being gathered counts as one under way.
    std::atomic<std::int64_t> lastInputTicks{0};

    std::mutex handoffLock;
    std::deque<CommBatch> handoffs;
    std::atomic<std::uint64_t> nPosted{0};

    std::mutex readersLock;
    std::vector<CommReader> readers;
    ManualResetEvent stopEvent;  // set while the channel is torn down for good
};

// Prepares the record: closed, nothing pending, `wnd` receives WM_COMM_DATA.
void CommInit(CommPort* port, MessageWindow* wnd);

// Opens and configures the port from the record's settings and starts the
// reader thread. With bReport, a failure leaves its text in the calling
// thread's error text and a success clears it. FALSE at once when an open of
// this record is already under way on another thread. Set the settings
// fields, nGatherMs included, before; they are read under openLock.
BOOL CommOpen(CommPort* port, BOOL bReport);

// Writes the first nTxLen bytes of txBuf, waiting at most kWriteWait; bytes
// still under way then go on in order. FALSE only when the write failed.
BOOL CommWrite(CommPort* port);

// Window thread: queues `len` bytes of `data` for the port behind the bytes
// queued before and returns at once, never waiting for the port; the port's
// output queue holds them (up to kSerialMaxBacklog; CommBacklogGate keeps the
// backlog far below that). Nothing is written while bOpen is clear. FALSE only
// when the write failed outright: the error text ("RS232C Write Error(...)")
// is then in szError; TRUE clears szError.
BOOL CommWriteBytes(CommPort* port, const void* data, std::uint32_t len);

// Stores "text(system message for errno)" as the calling thread's error text
// and returns it.
char* CommSetError(CommPort* port, const char* text);

// Stops the channel: flags first, then the handle, so that the reader tells a
// close from a failure. Does not wait for the reader. Calls the reopen watch.
void CommClose(CommPort* port);

// Stops the channel for good and waits for every reader thread to end. Call
// before the record and its window go away.
void CommShutdown(CommPort* port);

// Window thread: takes the oldest hand-off, or an empty batch when none waits.
// A batch whose bytes came before a purge of the input comes without them.
//
// The WM_COMM_DATA handler takes one batch per message and, once done with
// it, answers it with CommAcknowledge(port, batch.nSeq): every batch, empty
// ones too. The reader posts nothing more until then (or kAckWait), so at most
// one batch is in flight. By kind:
// - strError not empty: log it as an error line; nothing else (the lines are
//   not read again).
// - data not empty: log the bytes and send them on; the batch owns them.
// - reopened: log nothing; the port is open again after a failure (the
//   relay's status says so). Network reads held meanwhile are already let go
//   by the gate: nothing to call.
// - none of these: log nothing (a line changed, a line error came, or the
//   wait ended with a close).
// For every batch but an error, while bOpen is set, the input lines are
// nModemStatus as read right before the hand-off, nEvents says which changed
// (kEvCts, kEvDsr, kEvRlsd, kEvRing) and nLineErrors which line errors came.
CommBatch CommTakeHandoff(CommPort* port);

// Window thread: answers hand-off `seq`, releasing the reader.
void CommAcknowledge(CommPort* port, std::uint64_t seq);

// Asks to be told once the channel's port works again or the channel is
// closed. Keeps `onEnd` and returns true when the channel is reopening its
// port now (bRun set, bOpen clear), or still runs on `failed`, a handle the
// caller found failed, which the reader is about to give up (pass
// kInvalidComm when no handle is in question); otherwise returns false and
// does not keep it. `onEnd` is called once, without the record's locks, on
// the thread whose open succeeded or that closed the channel; it must only
// signal (post a message). A watch replaces one still armed, which is then
// never called. Any thread.
bool CommWatchReopen(CommPort* port, CommHandle failed, std::function<void()> onEnd);

// Window thread: applies new line settings to the open port (FALSE while bOpen is clear):
// baudRate, byteSize, parity, stopBits, outX and inX of `line`; parity
// checking and the error character follow the parity as at the open (the
// character is chErrorChar), and there is no hardware flow control. On
// success the record's settings take them too, so that a reopen after a
// failure keeps them. A setting the port refuses changes nothing and gives
// FALSE with "RS232C SetCommState Error(...)" in szError.
BOOL CommSetLine(CommPort* port, const SerialLine& line);

// Window thread: the line settings in effect on the open port; FALSE while
// bOpen is clear.
BOOL CommGetLine(CommPort* port, SerialLine* line);

// Window thread: starts (`on`) or ends a break once the bytes written before
// have left; returns at once (a pseudo-terminal takes it and does nothing).
// FALSE with "RS232C Break Error(...)" in szError when the port is not open or usable.
BOOL CommSetBreak(CommPort* port, bool on);

// Window thread: sends a break of `length` once the bytes written before have
// left, which ends by itself; the bytes written after wait for its end.
// Returns at once (a pseudo-terminal takes its time and sends nothing). FALSE
// with "RS232C Break Error(...)" in szError when the port is not open or usable.
BOOL CommSendBreak(CommPort* port, std::chrono::milliseconds length);

// Window thread: drops what the port has received and not yet handed over
// (`input`: the port's queues, the pass under way and a batch not yet taken)
// and what waits to be sent (`output`: the port's queues). FALSE with
// "RS232C Purge Error(...)" in szError when the port is not open or usable.
BOOL CommPurge(CommPort* port, bool input, bool output);
