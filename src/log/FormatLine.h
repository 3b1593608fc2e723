#pragma once
// printf-style formatting into a string of any length, for log lines: a line
// that carries a rendered 102400-byte block is over 500000 bytes long.
#include <string>

// Formats `fmt` and its arguments as printf does; a format printf refuses gives "".
std::string FormatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats a line whose format ends in "%s" for `tail`, as FormatLine would
// (the tail counts up to its first NUL), formatting only the short head and
// appending the tail once: data lines carry up to 512000 bytes of text.
std::string FormatLineTail(const char* fmt, const char* address, const char* port, const char* tail);

// The head of such a line: what FormatLineTail gives for an empty tail.
std::string FormatLineHead(const char* fmt, const char* address, const char* port);
