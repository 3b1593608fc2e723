#pragma once
// Milliseconds since a start, on the steady clock.
#include <chrono>
#include <cstdint>

class Stopwatch {
public:
    Stopwatch() { start(); }
    void start() { m_start = std::chrono::steady_clock::now(); }
    std::int64_t elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};
