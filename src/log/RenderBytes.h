#pragma once
// Transferred bytes as one line of display text for the trace log: text mode
// copies printable ASCII and CP932 double-byte characters (a lead byte and a
// valid second byte), names the common transmission control characters and
// shows every other byte as "<xx>"; hex mode shows every byte as "<xx>".
// Either way the text holds every byte of the input and no byte below 0x20
// or 0x7F, so a log line stays one line whatever the bytes were.
#include <cstddef>

// One control character that text mode shows by name.
struct CtrlCode {
    char chCode;          // the byte, compared as a plain char
    const char* pszName;  // what is shown for it, e.g. "<STX>"
};

// Number of control characters shown by name.
inline constexpr std::size_t kCtrlCodeCount = 13;

// The control characters shown by name in text mode, searched first to last.
extern const CtrlCode g_ctrlCodes[kCtrlCodeCount];

// Most characters one input byte can become ("<NUL>" and the other 5-character names).
inline constexpr std::size_t kMaxRenderedPerByte = 5;

// Size of the buffer RenderBytes needs for `n` input bytes, the terminating NUL included.
inline constexpr std::size_t RenderedSize(std::size_t n) { return kMaxRenderedPerByte * n + 1; }

// Writes `nLen` bytes of `pData` into `pszOut` as display text, hexadecimal for
// every byte when `bHex` is non-zero, and ends it with a NUL. `pszOut` must hold
// RenderedSize(nLen) bytes; nothing else in it is read. A count of zero or less
// gives the empty string. Returns `pszOut`.
char* RenderBytes(char* pszOut, const unsigned char* pData, int nLen, int bHex);

// RenderBytes for `n` bytes; returns the end of the text (where its NUL is).
char* RenderBytesTo(char* out, const unsigned char* data, std::size_t n, bool hex);

// RenderBytesTo, the text converted to UTF-8 on the way (as Cp932ToUtf8 would
// convert it) for the copy of the log on standard output: one pass instead of
// two. `out` must hold RenderedSize(n) bytes; no NUL is written. Returns the
// end of the text.
char* RenderBytesUtf8To(char* out, const unsigned char* data, std::size_t n, bool hex);
