#pragma once
// The system's message text for an error code, as CP932 text for log lines
// and message boxes. This is the one place where errno becomes text.
#include <cerrno>
#include <string>
#include <system_error>

// The system's message text for the errno value `err` (for a code the system
// does not know, its "Unknown error N" text); for a value made by
// ResolverErrno, the resolver's own text (gai_strerror). The text is in the
// language that LC_ALL, LC_MESSAGES or LANG named when the first text was
// asked for (Japanese under ja_JP.UTF-8, where the system has that locale
// and the C library's translations; English under C or POSIX), whatever the
// process-wide locale says; the process-wide locale is not changed.
std::string SystemErrorText(int err);

// The text of `ec`, an error of a system call (the system's category, or the
// generic one), or of the event library's host lookup, as above.
std::string SystemErrorText(const std::error_code& ec);

// errno values from here on stand for a failed host lookup, so that the
// resolver's own reason travels like any other error up to the log line.
inline constexpr int kResolverErrnoBase = 0x40000;

// The errno value that stands for the getaddrinfo() result `gaiError` (an
// EAI_* code other than EAI_SYSTEM, whose reason is in errno itself).
int ResolverErrno(int gaiError);

// The text of the calling thread's errno; call it right after the call that
// failed, before anything else can change errno.
std::string LastSystemErrorText();

