#pragma once
// Undoing the kernel's parity marks (PARMRK), which stand in for the error
// character that termios lacks: a byte received with an error comes as
// FF 00 b, and a real FF as FF FF.
#include <cstddef>
#include <cstdint>

// Turns marked input back into plain bytes, across reads: a mark cut at the
// end of one read is finished by the next. Not thread-safe.
class ParityMarkFilter {
public:
    // Sets whether input is marked and what a marked byte becomes; forgets a
    // half-read mark.
    void Configure(bool marked, std::uint8_t errorChar);
    // Forgets a half-read mark (its bytes were dropped).
    void Reset() { m_state = State::Plain; }
    // Decodes `n` bytes of `in` into `out` (apart from `in`, room for n + 1
    // bytes: an FF held back from the last call may come out before them)
    // and returns the count written.
    std::size_t Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

private:
    enum class State { Plain, AfterFF, AfterFF00 };

    bool m_marked = false;
    std::uint8_t m_errorChar = 0;
    State m_state = State::Plain;
};
