#pragma once
// Keeps a relay without a window up. Nobody can press 接続 there, so while the
// relay is down the supervisor runs the whole connect again after a pause that
// doubles from 1 s up to 30 s; once the relay was up, the next pause starts
// from 1 s again. It knows nothing of Qt: the owner forwards the window's
// state changes and runs the one timer it asks for.
#include <chrono>
#include <functional>
#include <optional>

// Pause before the first try after the relay went down.
inline constexpr std::chrono::milliseconds kFirstRetryPause{1000};
// Longest pause between two tries.
inline constexpr std::chrono::milliseconds kLongestRetryPause{30000};

// The pauses between tries: the first, then each one twice the one before,
// never more than the cap.
class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);
    // The pause before the next try; the one after it is twice as long.
    std::chrono::milliseconds Next();
    // Starts the schedule again from the first pause.
    void Reset();

private:
    std::chrono::milliseconds m_first;
    std::chrono::milliseconds m_cap;
    std::chrono::milliseconds m_next;
};

class RelaySupervisor {
public:
    // What the supervisor asks of its owner.
    struct Hooks {
        std::function<bool()> relayUp;  // whether the relay is up right now
        std::function<void()> connect;  // the whole connect sequence, with its log lines
        // Call OnPauseOver once after `pause`; a second call replaces the first.
        std::function<void(std::chrono::milliseconds pause)> startTimer;
        std::function<void()> stopTimer;  // forget the pause asked for
    };

    explicit RelaySupervisor(Hooks hooks, Backoff backoff = Backoff(kFirstRetryPause, kLongestRetryPause));

    // Call whenever the relay went up or down or a connection came or went,
    // and once when the relay has started.
    void OnRelayStateChanged();
    // Call when the pause asked for through startTimer is over.
    void OnPauseOver();
    // No further try from now on: the program is ending.
    void Stop();
    // The pause now under way, or nothing while the relay is up or stopped.
    std::optional<std::chrono::milliseconds> Pause() const { return m_pause; }
    // A try is under way: its outcome, and the pause after it, are not yet known.
    bool Trying() const { return m_trying; }

private:
    // Starts a pause when the relay is down and none runs; forgets it and the
    // schedule when the relay is up.
    void Decide();

    Hooks m_hooks;
    Backoff m_backoff;
    std::optional<std::chrono::milliseconds> m_pause;
    bool m_trying = false;
    bool m_stopped = false;
};
