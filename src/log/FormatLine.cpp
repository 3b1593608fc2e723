#include "log/FormatLine.h"

#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Most lines fit here and are formatted once.
constexpr std::size_t kShortLine = 512;

}  // namespace

std::string FormatLine(const char* fmt, ...) {
    char shortLine[kShortLine];
    va_list args;
    va_start(args, fmt);
    const int length = std::vsnprintf(shortLine, sizeof shortLine, fmt, args);
    va_end(args);
    if (length <= 0) return {};
    if (static_cast<std::size_t>(length) < sizeof shortLine) return std::string(shortLine, static_cast<std::size_t>(length));
    // Longer: written again into a string of exactly its size.
    std::string line(static_cast<std::size_t>(length), '\0');
    va_start(args, fmt);
    // The string's own terminator takes the NUL vsnprintf writes last.
    std::vsnprintf(line.data(), line.size() + 1, fmt, args);
    va_end(args);
    return line;
}

std::string FormatLineTail(const char* fmt, const char* address, const char* port, const char* tail) {
    std::string line = FormatLineHead(fmt, address, port);
    line.append(tail, std::strlen(tail));
    return line;
}

std::string FormatLineHead(const char* fmt, const char* address, const char* port) {
    const std::size_t fmtLength = std::strlen(fmt);
    assert(fmtLength >= 2 && std::strcmp(fmt + fmtLength - 2, "%s") == 0);
    char head[kShortLine];
    std::memcpy(head, fmt, fmtLength - 2);
    head[fmtLength - 2] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return FormatLine(head, address, port);
#pragma GCC diagnostic pop
}
