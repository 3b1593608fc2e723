#pragma once
// A relay without a window, as a service runs it: the relay connects at start
// whatever CONECT says (nobody can press 接続), the supervisor connects again
// while it is down, every log line goes to standard output, the service
// manager hears how it is doing, and a stop signal is the はい answer: the
// settings are saved, the relay disconnects, and the program ends.
#include "settings/RelaySettings.h"

#include <chrono>
#include <functional>
#include <string>

struct HeadlessStart {
    std::string iniPath;  // the settings file
    std::string logDir;   // the log folder
    int stopFd = -1;      // readable once a stop signal came
    // Settings given on the command line, over those of the file (may be null).
    std::function<void(RelaySettings&)> overrides;
    // Makes room for the settings file before it is saved (gives up the
    // descriptor held in reserve; may be null).
    std::function<void()> beforeSave;
};

// Runs the relay until a stop signal; returns the exit code (0, or 1 when the
// settings could not be saved).
int RunHeadless(int argc, char** argv, const HeadlessStart& start);
