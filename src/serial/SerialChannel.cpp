#include "serial/SerialChannel.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// How often the input lines and the line errors of a port with modem lines are looked at.
constexpr std::chrono::milliseconds kLineSample{100};
// How often a break that is due looks whether the driver has sent the bytes before it.
constexpr std::chrono::milliseconds kBreakDrainCheck{5};
// Most bytes taken from the device by one read.
constexpr std::size_t kReadChunk = 16 * 1024;
// Most bytes handed to the device by one write, so that the backlog falls
// as the device takes them.
constexpr std::size_t kWriteChunk = 16 * 1024;

constexpr char kOpenError[] = "RS232C Open Error";
constexpr char kSettingsError[] = "RS232C SetCommState Error";
constexpr char kReadError[] = "RS232C Read Error";
constexpr char kWriteError[] = "RS232C Write Error";
constexpr char kBreakError[] = "RS232C Break Error";
constexpr char kPurgeError[] = "RS232C Purge Error";

const std::error_code kNotOpen{EBADF, std::system_category()};

bool Fail(SerialFailure* failure, const char* what, const std::error_code& ec) {
    if (failure) *failure = SerialFailure{what, ec};
    return false;
}

}  // namespace

struct SerialChannel::Impl {
    enum class State { Closed, Open, Reopening };

    // One entry of the output queue: a block (from `offset` on), or a break
    // to start or end once the bytes before it have left.
    struct Output {
        std::shared_ptr<const std::vector<unsigned char>> block;
        std::size_t offset = 0;
        bool breakOn = false;
        // A break that ends by itself this long after it began (zero: it does not).
        std::chrono::milliseconds length{0};
    };

    Impl(asio::io_context& context, Events e)
        : io(context), events(std::move(e)), line(context), readBuffer(kReadChunk), gatherTimer(context),
          breakTimer(context), linesTimer(context), reopenTimer(context) {}

    asio::io_context& io;
    Events events;
    SerialLine line;
    SerialChannelSettings settings;
    State state = State::Closed;
    // Changes with every open and close: a handler of an earlier one does nothing.
    std::uint64_t session = 0;
    // Handlers of the loop hold it weakly: gone, the channel is gone.
    std::shared_ptr<Impl*> life = std::make_shared<Impl*>(this);

    // dev_to_net: a read is under way into readBuffer; the pass gathers what
    // came until the gather timer or its deadline ends it.
    std::vector<unsigned char> readBuffer;
    bool reading = false;
    std::shared_ptr<std::vector<unsigned char>> pass;  // the pass under way, or none
    Clock::time_point passDeadline;
    asio::steady_timer gatherTimer;
    Clock::time_point lastInput;

    // net_to_dev: the queue in order; the front block is being written while `writing`.
    std::deque<Output> out;
    std::size_t backlog = 0;
    bool writing = false;
    std::shared_ptr<const std::vector<unsigned char>> inFlight;  // the bytes the write under way holds
    asio::steady_timer breakTimer;  // waits for the driver to send what a break follows
    bool drainWatched = false;
    std::size_t drainMark = 0;
    bool timedBreak = false;  // a break that ends by itself holds the line; the queue waits for its end
    std::uint64_t opens = 0;  // successful opens, a reopen included

    // The input lines as last read, sampled on a port that has them.
    std::uint32_t modemBits = 0;
    asio::steady_timer linesTimer;
    asio::steady_timer reopenTimer;

    // Opens the port with the settings and sets its output lines; on failure nothing stays open.
    bool OpenPort(SerialFailure* failure);
    // The port is open: reading starts, and the input lines are read (and sampled when it has them).
    void Start();
    // Closes the port and drops what is under way and what waits; handlers of the open do nothing.
    void Shut();
    void Failed(const char* what, const std::error_code& ec);
    // One reopen attempt; a failed one is told, and the next comes a kReopenPause later.
    void TryReopen();
    void ScheduleReopen(std::chrono::milliseconds pause);

    // Reads again unless a read is under way.
    void ReadMore();
    // Bytes came: they join the pass under way (or start one), which ends now or on the gather timer.
    void OnRead(const std::error_code& ec, std::size_t n);
    void WaitGather(Clock::time_point now);
    void OnGatherTimer();
    // Hands the pass under way to the owner.
    void EndPass();
    // Drops the pass under way.
    void DropPass();

    // Starts the next write, or the break at the front of the queue, unless a write is under way.
    void Pump();
    bool StartBreakWhenSent(bool on);
    // The device took `n` bytes of the front block, or the write failed or was purged.
    void OnWritten(const std::error_code& ec, std::size_t n);
    // Drops the queued bytes (breaks stay, and are due now).
    void DropOutput();
    // Tells the owner when the backlog it watches has fallen to its mark.
    void TellIfDrained();

    // Reads the input lines every kLineSample while the port is open.
    void SampleLines();
    void ReadLines(bool tell);

    // A handler for the loop that runs `step` only while the channel and this
    // open of it last.
    template <class Step>
    auto Guard(Step step) {
        return [life = std::weak_ptr<Impl*>(life), self = this, at = session, step = std::move(step)](auto&&... args) mutable {
            if (!life.lock() || at != self->session) return;
            step(std::forward<decltype(args)>(args)...);
        };
    }
};

// ---- open, close, failure and reopen ----

bool SerialChannel::Impl::OpenPort(SerialFailure* failure) {
    if (std::error_code ec = line.Open(settings.portName)) return Fail(failure, kOpenError, ec);
    if (std::error_code ec = line.Apply(settings.line)) {
        line.Close();
        return Fail(failure, kSettingsError, ec);
    }
    // A port that cannot drive its lines still relays.
    line.SetDtr(settings.dtr);
    line.SetRts(settings.rts);
    ++opens;
    return true;
}

void SerialChannel::Impl::Start() {
    state = State::Open;
    ++session;
    ReadLines(false);
    ReadMore();
    if (line.HasModemLines()) SampleLines();
}

void SerialChannel::Impl::Shut() {
    ++session;
    line.Close();
    gatherTimer.cancel();
    linesTimer.cancel();
    breakTimer.cancel();
    timedBreak = false;
    reopenTimer.cancel();
    reading = false;
    pass.reset();
    out.clear();
    backlog = 0;
    writing = false;
    inFlight.reset();
}

// The port failed while open: what was gathered goes on, what waited for
// output is dropped, and the port is opened again from now on.
void SerialChannel::Impl::Failed(const char* what, const std::error_code& ec) {
    const std::uint64_t at = session;
    EndPass();
    if (at != session) return;  // the owner closed the channel meanwhile
    Shut();
    state = State::Reopening;
    if (events.onFailed) events.onFailed(SerialFailure{what, ec});
    if (state != State::Reopening) return;
    TellIfDrained();
    ScheduleReopen(std::chrono::milliseconds::zero());
}

void SerialChannel::Impl::ScheduleReopen(std::chrono::milliseconds pause) {
    reopenTimer.expires_after(pause);
    reopenTimer.async_wait(Guard([this](const std::error_code& ec) {
        if (!ec && state == State::Reopening) TryReopen();
    }));
}

void SerialChannel::Impl::TryReopen() {
    SerialFailure failure;
    if (OpenPort(&failure)) {
        const std::uint32_t before = modemBits;
        Start();
        const std::uint64_t at = session;
        if (events.onReopened) events.onReopened();
        if (at == session && modemBits != before && events.onLines) events.onLines(modemBits, 0);
        return;
    }
    const std::uint64_t at = session;
    if (events.onFailed) events.onFailed(failure);
    if (at == session && state == State::Reopening) ScheduleReopen(kReopenPause);
}

// ---- dev_to_net: reading passes ----

void SerialChannel::Impl::ReadMore() {
    if (reading || state != State::Open) return;
    const std::size_t gathered = pass ? pass->size() : 0;
    const std::size_t room = std::min<std::size_t>(readBuffer.size(), kCommBlock - gathered);
    reading = true;
    line.AsyncRead(readBuffer.data(), room, Guard([this](const std::error_code& ec, std::size_t n) { OnRead(ec, n); }));
}

void SerialChannel::Impl::OnRead(const std::error_code& ec, std::size_t n) {
    reading = false;
    if (ec) return Failed(kReadError, ec);
    const Clock::time_point now = Clock::now();
    lastInput = now;
    if (!pass) {
        pass = std::make_shared<std::vector<unsigned char>>();
        passDeadline = now + kPassLimit;
    }
    // A read asked for no more than the pass under way had room for, and
    // the pass it lands in is that one or a newer, emptier one.
    pass->insert(pass->end(), readBuffer.begin(), readBuffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (settings.gather <= std::chrono::milliseconds::zero() || pass->size() >= kCommBlock || now >= passDeadline) {
        const std::uint64_t at = session;
        EndPass();
        if (at != session) return;
    } else {
        WaitGather(now);
    }
    ReadMore();
}

void SerialChannel::Impl::WaitGather(Clock::time_point now) {
    gatherTimer.expires_at(std::min(now + settings.gather, passDeadline));
    gatherTimer.async_wait(Guard([this](const std::error_code& ec) {
        if (!ec) OnGatherTimer();
    }));
}

void SerialChannel::Impl::OnGatherTimer() {
    // A wait that ended as a read moved the end further is not the end.
    if (Clock::now() < gatherTimer.expiry()) return;
    EndPass();
}

void SerialChannel::Impl::EndPass() {
    if (!pass) return;
    gatherTimer.cancel();
    auto block = std::move(pass);
    pass.reset();
    if (!block->empty() && events.onBlock) events.onBlock(std::move(block));
}

void SerialChannel::Impl::DropPass() {
    gatherTimer.cancel();
    pass.reset();
}

// ---- net_to_dev: the output queue ----

void SerialChannel::Impl::Pump() {
    if (timedBreak) return;  // the bytes after a timed break wait for its end
    breakTimer.cancel();
    while (!writing && state == State::Open && !out.empty()) {
        Output& front = out.front();
        if (!front.block) {
            if (!StartBreakWhenSent(front.breakOn)) return;
            const std::chrono::milliseconds length = front.length;
            out.pop_front();
            if (length > std::chrono::milliseconds::zero()) {
                timedBreak = true;
                breakTimer.expires_after(length);
                breakTimer.async_wait(Guard([this](const std::error_code& ec) {
                    if (ec) return;
                    line.SetBreak(false);
                    timedBreak = false;
                    Pump();
                }));
                return;
            }
            continue;
        }
        const std::size_t n = std::min(kWriteChunk, front.block->size() - front.offset);
        writing = true;
        inFlight = front.block;
        line.AsyncWrite(front.block->data() + front.offset, n,
                        Guard([this](const std::error_code& ec, std::size_t k) { OnWritten(ec, k); }));
    }
}

// Starts or ends a break once the driver holds no byte from before it;
// until then looks again a moment later. Whether it is done.
bool SerialChannel::Impl::StartBreakWhenSent(bool on) {
    std::size_t pending = 0;
    line.OutputPending(&pending);  // a driver that cannot tell has sent them
    if (pending > 0) {
        breakTimer.expires_after(kBreakDrainCheck);
        breakTimer.async_wait(Guard([this](const std::error_code& ec) {
            if (!ec) Pump();
        }));
        return false;
    }
    // A driver without break control refuses it; a failed device shows at its next read or write.
    line.SetBreak(on);
    return true;
}

void SerialChannel::Impl::OnWritten(const std::error_code& ec, std::size_t n) {
    inFlight.reset();
    if (ec && ec != asio::error::operation_aborted) {
        // Nothing more is written. A device that went away fails the read
        // under way in the same turn of the loop: that failure, told first,
        // is the one the owner hears.
        asio::post(io, Guard([this, ec] { Failed(kWriteError, ec); }));
        return;
    }
    writing = false;
    // Ended by a purge: the bytes it was writing are gone with the queue.
    if (ec) return Pump();
    Output& front = out.front();
    front.offset += n;
    backlog -= n;
    if (front.offset == front.block->size()) out.pop_front();
    const std::uint64_t at = session;
    TellIfDrained();
    if (at == session) Pump();
}

void SerialChannel::Impl::DropOutput() {
    std::erase_if(out, [](const Output& o) { return o.block != nullptr; });  // breaks keep their order, and are due now
    backlog = 0;
    asio::post(io, Guard([this] { TellIfDrained(); }));
}

void SerialChannel::Impl::TellIfDrained() {
    if (!drainWatched || backlog > drainMark) return;
    drainWatched = false;
    if (events.onDrained) events.onDrained();
}

// ---- input lines ----

void SerialChannel::Impl::SampleLines() {
    linesTimer.expires_after(kLineSample);
    linesTimer.async_wait(Guard([this](const std::error_code& ec) {
        if (ec) return;
        const std::uint64_t at = session;
        ReadLines(true);
        if (at == session) SampleLines();
    }));
}

// Reads the input lines and the line errors; with `tell`, tells the owner when either changed.
void SerialChannel::Impl::ReadLines(bool tell) {
    std::uint32_t bits = modemBits, errors = 0;
    line.ModemLines(&bits);  // a failed device shows at its next read
    line.TakeLineErrors(&errors);
    const bool changed = bits != modemBits || errors != 0;
    modemBits = bits;
    if (tell && changed && events.onLines) events.onLines(bits, errors);
}

// ---- the face ----

SerialChannel::SerialChannel(asio::io_context& io, Events events) : m_impl(std::make_unique<Impl>(io, std::move(events))) {}

SerialChannel::~SerialChannel() { Close(); }

bool SerialChannel::Open(const SerialChannelSettings& settings, SerialFailure* failure) {
    Close();
    Impl& d = *m_impl;
    d.settings = settings;
    d.settings.gather = std::clamp(settings.gather, std::chrono::milliseconds::zero(), kGatherPause);
    if (!d.OpenPort(failure)) return false;
    d.Start();
    return true;
}

void SerialChannel::Close() {
    Impl& d = *m_impl;
    d.Shut();
    d.state = Impl::State::Closed;
    d.drainWatched = false;
}

bool SerialChannel::Running() const { return m_impl->state != Impl::State::Closed; }

bool SerialChannel::Reopening() const { return m_impl->state == Impl::State::Reopening; }

const SerialChannelSettings& SerialChannel::Settings() const { return m_impl->settings; }

bool SerialChannel::Write(std::shared_ptr<const std::vector<unsigned char>> block) {
    Impl& d = *m_impl;
    if (d.state != Impl::State::Open) return false;
    if (!block || block->empty()) return true;
    d.backlog += block->size();
    d.out.push_back(Impl::Output{std::move(block)});
    d.Pump();
    return true;
}

std::size_t SerialChannel::Backlog() const { return m_impl->backlog; }

bool SerialChannel::WatchDrain(std::size_t mark) {
    Impl& d = *m_impl;
    d.drainWatched = d.backlog > mark;
    d.drainMark = mark;
    return d.drainWatched;
}

std::error_code SerialChannel::SetLines(bool dtr, bool rts) {
    Impl& d = *m_impl;
    d.settings.dtr = dtr;
    d.settings.rts = rts;
    if (d.state == Impl::State::Closed) return kNotOpen;
    if (d.state == Impl::State::Reopening) return {};  // set when the port is open again
    std::error_code ec = d.line.SetDtr(dtr);
    std::error_code rtsEc = d.line.SetRts(rts);
    return ec ? ec : rtsEc;
}

std::uint32_t SerialChannel::ModemLines() const { return m_impl->modemBits; }

bool SerialChannel::SetLine(const LineSettings& line, SerialFailure* failure) {
    Impl& d = *m_impl;
    if (d.state != Impl::State::Open) return Fail(failure, kSettingsError, kNotOpen);
    if (std::error_code ec = d.line.Apply(line)) return Fail(failure, kSettingsError, ec);
    d.settings.line = line;
    return true;
}

bool SerialChannel::SetBreak(bool on, SerialFailure* failure) {
    Impl& d = *m_impl;
    if (d.state != Impl::State::Open) return Fail(failure, kBreakError, kNotOpen);
    Impl::Output mark;
    mark.breakOn = on;
    d.out.push_back(mark);
    d.Pump();
    return true;
}

bool SerialChannel::SendBreak(std::chrono::milliseconds length, SerialFailure* failure) {
    Impl& d = *m_impl;
    if (d.state != Impl::State::Open) return Fail(failure, kBreakError, kNotOpen);
    Impl::Output mark;
    mark.breakOn = true;
    mark.length = std::max(length, std::chrono::milliseconds(1));
    d.out.push_back(mark);
    d.Pump();
    return true;
}

std::uint64_t SerialChannel::Opens() const { return m_impl->opens; }

bool SerialChannel::Purge(bool input, bool output, SerialFailure* failure) {
    Impl& d = *m_impl;
    if (d.state != Impl::State::Open) return Fail(failure, kPurgeError, kNotOpen);
    if (input) d.DropPass();
    if (output) d.DropOutput();
    if (std::error_code ec = d.line.Purge(input, output)) return Fail(failure, kPurgeError, ec);
    return true;
}

std::chrono::steady_clock::time_point SerialChannel::LastInput() const { return m_impl->lastInput; }
