// The code page conversions on arbitrary bytes: none may crash, what
// Cp932ToUtf8 gives must be well-formed UTF-8, and that UTF-8 must convert
// back to CP932 (and that again to UTF-8) without trouble. LocaleToCp932 runs
// in the C locale and in C.UTF-8, chosen by the first byte of the input.
#include "platform/Codepage.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>

namespace {

void Require(bool ok, const char* what, std::string_view text) {
    if (ok) return;
    std::fprintf(stderr, "codepage_fuzz: %s:", what);
    for (const char c : text) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

// True when `s` is well-formed UTF-8 by Unicode's table of byte sequences:
// no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off.
bool IsWellFormedUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned char c = b(i);
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c < 0x80) len = 1;
        else if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c >= 0xe0 && c <= 0xef) len = 3;
        else if (c >= 0xf0 && c <= 0xf4) len = 4;
        else return false;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
        if (s.size() - i < len) return false;
        if (len > 1 && (b(i + 1) < lo || b(i + 1) > hi)) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (b(i + k) < 0x80 || b(i + k) > 0xbf) return false;
        i += len;
    }
    return true;
}

// CP932 to UTF-8, checked, and back: the UTF-8 has a CP932 form or becomes '?'.
void CheckFromCp932(std::string_view cp932) {
    const std::string utf8 = Cp932ToUtf8(cp932);
    Require(IsWellFormedUtf8(utf8), "Cp932ToUtf8 gave ill-formed UTF-8 for", cp932);
    const std::string again = Utf8ToCp932(utf8);
    Require(IsWellFormedUtf8(Cp932ToUtf8(again)), "round trip gave ill-formed UTF-8 for", cp932);
}

locale_t Utf8Locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    CheckFromCp932(in);
    // Whatever Utf8ToCp932 makes of bad UTF-8 is CP932 that converts cleanly.
    CheckFromCp932(Utf8ToCp932(in));

    // The thread's locale decides LocaleToCp932's source character set.
    const bool utf8Locale = size > 0 && (data[0] & 1) != 0 && Utf8Locale() != static_cast<locale_t>(0);
    const locale_t before = uselocale(utf8Locale ? Utf8Locale() : LC_GLOBAL_LOCALE);
    CheckFromCp932(LocaleToCp932(in));
    uselocale(before);
    return 0;
}
