#pragma once
// The system's message text for an error code, as CP932 text for log lines
// and message boxes. This is the one place where errno becomes text.
#include <string>

// The system's message text for the errno value `err` (for a code the system
// does not know, its "Unknown error N" text).
std::string SystemErrorText(int err);

// The text of the calling thread's errno; call it right after the call that
// failed, before anything else can change errno.
std::string LastSystemErrorText();
