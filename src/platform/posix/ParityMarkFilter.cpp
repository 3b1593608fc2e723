/*
 * Strips the marks byte by byte with a state machine whose state outlives each call, so that a
 * mark split between two reads still decodes.
 */
#include "platform/posix/ParityMarkFilter.h"

#include <cstring>

void ParityMarkFilter::Configure(bool marked, std::uint8_t errorChar) {
    m_marked = marked;
    m_errorChar = errorChar;
    m_state = State::Plain;
}

std::size_t ParityMarkFilter::Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    if (!m_marked) {
        std::memcpy(out, in, n);
        return n;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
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
            // After an FF held back from the last call, a lone 41 gives FF 41: two bytes out for
            // one in.
            out[k++] = 0xFF;  // FF FF is one FF; anything else is not a mark
            if (b != 0xFF) out[k++] = b;
            m_state = State::Plain;
            break;
        case State::AfterFF00:
            // The received byte itself is dropped: with error character 3F, 41 FF 00 42 43 becomes
            // 41 3F 43.
            out[k++] = m_errorChar;  // the byte with the error (00 for a break)
            m_state = State::Plain;
            break;
        }
    }
    return k;
}
