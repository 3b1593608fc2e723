#pragma once
// The application object: settles the instance, its files and its marker, then
// runs the relay, with a window when there is a display and without one when
// not, until it is told to end.
#include "settings/RelaySettings.h"

#include <functional>
#include <string>
#include <vector>

struct RelayOptions {
    std::vector<std::string> args;  // the command line's instance words
    bool headless = false;          // no window: log lines go to standard output
    std::string snapshotPath;       // write a PNG of the window as it starts, then end
    // Settings given on the command line, over those of the file (may be null).
    std::function<void(RelaySettings&)> overrides;
    bool serialGiven = false;  // the command line names the serial port
};

class CRelayApp {
public:
    // The instance string, the settings file and the log folder; written only
    // by InitInstance, read-only afterwards.
    std::string m_strInstance;
    std::string m_strIniPath;
    std::string m_strLogDir;
    int m_marker = -1;       // the instance string's marker this process holds, or -1
    int m_fileMarker = -1;  // the settings file's marker this process holds, or -1

    // Runs the whole start-up and the relay; returns the exit code.
    int InitInstance(int argc, char** argv, const RelayOptions& options);
};

extern CRelayApp theApp;
