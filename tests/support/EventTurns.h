#pragma once
// Turns of the Qt event loop for tests that wait on notifications, and bytes
// that show a lost or doubled block.

#include <QCoreApplication>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace event_turns {

// Hang guard for anything that waits on the other end.
inline constexpr std::chrono::milliseconds kPatience{10000};
// Pause between two turns of the event loop.
inline constexpr std::chrono::milliseconds kPollPause{1};
// Most turns of the event loop any wait takes.
inline constexpr int kMaxTurns = 5000;
// Turns of the event loop given to a notification that must not come.
inline constexpr int kSettleTurns = 100;

// Turns the event loop until `done` holds or the hang guard runs out; gives done().
template <typename Pred>
bool PumpUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (int i = 0; i < kMaxTurns && std::chrono::steady_clock::now() < deadline; ++i) {
        QCoreApplication::processEvents();
        if (done()) return true;
        std::this_thread::sleep_for(kPollPause);
    }
    return done();
}

// Turns the event loop `turns` times, giving a notification that must not come its chance.
inline void Settle(int turns = kSettleTurns) {
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(kPollPause);
    }
}

// Bytes that do not repeat at block boundaries, so a lost or doubled block shows.
inline std::string Pattern(std::size_t offset, std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((offset + i) % 251);
    return s;
}

}  // namespace event_turns
