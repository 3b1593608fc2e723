#pragma once
// Byte stores of the serial I/O thread: the input queue and the filter that
// turns the kernel's parity marks back into plain bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

// A first-in first-out byte queue of fixed capacity in one circular buffer.
// Not thread-safe: the owner guards it.
class ByteRing {
public:
    explicit ByteRing(std::size_t capacity);

    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    // Bytes that can be added before the ring is full.
    std::size_t room() const { return m_size < m_capacity ? m_capacity - m_size : 0; }

    // Changes the capacity; bytes already held are kept even past a smaller one.
    void SetCapacity(std::size_t capacity);
    // Appends `n` bytes; the storage grows rather than drop any of them.
    void Push(const std::uint8_t* data, std::size_t n);
    // Moves up to `n` of the oldest bytes to `out`; returns how many.
    std::size_t Pop(std::uint8_t* out, std::size_t n);
    // Drops every byte held; the capacity stays.
    void Clear();

private:
    void Reshape(std::size_t storage);

    std::vector<std::uint8_t> m_buf;
    std::size_t m_capacity;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

// Undoes the kernel's parity marking (PARMRK): a byte received with an error
// comes as FF 00 b and a real FF as FF FF. Not thread-safe.
class ParityMarkDecoder {
public:
    // Sets whether input is marked and what a marked byte becomes (`errorChar`
    // when `replace`, else the byte as received); forgets a half-read mark.
    void Configure(bool marked, bool replace, std::uint8_t errorChar);
    // Decodes `n` bytes of `in` into `out` (apart from `in`, room for n + 1
    // bytes) and returns the count written; a mark cut at the end of `in` is
    // finished by the next call.
    std::size_t Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

private:
    enum class State { Plain, AfterFF, AfterFF00 };

    bool m_marked = false;
    bool m_replace = false;
    std::uint8_t m_errorChar = 0;
    State m_state = State::Plain;
};
