#include "platform/SystemError.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <netdb.h>
#include <string.h>

#include "platform/Codepage.h"

namespace {

// Enough for every message glibc has, in every language it ships.
constexpr std::size_t kErrorTextSize = 512;

// The GNU strerror_r returns the text, which may lie outside the buffer.
[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*) { return result; }

// The XSI strerror_r fills the buffer and returns 0, or an error number.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}

}  // namespace

int ResolverErrno(int gaiError) { return kResolverErrnoBase - gaiError; }

std::string SystemErrorText(int err) {
    // The resolver's codes are negative: each one is stored above the base.
    if (err > kResolverErrnoBase) return LocaleToCp932(gai_strerror(kResolverErrnoBase - err));
    char buffer[kErrorTextSize] = {};
    const char* text = ErrorTextOf(strerror_r(err, buffer, sizeof buffer), buffer);
    if (text == nullptr) {
        std::snprintf(buffer, sizeof buffer, "Unknown error %d", err);
        text = buffer;
    }
    // The C library gives its messages in the character set of LC_CTYPE.
    return LocaleToCp932(text);
}

std::string LastSystemErrorText() {
    const int err = errno;
    return SystemErrorText(err);
}
