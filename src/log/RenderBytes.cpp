#include "log/RenderBytes.h"

#include "platform/Codepage.h"

#include <cstring>

// constexpr so that the per-byte name table below can be built from it; the
// extern declaration in the header keeps it visible to other files.
constexpr CtrlCode g_ctrlCodes[kCtrlCodeCount] = {
    {'\x00', "<NUL>"}, {'\x01', "<SOH>"}, {'\x02', "<STX>"}, {'\x03', "<ETX>"},
    {'\x04', "<EOT>"}, {'\x05', "<ENQ>"}, {'\x06', "<ACK>"}, {'\x0a', "<LF>"},
    {'\x0d', "<CR>"},  {'\x15', "<NAK>"}, {'\x16', "<SYN>"}, {'\x17', "<ETB>"},
    {'\x1b', "<ESC>"},
};

namespace {

constexpr int kByteValues = 256;
constexpr char kHexDigits[] = "0123456789abcdef";

// For every byte value, the name text mode shows for it, or nullptr.
struct NameTable {
    const char* names[kByteValues] = {};
};

// Fills the table from g_ctrlCodes; the first row for a byte wins, as a
// first-to-last search would find it.
constexpr NameTable BuildNameTable() {
    NameTable table;
    for (const CtrlCode& row : g_ctrlCodes) {
        const char*& slot = table.names[static_cast<unsigned char>(row.chCode)];
        if (slot == nullptr) slot = row.pszName;
    }
    return table;
}

constexpr NameTable kNames = BuildNameTable();

// What a byte that does not start a double-byte character becomes in text
// mode: itself, its name or "<xx>"; 5 characters at most.
struct ByteText {
    unsigned char length = 0;
    char text[kMaxRenderedPerByte] = {};
};

struct ByteTextTable {
    ByteText bytes[kByteValues];
};

constexpr ByteTextTable BuildByteTexts() {
    ByteTextTable table;
    for (int b = 0; b < kByteValues; ++b) {
        ByteText& t = table.bytes[b];
        if (const char* name = kNames.names[b]) {
            while (name[t.length] != '\0') {
                t.text[t.length] = name[t.length];
                ++t.length;
            }
        } else if (b < 0x20 || b > 0x7e) {
            t = ByteText{4, {'<', kHexDigits[b >> 4], kHexDigits[b & 0x0f], '>', '\0'}};
        } else {
            t = ByteText{1, {static_cast<char>(b), '\0', '\0', '\0', '\0'}};
        }
    }
    return table;
}

constexpr ByteTextTable kByteTexts = BuildByteTexts();

// Appends the text of a byte that does not start a double-byte character.
char* PutByteText(char* out, unsigned char b) {
    const ByteText& t = kByteTexts.bytes[b];
    if (t.length == 1) *out = t.text[0];  // printable ASCII, the most common
    else std::memcpy(out, t.text, t.length);
    return out + t.length;
}

// Appends "<xx>" with two lower-case hexadecimal digits.
char* PutHex(char* out, unsigned char b) {
    out[0] = '<';
    out[1] = kHexDigits[b >> 4];
    out[2] = kHexDigits[b & 0x0f];
    out[3] = '>';
    return out + 4;
}

char* RenderHex(char* out, const unsigned char* data, int len) {
    for (int i = 0; i < len; ++i) out = PutHex(out, data[i]);
    return out;
}

// A lead byte and the byte after it are copied together only when that byte
// can be the second byte of a double-byte character; otherwise the lead byte
// is shown in hexadecimal and the next byte is rendered on its own. So no
// control character ever reaches the text (one line stays one line, a NUL
// hides nothing), and a lead byte that ends the block, whose second byte
// cannot be checked, never leaves half a character at the end.
char* RenderText(char* out, const unsigned char* data, int len) {
    for (int i = 0; i < len; ++i) {
        const unsigned char b = data[i];
        if (!IsCp932LeadByte(b)) {
            out = PutByteText(out, b);
        } else if (i + 1 < len && IsCp932TrailByte(data[i + 1])) {
            *out++ = static_cast<char>(b);
            *out++ = static_cast<char>(data[++i]);
        } else {
            out = PutHex(out, b);
        }
    }
    return out;
}

// RenderText with each double-byte character written as UTF-8 (3 bytes at
// most for its 2 input bytes); everything else it writes is ASCII.
char* RenderTextUtf8(char* out, const unsigned char* data, int len) {
    for (int i = 0; i < len; ++i) {
        const unsigned char b = data[i];
        if (!IsCp932LeadByte(b)) {
            out = PutByteText(out, b);
        } else if (i + 1 < len && IsCp932TrailByte(data[i + 1])) {
            out += Cp932PairToUtf8(b, data[++i], out);
        } else {
            out = PutHex(out, b);
        }
    }
    return out;
}

}  // namespace

char* RenderBytes(char* pszOut, const unsigned char* pData, int nLen, int bHex) {
    RenderBytesTo(pszOut, pData, nLen > 0 ? static_cast<std::size_t>(nLen) : 0, bHex != 0);
    return pszOut;
}

char* RenderBytesUtf8To(char* out, const unsigned char* data, std::size_t n, bool hex) {
    const int len = static_cast<int>(n);
    if (len <= 0) return out;
    // Hex text is ASCII, the same in UTF-8.
    return hex ? RenderHex(out, data, len) : RenderTextUtf8(out, data, len);
}

char* RenderBytesTo(char* out, const unsigned char* data, std::size_t n, bool hex) {
    const int len = static_cast<int>(n);
    char* end = out;
    if (len > 0) end = hex ? RenderHex(out, data, len) : RenderText(out, data, len);
    *end = '\0';
    return end;
}
