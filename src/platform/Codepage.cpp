#include "platform/Codepage.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <iconv.h>
#include <langinfo.h>
#include <algorithm>
#include <memory>

namespace {

// glibc's name for the Windows form of Shift_JIS: 0x5C is '\', not the yen sign.
constexpr char kCp932[] = "CP932";
constexpr char kUtf8[] = "UTF-8";
constexpr std::string_view kUtf8Replacement = "\xef\xbf\xbd";  // U+FFFD
constexpr std::string_view kCp932Replacement = "?";
// Room added to every first guess of the output size.
constexpr std::size_t kOutputSlack = 16;
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// An iconv descriptor, opened when made and closed when destroyed.
class Descriptor {
public:
    Descriptor(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Descriptor() {
        if (m_cd != kNoDescriptor) iconv_close(m_cd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// What a conversion does with input that iconv cannot convert.
struct BadInputRule {
    std::string_view replacement;              // written in its place
    std::size_t (*length)(std::string_view);   // input bytes replaced (1 or more) at the start of the rest
    bool dropIncompleteEnd;                    // a character cut at the end is dropped, not replaced
};

// Length of the well-formed UTF-8 character at the start of `s` (Unicode's
// table of well-formed byte sequences), or 1 when there is none.
std::size_t Utf8CharLength(std::string_view s) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = at(0);
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    std::size_t len = 1;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    if (c >= 0xe0 && c <= 0xef) len = 3;
    if (c >= 0xf0 && c <= 0xf4) len = 4;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
    if (c == 0xf0) lo = 0x90;  // no overlong forms
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    if (len == 1 || s.size() < len || at(1) < lo || at(1) > hi) return 1;
    for (std::size_t i = 2; i < len; ++i) {
        if (at(i) < 0x80 || at(i) > 0xbf) return 1;
    }
    return len;
}

// Length of the character at the start of `s` in the current locale's
// character set, or 1 when it is not a complete valid character.
std::size_t LocaleCharLength(std::string_view s) {
    std::mbstate_t state{};
    const std::size_t n = std::mbrlen(s.data(), s.size(), &state);
    return (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) ? 1 : n;
}

// A lead byte with a byte of the trail range after it is one bad character,
// so its trail byte is not shown as a character of its own.
std::size_t Cp932CharLength(std::string_view s) {
    if (s.size() < 2 || !IsCp932LeadByte(static_cast<unsigned char>(s[0]))) return 1;
    const auto trail = static_cast<unsigned char>(s[1]);
    return (trail >= 0x40 && trail <= 0xfc && trail != 0x7f) ? 2 : 1;
}

// Appends `text` at `done` in `out`, growing `out` when it has no room.
void PutAt(std::string& out, std::size_t& done, std::string_view text) {
    if (out.size() - done < text.size()) out.resize(out.size() * 2 + text.size());
    std::memcpy(out.data() + done, text.data(), text.size());
    done += text.size();
}

// Converts `in` with `cd`, replacing what cannot be converted as `rule` says.
// `guess` is a first guess of the output size; the output grows when it is short.
std::string Convert(iconv_t cd, std::string_view in, std::size_t guess, const BadInputRule& rule) {
    std::string out(guess + kOutputSlack, '\0');
    std::size_t done = 0;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    // iconv's prototype takes char** for the input but never writes through it.
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char* dst = out.data() + done;
        std::size_t dstLeft = out.size() - done;
        const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        const int err = errno;
        done = static_cast<std::size_t>(dst - out.data());
        if (rc != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        if (err == EINVAL && rule.dropIncompleteEnd) break;
        const std::size_t skip = rule.length(std::string_view(src, srcLeft));
        PutAt(out, done, rule.replacement);
        src += skip;
        srcLeft -= skip;
    }
    out.resize(done);
    return out;
}

// Stands in when iconv cannot open a conversion: ASCII is kept, every other byte replaced.
std::string AsciiOnly(std::string_view in, std::string_view replacement) {
    std::string out;
    out.reserve(in.size());
    for (const char c : in) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
        else out += replacement;
    }
    return out;
}

// Length of the run at the start of `in` that holds no ASCII character: bytes
// of 0x80 and above, and with `leadPairs` the byte after each CP932 lead byte
// (which may be in the ASCII range) too.
std::size_t NonAsciiRun(std::string_view in, bool leadPairs) {
    std::size_t i = 0;
    while (i < in.size() && static_cast<unsigned char>(in[i]) >= 0x80) {
        i += (leadPairs && IsCp932LeadByte(static_cast<unsigned char>(in[i])) && i + 1 < in.size()) ? 2 : 1;
    }
    return std::min(i, in.size());
}

// As Convert, for code pages in which ASCII stands for itself (CP932, UTF-8):
// runs of ASCII are copied as they are and only the rest goes through iconv.
// Log lines are mostly ASCII, so this is most of their conversion.
std::string ConvertAsciiFast(iconv_t cd, std::string_view in, std::size_t guess, const BadInputRule& rule,
                             bool leadPairs) {
    std::string out;
    out.reserve(guess + kOutputSlack);
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t ascii = i;
        while (ascii < in.size() && static_cast<unsigned char>(in[ascii]) < 0x80) ++ascii;
        out.append(in.data() + i, ascii - i);
        i = ascii;
        if (i == in.size()) break;
        const std::size_t run = NonAsciiRun(in.substr(i), leadPairs);
        out += Convert(cd, in.substr(i, run), run * 2, rule);
        i += run;
    }
    return out;
}

// Converts with a descriptor when it opened, byte by byte as ASCII otherwise.
std::string ConvertOrAscii(iconv_t cd, std::string_view in, std::size_t guess, const BadInputRule& rule) {
    if (cd == kNoDescriptor) return AsciiOnly(in, rule.replacement);
    return Convert(cd, in, guess, rule);
}

constexpr BadInputRule kFromCp932{kUtf8Replacement, Cp932CharLength, true};
constexpr BadInputRule kFromUtf8{kCp932Replacement, Utf8CharLength, false};
constexpr BadInputRule kFromLocale{kCp932Replacement, LocaleCharLength, false};

// The descriptor from the calling thread's LC_CTYPE character set to CP932,
// opened again when that character set has changed since the last call.
iconv_t LocaleToCp932Descriptor() {
    thread_local std::string openedFor;
    thread_local std::unique_ptr<Descriptor> descriptor;
    // glibc's nl_langinfo is safe to call from several threads.
    const char* codeset = nl_langinfo(CODESET);
    if (!descriptor || openedFor != codeset) {
        descriptor.reset();
        descriptor = std::make_unique<Descriptor>(kCp932, codeset);
        openedFor = codeset;
    }
    return descriptor->get();
}

// The UTF-8 of one CP932 character, or of a lead byte and a byte that cannot
// follow it (the replacement, then that byte's own UTF-8).
struct Utf8Piece {
    unsigned char length = 0;
    char bytes[7] = {};
};

constexpr int kByteValues = 256;
constexpr int kLeadBytes = (0x9f - 0x81 + 1) + (0xfc - 0xe0 + 1);

// Where `lead`'s row is in Cp932Pieces::pairs.
constexpr int LeadRow(unsigned char lead) { return lead <= 0x9f ? lead - 0x81 : lead - 0xe0 + (0x9f - 0x81 + 1); }

// What iconv makes of every CP932 input that is not ASCII, worked out once:
// CP932 has no shift states, so a text converts piece by piece (an ASCII
// byte, a byte that is no lead byte, a lead byte with the byte after it, a
// lead byte at the end) exactly as it converts whole, and a line of log text
// is converted with one look-up per character instead of a call of iconv.
struct Cp932Pieces {
    bool usable = true;                       // false: iconv could not open, or a piece did not fit
    Utf8Piece single[kByteValues];            // a byte that is no lead byte, on its own
    Utf8Piece leadAtEnd[kByteValues];         // a lead byte that ends the text
    Utf8Piece pairs[kLeadBytes][kByteValues]; // a lead byte and the byte after it
};

// Stores what Convert makes of `in` into `piece`; false when it does not fit.
bool Fill(Utf8Piece& piece, iconv_t cd, std::string_view in) {
    const std::string out = Convert(cd, in, in.size() * 3, kFromCp932);
    if (out.size() > sizeof piece.bytes) return false;
    piece.length = static_cast<unsigned char>(out.size());
    std::memcpy(piece.bytes, out.data(), out.size());
    return true;
}

std::unique_ptr<Cp932Pieces> BuildCp932Pieces() {
    auto pieces = std::make_unique<Cp932Pieces>();
    const Descriptor descriptor(kUtf8, kCp932);
    if (descriptor.get() == kNoDescriptor) {
        pieces->usable = false;
        return pieces;
    }
    for (int b = 0x80; b < kByteValues; ++b) {
        const char first = static_cast<char>(b);
        if (!IsCp932LeadByte(static_cast<unsigned char>(b))) {
            pieces->usable &= Fill(pieces->single[b], descriptor.get(), std::string_view(&first, 1));
            continue;
        }
        pieces->usable &= Fill(pieces->leadAtEnd[b], descriptor.get(), std::string_view(&first, 1));
        for (int next = 0; next < kByteValues; ++next) {
            const char pair[2] = {first, static_cast<char>(next)};
            pieces->usable &= Fill(pieces->pairs[LeadRow(static_cast<unsigned char>(b))][next], descriptor.get(),
                                   std::string_view(pair, 2));
        }
    }
    return pieces;
}

// The pieces, built by the first caller; null when they cannot be used. Never
// freed: the writer of standard output may still convert while the process ends.
const Cp932Pieces* Cp932PieceTable() {
    static const Cp932Pieces* const pieces = BuildCp932Pieces().release();
    return pieces->usable ? pieces : nullptr;
}

// Cp932ToUtf8 by the table: ASCII runs copied, every other character looked up.
void AppendCp932AsUtf8(const Cp932Pieces& table, std::string_view in, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    while (p < end) {
        const auto* ascii = p;
        while (ascii < end && *ascii < 0x80) ++ascii;
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(ascii - p));
        p = ascii;
        if (p == end) break;
        const Utf8Piece* piece = nullptr;
        if (!IsCp932LeadByte(*p)) {
            piece = &table.single[*p++];
        } else if (p + 1 == end) {
            piece = &table.leadAtEnd[*p++];
        } else {
            piece = &table.pairs[LeadRow(p[0])][p[1]];
            p += 2;
        }
        out.append(piece->bytes, piece->length);
    }
}

}  // namespace

// Each thread keeps its own descriptors: an iconv descriptor holds a
// conversion state and must not be used by two threads at once.

std::string Cp932ToUtf8(std::string_view cp932) {
    std::string out;
    AppendCp932ToUtf8(cp932, out);
    return out;
}

void AppendCp932ToUtf8(std::string_view cp932, std::string& out) {
    if (const Cp932Pieces* table = Cp932PieceTable()) {
        // Mostly ASCII and double-byte characters (2 bytes -> 3).
        out.reserve(out.size() + cp932.size() + cp932.size() / 2);
        AppendCp932AsUtf8(*table, cp932, out);
        return;
    }
    out += Cp932ToUtf8ByIconv(cp932);
}

std::size_t Cp932PairToUtf8(unsigned char lead, unsigned char trail, char* out) {
    if (const Cp932Pieces* table = Cp932PieceTable()) {
        const Utf8Piece& piece = table->pairs[LeadRow(lead)][trail];
        std::memcpy(out, piece.bytes, piece.length);
        return piece.length;
    }
    const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    const std::string utf8 = Cp932ToUtf8ByIconv(std::string_view(pair, 2)).substr(0, 3);
    std::memcpy(out, utf8.data(), utf8.size());
    return utf8.size();
}

std::string Cp932ToUtf8ByIconv(std::string_view cp932) {
    thread_local const Descriptor descriptor(kUtf8, kCp932);
    // Mostly ASCII and double-byte characters (2 bytes -> 3); half-width katakana grow more.
    if (descriptor.get() == kNoDescriptor) return AsciiOnly(cp932, kFromCp932.replacement);
    return ConvertAsciiFast(descriptor.get(), cp932, cp932.size() + cp932.size() / 2, kFromCp932, true);
}

std::string Utf8ToCp932(std::string_view utf8) {
    thread_local const Descriptor descriptor(kCp932, kUtf8);
    // No UTF-8 character takes more bytes in CP932 than in UTF-8.
    if (descriptor.get() == kNoDescriptor) return AsciiOnly(utf8, kFromUtf8.replacement);
    return ConvertAsciiFast(descriptor.get(), utf8, utf8.size(), kFromUtf8, false);
}

std::string LocaleToCp932(std::string_view text) {
    return ConvertOrAscii(LocaleToCp932Descriptor(), text, text.size(), kFromLocale);
}
