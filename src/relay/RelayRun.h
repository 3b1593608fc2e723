#pragma once
// One relay's life, as the window and the service both drive it: the
// settings read from the file with the command line's over them, the
// connect (at start when asked, and again after a pause that grows while
// the relay is down, for a relay nobody can press 接続 for), and the stop:
// the settings written back, the relay disconnected, the exit code.
#include "relay/Relay.h"
#include "relay/RelaySupervisor.h"
#include "settings/RelaySettings.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Where a relay's life keeps its files, and how it runs.
struct RelayRunStart {
    std::string iniPath;  // the settings file
    std::string logDir;   // the folder of the daily log files
    // Settings given on the command line, over those of the file (may be null).
    std::function<void(RelaySettings&)> overrides;
    // Makes room for the settings file before it is saved (may be null).
    std::function<void()> beforeSave;
    bool copyLogToStdout = false;  // every line on standard output too
    // Keep the relay up: connect at start whatever CONECT says, and again
    // after a pause while it is down (nobody can press 接続).
    bool keepUp = false;
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
};

// How a stop went: the exit code, and the line for standard error when the save failed.
struct RelayStopOutcome {
    int exitCode = 0;
    std::string saveLine;
    int saveError = 0;  // errno of a save that failed (a window shows its text in a box)
};

class RelayRun {
public:
    RelayRun(asio::io_context& io, RelayRunStart start, RelayObserver* observer = nullptr);
    RelayRun(const RelayRun&) = delete;
    RelayRun& operator=(const RelayRun&) = delete;

    // The relay itself.
    Relay& Core() { return m_relay; }
    // The settings as the file and the command line gave them, as a window shows them.
    const RelaySettings& Loaded() const { return m_loaded; }
    // Applies the settings loaded and connects when keeping the relay up or
    // when `connectNow`.
    void Start(bool connectNow);
    // The relay's state changed (the observer calls it): the supervisor decides on its next try.
    void OnStateChanged();
    // The pause before the next try while the relay is down and kept up.
    std::optional<std::chrono::milliseconds> RetryPause() const { return m_supervisor.Pause(); }
    // A try is under way (its outcome and the pause after it are not yet known).
    bool Trying() const { return m_supervisor.Trying(); }
    // Called after the supervisor's pause ended and the state it decided is known.
    void SetRetryListener(std::function<void()> listener) { m_onRetry = std::move(listener); }
    // Ends the relay's life: writes `settings` back to the file, disconnects,
    // and says how it went. No try follows.
    RelayStopOutcome Stop(const RelaySettings& settings);

private:
    RelayRunStart m_start;
    RelaySettings m_loaded;
    Relay m_relay;
    asio::steady_timer m_retry;
    RelaySupervisor m_supervisor;
    std::function<void()> m_onRetry;
    bool m_stopped = false;
};
