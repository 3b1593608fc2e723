#include "platform/SerialBuffers.h"

#include <algorithm>
#include <cstring>

ByteRing::ByteRing(std::size_t capacity) : m_buf(capacity), m_capacity(capacity) {}

void ByteRing::SetCapacity(std::size_t capacity) {
    m_capacity = capacity;
    Reshape(std::max(capacity, m_size));
}

void ByteRing::Reshape(std::size_t storage) {
    std::vector<std::uint8_t> next(storage);
    std::size_t n = Pop(next.data(), m_size);
    m_buf.swap(next);
    m_head = 0;
    m_size = n;
}

void ByteRing::Push(const std::uint8_t* data, std::size_t n) {
    if (m_size + n > m_buf.size()) Reshape(m_size + n);
    std::size_t tail = (m_head + m_size) % m_buf.size();
    std::size_t first = std::min(n, m_buf.size() - tail);
    std::memcpy(m_buf.data() + tail, data, first);
    std::memcpy(m_buf.data(), data + first, n - first);
    m_size += n;
}

std::size_t ByteRing::Pop(std::uint8_t* out, std::size_t n) {
    n = std::min(n, m_size);
    if (n == 0) return 0;
    std::size_t first = std::min(n, m_buf.size() - m_head);
    std::memcpy(out, m_buf.data() + m_head, first);
    std::memcpy(out + first, m_buf.data(), n - first);
    m_head = (m_head + n) % m_buf.size();
    m_size -= n;
    return n;
}

void ByteRing::Clear() {
    m_head = 0;
    m_size = 0;
}

void ParityMarkDecoder::Configure(bool marked, bool replace, std::uint8_t errorChar) {
    m_marked = marked;
    m_replace = replace;
    m_errorChar = errorChar;
    m_state = State::Plain;
}

std::size_t ParityMarkDecoder::Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    if (!m_marked) {
        std::memcpy(out, in, n);
        return n;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = in[i];
        switch (m_state) {
        case State::Plain:
            if (b == 0xFF) m_state = State::AfterFF;
            else out[k++] = b;
            break;
        case State::AfterFF:
            if (b == 0x00) {
                m_state = State::AfterFF00;
                break;
            }
            out[k++] = 0xFF;  // FF FF is one FF; anything else is not a mark
            if (b != 0xFF) out[k++] = b;
            m_state = State::Plain;
            break;
        case State::AfterFF00:
            out[k++] = m_replace ? m_errorChar : b;
            m_state = State::Plain;
            break;
        }
    }
    return k;
}
