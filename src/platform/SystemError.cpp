#include "platform/SystemError.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <langinfo.h>
#include <locale.h>
#include <netdb.h>
#include <string.h>
#include <string_view>

#include "platform/Codepage.h"

namespace {

// Enough for every message glibc has, in every language it ships.
constexpr std::size_t kErrorTextSize = 512;

// The character set the messages are asked in when the system has it: every
// language's messages can be written in it, and it converts to CP932 directly.
constexpr char kUtf8Ctype[] = "C.UTF-8";
constexpr std::string_view kUtf8Codeset = "UTF-8";

// The GNU strerror_r returns the text, which may lie outside the buffer.
[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*) { return result; }

// The XSI strerror_r fills the buffer and returns 0, or an error number.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}

// A locale object with the language of LC_MESSAGES as the environment names
// it (LC_ALL, LC_MESSAGES, LANG) and a character set that can write it
// (C.UTF-8, or the environment's LC_CTYPE when the system lacks C.UTF-8).
// Every other category is "C". The process-wide locale is left as it is, so
// number formatting and the rest stay what the program set.
locale_t MakeMessagesLocale() {
    locale_t ctype = newlocale(LC_CTYPE_MASK, kUtf8Ctype, locale_t{});
    if (ctype == locale_t{}) ctype = newlocale(LC_CTYPE_MASK, "", locale_t{});
    if (ctype == locale_t{}) ctype = newlocale(LC_CTYPE_MASK, "C", locale_t{});
    // newlocale keeps its base when it fails: a language the system has not
    // generated leaves the messages in English.
    const locale_t messages = newlocale(LC_MESSAGES_MASK, "", ctype);
    return messages != locale_t{} ? messages : ctype;
}

// The messages' locale, made on the first call from the environment of that
// moment and kept for the process's life; null when none could be made.
locale_t MessagesLocale() {
    static const locale_t locale = MakeMessagesLocale();
    return locale;
}

// The C library's message for `err` in the calling thread's current locale.
std::string ErrorMessage(int err) {
    if (err > kResolverErrnoBase) return gai_strerror(kResolverErrnoBase - err);
    char buffer[kErrorTextSize] = {};
    const char* text = ErrorTextOf(strerror_r(err, buffer, sizeof buffer), buffer);
    if (text == nullptr) {
        std::snprintf(buffer, sizeof buffer, "Unknown error %d", err);
        text = buffer;
    }
    return text;
}

}  // namespace

int ResolverErrno(int gaiError) { return kResolverErrnoBase - gaiError; }

std::string SystemErrorText(int err) {
    const locale_t messages = MessagesLocale();
    // Without a locale object of its own, the thread's locale gives the text.
    if (messages == locale_t{}) return LocaleToCp932(ErrorMessage(err));
    // The C library translates its messages into the thread's locale and
    // character set: switch this thread to the messages' locale meanwhile.
    const locale_t previous = uselocale(messages);
    const std::string text = ErrorMessage(err);
    const bool utf8 = kUtf8Codeset == nl_langinfo(CODESET);
    std::string cp932 = utf8 ? Utf8ToCp932(text) : LocaleToCp932(text);
    uselocale(previous);
    return cp932;
}

std::string LastSystemErrorText() {
    const int err = errno;
    return SystemErrorText(err);
}

std::string SystemErrorText(const std::error_code& ec) {
    const std::string_view category = ec.category().name();
    // The event library's host lookup gives getaddrinfo's own codes: the resolver's text.
    if (category == "asio.addrinfo") return SystemErrorText(ResolverErrno(ec.value()));
    if (category == "system" || category == "generic") return SystemErrorText(ec.value());
    return LocaleToCp932(ec.message());
}
