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
inline constexpr std::chrono::milliseconds kGatherPause{50};  // pause between reads of one pass
inline constexpr std::chrono::milliseconds kAckWait{10000};   // longest wait for the window's answer
inline constexpr std::chrono::milliseconds kReopenPause{1000};  // pause between reopen attempts

// One hand-off from the reader to the window: an error text, or the bytes of
// one reading pass, or nothing (a line changed, or the wait ended).
struct CommBatch {
    std::uint64_t nSeq = 0;
    std::string strError;
    std::vector<unsigned char> data;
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

// The serial channel record; the window holds one. Settings fields are
// written by the window thread only while the channel is down, and read under
// openLock by whichever thread opens the port.
struct CommPort {
    char szPortName[64] = {};
    std::uint32_t nBaudRate = 0;
    std::int32_t nParity = 0;
    std::int32_t nStopBits = 0;
    std::int32_t nByteSize = 0;
    std::int32_t nOutX = 0;
    std::int32_t nInX = 0;
    char chErrorChar = 0;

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
    // Changes with every successful open and every close: a reader serves one
    // generation and ends once it has passed.
    std::atomic<std::uint64_t> nGeneration{0};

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
// this record is already under way on another thread.
BOOL CommOpen(CommPort* port, BOOL bReport);

// Writes the first nTxLen bytes of txBuf, waiting at most kWriteWait; bytes
// still under way then go on in order. FALSE only when the write failed.
BOOL CommWrite(CommPort* port);

// Stores "text(system message for errno)" as the calling thread's error text
// and returns it.
char* CommSetError(CommPort* port, const char* text);

// Stops the channel: flags first, then the handle, so that the reader tells a
// close from a failure. Does not wait for the reader.
void CommClose(CommPort* port);

// Stops the channel for good and waits for every reader thread to end. Call
// before the record and its window go away.
void CommShutdown(CommPort* port);

// Window thread: takes the oldest hand-off, or an empty batch when none waits.
CommBatch CommTakeHandoff(CommPort* port);

// Window thread: answers hand-off `seq`, releasing the reader.
void CommAcknowledge(CommPort* port, std::uint64_t seq);

// The reader thread's body; exposed for the record's own use.
void CommReaderThread(CommPort* port, std::uint64_t generation, CommHandle handle);
