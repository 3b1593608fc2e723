// RenderBytes on arbitrary bytes, in both modes, into a heap buffer of exactly
// RenderedSize(n) bytes so that AddressSanitizer reports any write past it.
// The text must hold every input byte, at most five characters a byte, and no
// control character: one block is one line of the log.
// RenderBytesUtf8To must give the same text as converting it to UTF-8.
#include "log/RenderBytes.h"
#include "platform/Codepage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Bytes the buffer holds before RenderBytes runs; what it leaves past its NUL must stay so.
constexpr char kFill = '\x7f';

void Require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "render_fuzz: %s\n", what);
    std::abort();
}

// What text mode shows for one byte that is not part of a double-byte character.
std::string SingleByteText(unsigned char b) {
    for (const CtrlCode& row : g_ctrlCodes)
        if (static_cast<unsigned char>(row.chCode) == b) return row.pszName;
    if (b >= 0x20 && b <= 0x7e) return std::string(1, static_cast<char>(b));
    char cell[5];
    std::snprintf(cell, sizeof cell, "<%02x>", b);
    return cell;
}

// The text-mode rendering, worked out byte by byte: a lead byte and the byte
// after it are one character when that byte can be a second byte; otherwise
// the lead byte stands alone, shown as <xx> like every other lone high byte.
std::string ExpectedText(const std::uint8_t* data, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        const bool lead = data[i] >= 0x81 && (data[i] <= 0x9f || (data[i] >= 0xe0 && data[i] <= 0xfc));
        const bool pair = lead && i + 1 < n &&
                          ((data[i + 1] >= 0x40 && data[i + 1] <= 0x7e) || (data[i + 1] >= 0x80 && data[i + 1] <= 0xfc));
        if (pair) {
            text.append(reinterpret_cast<const char*>(data + i), 2);
            ++i;
        } else {
            text += SingleByteText(data[i]);
        }
    }
    return text;
}

// True when no byte of the text is a control character (below 0x20, or 0x7F).
bool OnOneLine(const char* text, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return false;
    }
    return true;
}

// Renders and checks what must hold in either mode; returns the buffer.
std::unique_ptr<char[]> Render(const std::uint8_t* data, std::size_t n, int hex, std::size_t expectedLen) {
    const std::size_t size = RenderedSize(n);
    std::unique_ptr<char[]> out(new char[size]);
    std::memset(out.get(), kFill, size);
    Require(RenderBytes(out.get(), data, static_cast<int>(n), hex) == out.get(), "result is not the buffer");
    Require(expectedLen <= kMaxRenderedPerByte * n, "longer than 5 characters a byte");
    Require(out[expectedLen] == '\0', "NUL is not right after the text");
    Require(OnOneLine(out.get(), expectedLen), "a control byte or NUL inside the text");
    for (std::size_t i = expectedLen + 1; i < size; ++i) Require(out[i] == kFill, "written past the NUL");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The length is an int; a fuzzer input never comes near its limit.
    // Every byte of the input is in the text, as the rules say, and nothing else.
    const std::string expected = ExpectedText(data, size);
    const std::unique_ptr<char[]> text = Render(data, size, 0, expected.size());
    Require(std::memcmp(text.get(), expected.data(), expected.size()) == 0, "text differs from the rules");

    const std::unique_ptr<char[]> hex = Render(data, size, 1, 4 * size);
    for (std::size_t i = 0; i < size; ++i) {
        char cell[5];
        std::snprintf(cell, sizeof cell, "<%02x>", data[i]);
        Require(std::memcmp(hex.get() + 4 * i, cell, 4) == 0, "hex cell is not <xx>");
    }

    // The copy on standard output renders straight to UTF-8: the same text as
    // converting the rendered text, within the same buffer size.
    for (int hexMode = 0; hexMode <= 1; ++hexMode) {
        const std::size_t bound = RenderedSize(size);
        std::unique_ptr<char[]> utf8(new char[bound]);
        const char* end = RenderBytesUtf8To(utf8.get(), data, size, hexMode != 0);
        const std::string want = Cp932ToUtf8(hexMode ? std::string_view(hex.get(), 4 * size) : std::string_view(expected));
        Require(std::string_view(utf8.get(), static_cast<std::size_t>(end - utf8.get())) == want,
                "UTF-8 rendering differs from the converted text");
    }

    // A count of zero or less writes only the NUL.
    for (int hexMode = 0; hexMode <= 1; ++hexMode) {
        char one = kFill;
        RenderBytes(&one, data, size == 0 ? 0 : -static_cast<int>(size), hexMode);
        Require(one == '\0', "non-positive count is not the empty string");
    }
    return 0;
}
