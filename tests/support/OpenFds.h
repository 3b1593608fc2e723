#pragma once
// How many file descriptors this process holds, for fixtures that check that
// nothing outlives its test.
#include <cstddef>
#include <filesystem>

inline std::size_t OpenFdCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
