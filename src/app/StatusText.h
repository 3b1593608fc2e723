#pragma once
// What the program says about itself outside the trace log: its start line
// and its settings-file problems on standard error, and the status line it
// gives the service manager. All texts are UTF-8, without a line end.
#include "settings/RelaySettings.h"

#include <chrono>
#include <optional>
#include <string>

// The line a relay without a window writes when it starts: its instance, its
// settings file, its serial port and its TCP side (server on port N, or client
// to address:port).
std::string StartLine(const std::string& instance, const std::string& iniPath, const RelaySettings& settings);

// The line for a settings file that exists but cannot be read (errno `err`;
// EFBIG for one over the size limit): the relay goes on with the defaults.
std::string SettingsUnreadableLine(const std::string& iniPath, int err);

// The service manager's status line: up or down, the number of connections,
// and while down the pause before the next try when one is under way.
std::string ServiceStatusText(bool up, int links, std::optional<std::chrono::milliseconds> nextTry);
