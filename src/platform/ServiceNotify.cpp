#include "platform/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace {

// Sends one notification; a manager that is gone or a full socket is no
// reason to stop the relay, so the result is not looked at.
void Send(const std::string& state) {
    // 0: NOTIFY_SOCKET stays in the environment for the notifications to come.
    (void)sd_notify(0, state.c_str());
}

// A status line is one line: a line break would start a field of its own.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

}  // namespace

void NotifyServiceReady(const std::string& status) { Send("READY=1\nSTATUS=" + OneLine(status)); }

void NotifyServiceStatus(const std::string& status) { Send("STATUS=" + OneLine(status)); }

void NotifyServiceStopping() { Send("STOPPING=1"); }
