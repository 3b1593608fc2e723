#pragma once
// What the program says about itself outside the trace log: its start line
// and its settings-file problems on standard error, and the status line it
// gives the service manager. All texts are UTF-8, without a line end.
#include "relay/RelayStatus.h"
#include "settings/RelaySettings.h"

#include <chrono>
#include <optional>
#include <string>

// What the start line adds to the serial port, so that a first run that has
// no port of its own says how to choose one.
struct PortNote {
    bool byDefault = false;  // neither the settings file nor an option names the port
    bool notFound = false;   // nothing is there by that name now
};

// The line a relay without a window writes when it starts: its instance, its
// settings file, its serial port (with the option and key that set it when
// `note` says the port is the default or not found) and its TCP side (server
// on port N, on one address when BIND gives it, or client to address:port).
std::string StartLine(const std::string& instance, const std::string& iniPath, const RelaySettings& settings,
                      PortNote note = {});

// The line for a settings file that exists but cannot be read (errno `err`;
// EFBIG for one over the size limit): the relay goes on with the defaults.
std::string SettingsUnreadableLine(const std::string& iniPath, int err);

// The service manager's status line: first the relay's state (up, down, or
// reopening its serial port while the TCP side stays up) with the number of
// connections and, while down, the pause before the next try; then the
// serial side as it is (open, reopening after a failure, failed with its error
// text, closed) and the TCP side (listening or connected, failed with its
// error text, closed). `settings` gives the port and the TCP side's names.
std::string ServiceStatusText(const RelayStatus& status, const RelaySettings& settings,
                              std::optional<std::chrono::milliseconds> nextTry);
