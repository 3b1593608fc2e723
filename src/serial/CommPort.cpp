#include "serial/CommPort.h"

#include "platform/Messages.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The port events the reader waits for.
constexpr std::uint32_t kReaderEvents = kEvRxChar | kEvCts | kEvDsr | kEvRlsd | kEvRing | kEvBreak | kEvErr;

// The reader thread's own pending error text and whether this is a reader.
thread_local char t_szReaderError[256];
thread_local bool t_inReader = false;

char* ErrorText(CommPort* port) { return t_inReader ? t_szReaderError : port->szError; }

void ClearError(CommPort* port) { std::memset(ErrorText(port), 0, sizeof port->szError); }

// Holds the record's open marker for one open; gives it up on every way out.
class OpenMarker {
public:
    explicit OpenMarker(CommPort* port) : m_port(port), m_held(!port->bOpening.exchange(true)) {}
    ~OpenMarker() {
        if (m_held) m_port->bOpening = false;
    }
    OpenMarker(const OpenMarker&) = delete;
    OpenMarker& operator=(const OpenMarker&) = delete;
    bool held() const { return m_held; }

private:
    CommPort* m_port;
    bool m_held;
};

// `current` with the settings a channel takes from `wanted`: rate, data bits,
// parity, stop bits and Xon/Xoff both ways; no hardware flow control; with
// parity on, parity errors checked and the bytes replaced by `errorChar`
// (with parity off, those stay as `current` has them).
SerialLine ChannelLine(SerialLine current, const SerialLine& wanted, char errorChar) {
    current.baudRate = wanted.baudRate;
    current.parity = wanted.parity;
    current.stopBits = wanted.stopBits;
    current.byteSize = wanted.byteSize;
    current.outX = wanted.outX;
    current.inX = wanted.inX;
    current.outxCtsFlow = false;
    current.outxDsrFlow = false;
    if (wanted.parity != 0) {
        current.parityCheck = true;
        current.errorCharOn = true;
        current.errorChar = errorChar;
    }
    return current;
}

// The record's settings as a line (each code its low 8 bits, Xon/Xoff its lowest bit).
SerialLine RecordSettings(const CommPort* port) {
    SerialLine line;
    line.baudRate = port->nBaudRate;
    line.parity = static_cast<std::uint8_t>(port->nParity);
    line.stopBits = static_cast<std::uint8_t>(port->nStopBits);
    line.byteSize = static_cast<std::uint8_t>(port->nByteSize);
    line.outX = (port->nOutX & 1) != 0;
    line.inX = (port->nInX & 1) != 0;
    return line;
}

// The pause after a read that the record asks for, within 0 and kGatherPause.
std::chrono::milliseconds GatherFromRecord(const CommPort* port) {
    return std::chrono::milliseconds(std::clamp<std::int64_t>(port->nGatherMs, 0, kGatherPause.count()));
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

void ReaderThread(CommPort* port, const CommReaderJob& job);

bool StartReader(CommPort* port, const CommReaderJob& job) {
    std::lock_guard lock(port->readersLock);
    ReapReaders(port);
    CommReader reader;
    reader.finished = std::make_shared<std::atomic<bool>>(false);
    try {
        reader.thread = std::thread([port, job, done = reader.finished] {
            ReaderThread(port, job);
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
// attempt is dropped silently when the channel was closed or opened anew
// since. A success hands back the reopen watch in `ended`, to be called once
// no lock is held.
BOOL OpenForGeneration(CommPort* port, BOOL bReport, std::uint64_t expectedGeneration,
                       std::function<void()>* ended) {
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
    if (!SerialSetLine(h, ChannelLine(line, RecordSettings(port), port->chErrorChar)))
        return FailOpen(port, h, bReport, "RS232C SetCommState Error");

    if (bReport) ClearError(port);
    const int wasRunning = port->bRun.load();
    {
        std::lock_guard watch(port->reopenWatchLock);
        port->hComm = h;
        port->bOpen = 1;
        port->bRun = 1;
    }
    CommReaderJob job;
    job.generation = ++port->nGeneration;
    job.handle = h;
    job.gather = GatherFromRecord(port);
    job.reopened = expectedGeneration != 0;
    if (!StartReader(port, job)) {
        // No thread could be made: the open as a whole fails.
        port->hComm = kInvalidComm;
        port->bOpen = 0;
        port->bRun = wasRunning;
        return FailOpen(port, h, bReport, "RS232C Open Error");
    }
    std::lock_guard watch(port->reopenWatchLock);
    *ended = std::exchange(port->onReopenEnd, nullptr);
    return TRUE;
}

// Opens the record's port (see OpenForGeneration) and then calls the reopen watch.
BOOL OpenAndTell(CommPort* port, BOOL bReport, std::uint64_t expectedGeneration) {
    std::function<void()> ended;
    const BOOL opened = OpenForGeneration(port, bReport, expectedGeneration, &ended);
    if (ended) ended();
    return opened;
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

// Hands off a batch that is no error, with the port events that started it,
// the input lines as they are now and the line errors noted since the last one.
void HandoffState(CommPort* port, CommHandle h, std::uint32_t events, CommBatch batch) {
    batch.nEvents = events;
    SerialModemStatus(h, &batch.nModemStatus);  // a closed handle leaves 0
    SerialTakeLineErrors(h, &batch.nLineErrors);
    Handoff(port, std::move(batch));
}

void HandoffError(CommPort* port) {
    CommBatch batch;
    batch.strError = t_szReaderError;
    std::memset(t_szReaderError, 0, sizeof t_szReaderError);
    Handoff(port, std::move(batch));
}

// Tries to open the port again about once a second until it opens or the
// channel is closed.
void ReopenLoop(CommPort* port, std::uint64_t generation) {
    for (;;) {
        if (OpenAndTell(port, TRUE, generation)) return;  // a new reader took over
        if (!port->bRun.load() || port->nGeneration.load() != generation) return;
        HandoffError(port);  // may carry no text (attempt refused): then it logs nothing
        port->stopEvent.Wait(kReopenPause);
        if (!port->bRun.load() || port->nGeneration.load() != generation) return;
    }
}

// The port of a running channel failed: reports `text` with the failure's
// errno and reopens the port. The channel counts as reopening from here on,
// so that nothing more is written to the port that failed.
void FailAndReopen(CommPort* port, std::uint64_t generation, const char* text) {
    CommSetError(port, text);
    {
        std::lock_guard lock(port->openLock);
        if (port->nGeneration.load() == generation && port->bRun.load()) port->bOpen = 0;
    }
    HandoffError(port);
    ReopenLoop(port, generation);
}

enum class PassEnd { Continue, EndThread };

// Gathers what arrives while bytes keep coming, and hands it to the window as
// one batch. The pass ends when the queue is found empty a gather pause after
// a read (at once with no pause), before a read that would take it above
// kCommBlock, or after the first read made kPassLimit or later after its
// first. A purge of the input drops what the pass gathered before it.
PassEnd ReadingPass(CommPort* port, const CommReaderJob& job, std::uint32_t events,
                    std::vector<unsigned char>& gather) {
    const CommHandle h = job.handle;
    std::uint32_t gathered = 0;
    std::uint64_t purges = port->nInputPurges.load();  // the purge count the gathered bytes belong to
    Clock::time_point deadline{};
    for (;;) {
        std::uint32_t queued = 0;
        if (!SerialInputQueued(h, &queued) || queued == 0) break;
        if (const std::uint64_t now = port->nInputPurges.load(); now != purges) {
            purges = now;
            gathered = 0;
        }
        if (gathered + queued > kCommBlock) break;  // the rest waits in the port's queue
        if (deadline == Clock::time_point{}) deadline = Clock::now() + kPassLimit;
        std::uint32_t got = 0;
        if (!SerialRead(h, gather.data() + gathered, queued, &got)) {
            if (!Serving(port, job.generation)) return PassEnd::EndThread;
            FailAndReopen(port, job.generation, "RS232C ReadFile Error");
            return PassEnd::EndThread;
        }
        gathered += got;
        const Clock::time_point now = Clock::now();
        if (got > 0) port->lastInputTicks = now.time_since_epoch().count();
        if (job.gather <= std::chrono::milliseconds::zero() || now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(job.gather, deadline - now));
    }
    if (port->nInputPurges.load() != purges) gathered = 0;  // purged after the last read
    if (Serving(port, job.generation) && gathered > 0) {
        CommBatch batch;
        batch.data.assign(gather.begin(), gather.begin() + gathered);
        batch.nInputPurges = purges;
        HandoffState(port, h, events, std::move(batch));
    }
    return PassEnd::Continue;
}

void LowerThreadPriority() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, nice + 1);
}

// The reader thread: waits for port events and hands what they bring to the
// window, one hand-off at a time, until the channel is closed or its port
// fails (then it reopens the port, and a new reader takes over).
void ReaderThread(CommPort* port, const CommReaderJob& job) {
    t_inReader = true;
    LowerThreadPriority();
    const CommHandle h = job.handle;
    if (job.reopened && Serving(port, job.generation)) {
        CommBatch batch;
        batch.reopened = true;  // the window learns that the relay goes on
        HandoffState(port, h, 0, std::move(batch));
    }
    if (!SerialSetEventMask(h, kReaderEvents)) {
        if (!Serving(port, job.generation)) return;
        CommSetError(port, "RS232C SetCommMask Error");
        HandoffError(port);
        return;
    }
    std::vector<unsigned char> gather(kCommBlock + 1);
    // Bytes that came between the open and the mask raised no event: they are
    // handed over now instead of waiting for the next byte to arrive.
    std::uint32_t queued = 0;
    if (SerialInputQueued(h, &queued) && queued > 0 &&
        ReadingPass(port, job, kEvRxChar, gather) == PassEnd::EndThread)
        return;
    while (Serving(port, job.generation)) {
        std::uint32_t mask = 0;
        if (!SerialWaitEvent(h, &mask)) {
            if (!port->bRun.load() || port->nGeneration.load() != job.generation) return;
            FailAndReopen(port, job.generation, "RS232C Read Error");
            return;
        }
        if (mask & kEvRxChar) {
            if (ReadingPass(port, job, mask, gather) == PassEnd::EndThread) return;
        } else {
            // A line changed or a line error came, or the wait ended with the close.
            HandoffState(port, h, mask, CommBatch{});
        }
    }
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

BOOL CommOpen(CommPort* port, BOOL bReport) { return OpenAndTell(port, bReport, 0); }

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

BOOL CommWriteBytes(CommPort* port, const void* data, std::uint32_t len) {
    if (port->bOpen.load() && len > 0 &&
        !SerialWrite(port->hComm.load(), data, len, std::chrono::milliseconds::zero())) {
        CommSetError(port, "RS232C Write Error");
        return FALSE;
    }
    ClearError(port);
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
    std::function<void()> ended;
    {
        std::lock_guard lock(port->openLock);
        {
            std::lock_guard watch(port->reopenWatchLock);
            port->bOpen = 0;
            port->bRun = 0;
            ended = std::exchange(port->onReopenEnd, nullptr);
        }
        ++port->nGeneration;
        CommHandle h = port->hComm.exchange(kInvalidComm);
        if (h != kInvalidComm) SerialClose(h);
    }
    if (ended) ended();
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
    // Bytes received before a purge of the input are not handed on.
    if (!batch.data.empty() && batch.nInputPurges != port->nInputPurges.load()) batch.data.clear();
    return batch;
}

void CommAcknowledge(CommPort* port, std::uint64_t seq) { port->hAckEvent.Set(seq); }

bool CommWatchReopen(CommPort* port, CommHandle failed, std::function<void()> onEnd) {
    std::lock_guard lock(port->reopenWatchLock);
    const bool onFailed = failed != kInvalidComm && port->hComm.load() == failed;
    if (!port->bRun.load() || (port->bOpen.load() && !onFailed)) return false;
    port->onReopenEnd = std::move(onEnd);
    return true;
}

BOOL CommSetLine(CommPort* port, const SerialLine& line) {
    std::lock_guard lock(port->openLock);  // the settings fields, against a reopen
    const CommHandle h = port->hComm.load();
    SerialLine current;
    if (!port->bOpen.load()) errno = EBADF;
    else if (SerialGetLine(h, &current) && SerialSetLine(h, ChannelLine(current, line, port->chErrorChar))) {
        port->nBaudRate = line.baudRate;
        port->nParity = line.parity;
        port->nStopBits = line.stopBits;
        port->nByteSize = line.byteSize;
        port->nOutX = line.outX ? 1 : 0;
        port->nInX = line.inX ? 1 : 0;
        ClearError(port);
        return TRUE;
    }
    CommSetError(port, "RS232C SetCommState Error");
    return FALSE;
}

BOOL CommGetLine(CommPort* port, SerialLine* line) {
    if (!port->bOpen.load()) {
        errno = EBADF;
        return FALSE;
    }
    return SerialGetLine(port->hComm.load(), line) ? TRUE : FALSE;
}

namespace {

// Asks the open port for a break through `ask` (a call on its handle); the
// error text when the port is not open or refuses.
template <typename Ask>
BOOL AskBreak(CommPort* port, Ask ask) {
    if (!port->bOpen.load()) {
        errno = EBADF;
    } else if (ask(port->hComm.load())) {
        ClearError(port);
        return TRUE;
    }
    CommSetError(port, "RS232C Break Error");
    return FALSE;
}

}  // namespace

BOOL CommSetBreak(CommPort* port, bool on) {
    return AskBreak(port, [on](CommHandle h) { return SerialSetBreak(h, on); });
}

BOOL CommSendBreak(CommPort* port, std::chrono::milliseconds length) {
    return AskBreak(port, [length](CommHandle h) { return SerialSendBreak(h, length); });
}

BOOL CommPurge(CommPort* port, bool input, bool output) {
    bool purged = false;
    if (!port->bOpen.load()) errno = EBADF;
    else purged = SerialPurge(port->hComm.load(), input, output);
    const int err = errno;
    // After the port's own queues: a read from then on brings new bytes.
    if (input) ++port->nInputPurges;
    if (purged) {
        ClearError(port);
        return TRUE;
    }
    errno = err;
    CommSetError(port, "RS232C Purge Error");
    return FALSE;
}
