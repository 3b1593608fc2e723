#include "log/FormatLine.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Measures the line first, then writes it into a string of exactly that size.
std::string FormatLine(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (length <= 0) return {};
    std::string line(static_cast<std::size_t>(length), '\0');
    va_start(args, fmt);
    // The string's own terminator takes the NUL vsnprintf writes last.
    std::vsnprintf(line.data(), line.size() + 1, fmt, args);
    va_end(args);
    return line;
}
