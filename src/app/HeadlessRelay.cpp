#include "app/HeadlessRelay.h"

#include "app/StatusText.h"
#include "platform/Codepage.h"
#include "platform/ServiceNotify.h"
#include "platform/StandardError.h"
#include "platform/StopSignals.h"
#include "platform/SystemError.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kExitPause{500};

// Whether sockets can be made at all; says why on standard error when not.
void CheckSockets(asio::io_context& io) {
    asio::ip::tcp::socket probe(io);
    std::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) return;
    SayOnStandardError(std::string("ソケット初期化エラー: ") + Cp932ToUtf8(SystemErrorText(ec)));
}

// Keeps the service manager's status line current without ever waiting for
// it: lines are sent a few a second at most, the latest state winning.
class StatusLine {
public:
    StatusLine(asio::io_context& io, std::function<std::string()> now) : m_now(std::move(now)), m_flush(io) {}
    void Ready() { Schedule(m_notifier.Ready(m_now(), Clock::now())); }
    void Changed() {
        if (m_notifier.Active()) Schedule(m_notifier.Status(m_now(), Clock::now()));
    }
    void Stopping() {
        m_notifier.Stopping();
        m_flush.cancel();
    }

private:
    using Clock = ServiceNotifier::Clock;
    void Schedule(std::optional<Clock::time_point> at) {
        if (!at) {
            m_flush.cancel();
            return;
        }
        m_flush.expires_at(*at);
        m_flush.async_wait([this](const std::error_code& ec) {
            if (!ec) Schedule(m_notifier.Flush(Clock::now()));
        });
    }

    std::function<std::string()> m_now;
    ServiceNotifier m_notifier;
    asio::steady_timer m_flush;
};

// What the service does with what the relay tells: the status line follows
// its state, and the supervisor decides on the next try.
class ServiceObserver final : public RelayObserver {
public:
    void OnStateChanged() override {
        if (run) run->OnStateChanged();
        if (run && status && !run->Trying()) status->Changed();
    }
    RelayRun* run = nullptr;
    StatusLine* status = nullptr;
};

}  // namespace

int RunHeadless(RelayRunStart start) {
    asio::io_context io(1);
    start.copyLogToStdout = true;
    start.keepUp = true;
    ServiceObserver observer;
    RelayRun run(io, std::move(start), &observer);
    StatusLine status(io, [&run] {
        return ServiceStatusText(run.Core().Status(), run.Core().Settings(), run.RetryPause());
    });
    observer.run = &run;
    // The supervisor decides on its next pause first; the status line then tells it.
    run.SetRetryListener([&status] { status.Changed(); });
    CheckSockets(io);
    run.Start(true);
    // The manager hears the state once the start has settled, then every change.
    status.Ready();
    observer.status = &status;

    int exitCode = 0;
    bool stopping = false;
    WatchStopSignals(io, [&] {
        if (stopping) return;
        stopping = true;
        status.Stopping();
        const RelayStopOutcome outcome = run.Stop(run.Loaded());
        if (!outcome.saveLine.empty()) SayOnStandardError(outcome.saveLine);
        exitCode = outcome.exitCode;
        std::this_thread::sleep_for(kExitPause);
        io.stop();
    });
    io.run();
    return exitCode;
}
