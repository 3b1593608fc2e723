#pragma once
// Tells the service manager (systemd, through the socket named by
// NOTIFY_SOCKET) how the program is doing. Without NOTIFY_SOCKET, as on a
// desktop or in a terminal, every call does nothing.
#include <string>

// The program has started; `status` is its first status line.
void NotifyServiceReady(const std::string& status);

// The program's status line changed (shown by systemctl status).
void NotifyServiceStatus(const std::string& status);

// The program is ending.
void NotifyServiceStopping();
