#include "serial/CommPort.h"

#include "platform/Messages.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Names the record whose open is under way, so that a second open of the same
// record (the window thread and a reopening reader) fails at once.
std::atomic<CommPort*> g_openMarker{nullptr};

// The reader thread's own pending error text and whether this is a reader.
thread_local char t_szReaderError[256];
thread_local bool t_inReader = false;

char* ErrorText(CommPort* port) { return t_inReader ? t_szReaderError : port->szError; }

void ClearError(CommPort* port) { std::memset(ErrorText(port), 0, sizeof port->szError); }

// Holds the open marker for one open; gives it up on every way out.
class OpenMarker {
public:
    explicit OpenMarker(CommPort* port) {
        CommPort* cur = g_openMarker.load();
        do {
            if (cur == port) return;
        } while (!g_openMarker.compare_exchange_weak(cur, port));
        m_held = true;
    }
    ~OpenMarker() {
        if (m_held) g_openMarker.store(nullptr);
    }
    bool held() const { return m_held; }

private:
    bool m_held = false;
};

SerialLine LineFromRecord(const CommPort* port, SerialLine line) {
    line.baudRate = port->nBaudRate;
    line.parity = static_cast<std::uint8_t>(port->nParity);
    line.stopBits = static_cast<std::uint8_t>(port->nStopBits);
    line.byteSize = static_cast<std::uint8_t>(port->nByteSize);
    line.outX = (port->nOutX & 1) != 0;
    line.inX = (port->nInX & 1) != 0;
    line.outxCtsFlow = false;
    line.outxDsrFlow = false;
    if (port->nParity != 0) {
        line.parityCheck = true;
        line.errorCharOn = true;
        line.errorChar = port->chErrorChar;
    }
    return line;
}

// Closes a handle that failed to configure, keeping errno for the report.
BOOL FailOpen(CommPort* port, CommHandle h, BOOL bReport, const char* text) {
    int err = errno;
    if (h != kInvalidComm) SerialClose(h);
    errno = err;
    if (bReport) CommSetError(port, text);
    return FALSE;
}

// Joins readers that have ended; the caller holds readersLock.
void ReapReaders(CommPort* port) {
    auto& rs = port->readers;
    for (auto it = rs.begin(); it != rs.end();) {
        if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = rs.erase(it);
        } else {
            ++it;
        }
    }
}

bool StartReader(CommPort* port, std::uint64_t generation, CommHandle h) {
    std::lock_guard lock(port->readersLock);
    ReapReaders(port);
    CommReader reader;
    reader.finished = std::make_shared<std::atomic<bool>>(false);
    try {
        reader.thread = std::thread([port, generation, h, done = reader.finished] {
            CommReaderThread(port, generation, h);
            done->store(true);
        });
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
    port->readers.push_back(std::move(reader));
    return true;
}

// Opens the port a settings value names. A path (holding '/') is opened once;
// a bare name ("ttyUSB0", "COM3") as given and then as a device under /dev.
// When both tries fail, errno is the one that tells more: not "no such file"
// when the other try found the device but could not open it.
CommHandle OpenByName(const std::string& name) {
    CommHandle h = SerialOpen(name);
    if (h != kInvalidComm || name.find('/') != std::string::npos) return h;
    const int asGiven = errno;
    h = SerialOpen(SerialNamespaceName(name));
    if (h == kInvalidComm && errno == ENOENT) errno = asGiven;
    return h;
}

// Opens the record's port. A reader that reopens passes its generation: the
// attempt is dropped silently when the channel was closed or opened anew since.
BOOL OpenForGeneration(CommPort* port, BOOL bReport, std::uint64_t expectedGeneration) {
    OpenMarker marker(port);
    if (!marker.held()) return FALSE;
    std::lock_guard lock(port->openLock);
    if (expectedGeneration != 0 && port->nGeneration.load() != expectedGeneration) return FALSE;

    port->bOpen = 0;
    CommHandle old = port->hComm.exchange(kInvalidComm);
    if (old != kInvalidComm) SerialClose(old);

    CommHandle h = OpenByName(port->szPortName);
    if (h == kInvalidComm) return FailOpen(port, h, bReport, "RS232C Open Error");
    if (!SerialSetupQueues(h, kCommQueue, kCommQueue))
        return FailOpen(port, h, bReport, "RS232C SetupComm Error");
    SerialLine line;
    SerialGetLine(h, &line);
    if (!SerialSetLine(h, LineFromRecord(port, line)))
        return FailOpen(port, h, bReport, "RS232C SetCommState Error");

    if (bReport) ClearError(port);
    const int wasRunning = port->bRun.load();
    port->hComm = h;
    port->bOpen = 1;
    port->bRun = 1;
    const std::uint64_t generation = ++port->nGeneration;
    if (!StartReader(port, generation, h)) {
        // No thread could be made: the open as a whole fails.
        port->hComm = kInvalidComm;
        port->bOpen = 0;
        port->bRun = wasRunning;
        return FailOpen(port, h, bReport, "RS232C Open Error");
    }
    return TRUE;
}

bool Serving(CommPort* port, std::uint64_t generation) {
    return port->bOpen.load() && port->nGeneration.load() == generation;
}

// Posts one hand-off and waits for the window's answer, at most kAckWait.
void Handoff(CommPort* port, CommBatch batch) {
    const std::uint64_t seq = ++port->nPosted;
    batch.nSeq = seq;
    {
        std::lock_guard lock(port->handoffLock);
        port->handoffs.push_back(std::move(batch));
    }
    port->hWnd->PostMessage(WM_COMM_DATA, reinterpret_cast<std::uintptr_t>(port),
                            static_cast<std::intptr_t>(seq));
    port->hAckEvent.Wait(seq, kAckWait);
}

void HandoffError(CommPort* port) {
    CommBatch batch;
    batch.strError = t_szReaderError;
    std::memset(t_szReaderError, 0, sizeof t_szReaderError);
    Handoff(port, std::move(batch));
}

// After a failed wait or read: tries to open the port again about once a
// second until it opens or the channel is closed.
void ReopenLoop(CommPort* port, std::uint64_t generation) {
    for (;;) {
        if (OpenForGeneration(port, TRUE, generation)) return;  // a new reader took over
        if (!port->bRun.load() || port->nGeneration.load() != generation) return;
        HandoffError(port);  // may carry no text (attempt refused): then it logs nothing
        port->stopEvent.Wait(kReopenPause);
        if (!port->bRun.load() || port->nGeneration.load() != generation) return;
    }
}

enum class PassEnd { Continue, EndThread };

// Gathers what arrives while bytes keep coming, at most kCommBlock, and hands
// it to the window as one batch.
PassEnd ReadingPass(CommPort* port, std::uint64_t generation, CommHandle h,
                    std::vector<unsigned char>& gather) {
    std::uint32_t gathered = 0;
    for (;;) {
        std::uint32_t queued = 0;
        if (!SerialInputQueued(h, &queued) || queued == 0) break;
        if (gathered + queued > kCommBlock) break;  // the rest waits in the port's queue
        std::uint32_t got = 0;
        if (!SerialRead(h, gather.data() + gathered, queued, &got)) {
            if (!Serving(port, generation)) return PassEnd::EndThread;
            CommSetError(port, "RS232C ReadFile Error");
            HandoffError(port);
            ReopenLoop(port, generation);
            return PassEnd::EndThread;
        }
        gathered += got;
        std::this_thread::sleep_for(kGatherPause);
    }
    if (Serving(port, generation) && gathered > 0) {
        CommBatch batch;
        batch.data.assign(gather.begin(), gather.begin() + gathered);
        Handoff(port, std::move(batch));
    }
    return PassEnd::Continue;
}

void LowerThreadPriority() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, nice + 1);
}

}  // namespace

void HandoffAck::Set(std::uint64_t seq) {
    {
        std::lock_guard lock(m_mutex);
        m_acked = std::max(m_acked, seq);
    }
    m_cv.notify_all();
}

bool HandoffAck::Wait(std::uint64_t seq, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_releaseAll || m_acked >= seq; });
}

void HandoffAck::ReleaseAll() {
    {
        std::lock_guard lock(m_mutex);
        m_releaseAll = true;
    }
    m_cv.notify_all();
}

void CommInit(CommPort* port, MessageWindow* wnd) {
    port->hComm = kInvalidComm;
    port->hWnd = wnd;
    port->bOpen = 0;
    port->bRun = 0;
    std::memset(port->szError, 0, sizeof port->szError);
}

BOOL CommOpen(CommPort* port, BOOL bReport) { return OpenForGeneration(port, bReport, 0); }

BOOL CommWrite(CommPort* port) {
    if (port->bOpen.load() && port->nTxLen > 0) {
        if (!SerialWrite(port->hComm.load(), port->txBuf.get(), port->nTxLen, kWriteWait)) {
            CommSetError(port, "RS232C Write Error");
            return FALSE;
        }
    }
    std::memset(port->szError, 0, sizeof port->szError);
    return TRUE;
}

char* CommSetError(CommPort* port, const char* text) {
    const int err = errno;
    std::string message = std::string(text) + "(" + SystemErrorText(err) + ")";
    char* out = ErrorText(port);
    std::memset(out, 0, sizeof port->szError);
    std::memcpy(out, message.data(), std::min(message.size(), sizeof port->szError - 1));
    return out;
}

void CommClose(CommPort* port) {
    std::lock_guard lock(port->openLock);
    port->bOpen = 0;
    port->bRun = 0;
    ++port->nGeneration;
    CommHandle h = port->hComm.exchange(kInvalidComm);
    if (h != kInvalidComm) SerialClose(h);
}

void CommShutdown(CommPort* port) {
    CommClose(port);
    port->stopEvent.Set();
    port->hAckEvent.ReleaseAll();
    for (;;) {
        std::vector<CommReader> readers;
        {
            std::lock_guard lock(port->readersLock);
            readers.swap(port->readers);
        }
        if (readers.empty()) break;
        for (auto& r : readers) r.thread.join();
    }
}

CommBatch CommTakeHandoff(CommPort* port) {
    std::lock_guard lock(port->handoffLock);
    if (port->handoffs.empty()) return {};
    CommBatch batch = std::move(port->handoffs.front());
    port->handoffs.pop_front();
    return batch;
}

void CommAcknowledge(CommPort* port, std::uint64_t seq) { port->hAckEvent.Set(seq); }

void CommReaderThread(CommPort* port, std::uint64_t generation, CommHandle h) {
    t_inReader = true;
    LowerThreadPriority();
    if (!SerialSetEventMask(h, kEvRxChar | kEvCts | kEvDsr | kEvRlsd | kEvRing)) {
        if (!Serving(port, generation)) return;
        CommSetError(port, "RS232C SetCommMask Error");
        HandoffError(port);
        return;
    }
    std::vector<unsigned char> gather(kCommBlock + 1);
    // Bytes that came between the open and the mask raised no event: they are
    // handed over now instead of waiting for the next byte to arrive.
    std::uint32_t queued = 0;
    if (SerialInputQueued(h, &queued) && queued > 0 &&
        ReadingPass(port, generation, h, gather) == PassEnd::EndThread)
        return;
    while (Serving(port, generation)) {
        std::uint32_t mask = 0;
        if (!SerialWaitEvent(h, &mask)) {
            if (!port->bRun.load() || port->nGeneration.load() != generation) return;
            CommSetError(port, "RS232C Read Error");
            HandoffError(port);
            ReopenLoop(port, generation);
            return;
        }
        if (mask & kEvRxChar) {
            if (ReadingPass(port, generation, h, gather) == PassEnd::EndThread) return;
        } else {
            Handoff(port, CommBatch{});  // a line changed, or the wait ended with the close
        }
    }
}
