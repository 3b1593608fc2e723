#pragma once
// Conversions between code page 932 (Shift_JIS as Windows has it), in which
// the relay keeps all of its texts, log lines and files, and the encodings a
// person reads or types: UTF-8 and the C library's current character set.
// Every function may be called from any thread.
#include <string>
#include <string_view>

// True for a byte that starts a CP932 double-byte character (0x81-0x9F, 0xE0-0xFC);
// call it before looking at a byte of CP932 text on its own.
inline constexpr bool IsCp932LeadByte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc);
}

// True for a byte that can follow a lead byte as the second byte of a CP932
// double-byte character (0x40-0x7E, 0x80-0xFC); no control character is one.
inline constexpr bool IsCp932TrailByte(unsigned char b) {
    return (b >= 0x40 && b <= 0x7e) || (b >= 0x80 && b <= 0xfc);
}

// CP932 text as UTF-8 for showing it. A byte that is not valid CP932 becomes
// U+FFFD and the rest is converted; a lead byte at the very end (a line cut in
// the middle of a character) is dropped.
std::string Cp932ToUtf8(std::string_view cp932);
// Cp932ToUtf8, appended to `out`; for long texts converted again and again
// (log lines), as it keeps `out`'s room.
void AppendCp932ToUtf8(std::string_view cp932, std::string& out);
// Writes the UTF-8 of the CP932 double-byte character `lead` `trail`
// (IsCp932LeadByte(lead), IsCp932TrailByte(trail)) to `out`, as Cp932ToUtf8
// gives it (U+FFFD for a pair no character uses): 3 bytes at most. Returns
// how many it wrote.
std::size_t Cp932PairToUtf8(unsigned char lead, unsigned char trail, char* out);
// Cp932ToUtf8 through iconv, run by run, without the table of pieces that
// Cp932ToUtf8 builds on its first call; gives the same text, more slowly.
std::string Cp932ToUtf8ByIconv(std::string_view cp932);

// UTF-8 text (what a person typed) as CP932. A character with no CP932 form and
// each byte that is not valid UTF-8 become '?'.
std::string Utf8ToCp932(std::string_view utf8);

// Text in the character set of the C library's current LC_CTYPE locale (ASCII
// in the C locale, UTF-8 in ja_JP.UTF-8) as CP932, with the rules of Utf8ToCp932;
// call it for texts the C library gives, such as error messages.
std::string LocaleToCp932(std::string_view text);
