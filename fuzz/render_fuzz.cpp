// RenderBytes on arbitrary bytes, in both modes, into a heap buffer of exactly
// RenderedSize(n) bytes so that AddressSanitizer reports any write past it.
#include "log/RenderBytes.h"
#include "platform/Codepage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Bytes the buffer holds before RenderBytes runs; what it leaves past its NUL must stay so.
constexpr char kFill = '\x7f';

void Require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "render_fuzz: %s\n", what);
    std::abort();
}

// Characters text mode makes of one byte that is not part of a double-byte character.
std::size_t SingleByteWidth(unsigned char b) {
    for (const CtrlCode& row : g_ctrlCodes)
        if (static_cast<unsigned char>(row.chCode) == b) return std::strlen(row.pszName);
    return (b < 0x20 || b > 0x7e) ? 4 : 1;
}

// Length of the text-mode rendering, worked out byte by byte: a lead byte and
// the byte after it (when there is one) are copied as they are.
std::size_t TextLength(const std::uint8_t* data, std::size_t n) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (IsCp932LeadByte(data[i])) {
            len += (i + 1 < n) ? 2 : 1;
            ++i;
        } else {
            len += SingleByteWidth(data[i]);
        }
    }
    return len;
}

// Renders and checks what must hold in either mode; returns the buffer.
std::unique_ptr<char[]> Render(const std::uint8_t* data, std::size_t n, int hex, std::size_t expectedLen) {
    const std::size_t size = RenderedSize(n);
    std::unique_ptr<char[]> out(new char[size]);
    std::memset(out.get(), kFill, size);
    Require(RenderBytes(out.get(), data, static_cast<int>(n), hex) == out.get(), "result is not the buffer");
    Require(expectedLen <= kMaxRenderedPerByte * n, "longer than 5 characters a byte");
    Require(out[expectedLen] == '\0', "NUL is not right after the text");
    for (std::size_t i = expectedLen + 1; i < size; ++i) Require(out[i] == kFill, "written past the NUL");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The length is an int; a fuzzer input never comes near its limit.
    Render(data, size, 0, TextLength(data, size));

    const std::unique_ptr<char[]> hex = Render(data, size, 1, 4 * size);
    for (std::size_t i = 0; i < size; ++i) {
        char cell[5];
        std::snprintf(cell, sizeof cell, "<%02x>", data[i]);
        Require(std::memcmp(hex.get() + 4 * i, cell, 4) == 0, "hex cell is not <xx>");
    }

    // A count of zero or less writes only the NUL.
    for (int hexMode = 0; hexMode <= 1; ++hexMode) {
        char one = kFill;
        RenderBytes(&one, data, size == 0 ? 0 : -static_cast<int>(size), hexMode);
        Require(one == '\0', "non-positive count is not the empty string");
    }
    return 0;
}
