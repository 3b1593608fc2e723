#pragma once
// The window's entry point. The window lives in a module of its own that the
// program loads only when it shows a window, so that a relay without one
// never loads Qt's widgets, fonts or platform plugins.
#include "settings/RelaySettings.h"

#include <functional>
#include <string>

// What the program hands the window when it starts it.
struct WindowStart {
    int argc = 0;
    char** argv = nullptr;
    std::string instance;      // the instance string
    std::string iniPath;       // the settings file
    std::string logDir;        // the log folder
    std::string snapshotPath;  // not empty: write a PNG of the window as it starts, then end
    int stopFd = -1;           // readable once a stop signal came (SIGINT, SIGTERM, SIGHUP)
    // Settings given on the command line, over those of the file (may be null).
    std::function<void(RelaySettings&)> overrides;
    // Makes room for the settings file before it is saved (may be null).
    std::function<void()> beforeSave;
};

// Name of the module's entry and its type: runs the window until the program
// ends and returns the exit code.
inline constexpr char kWindowMainSymbol[] = "quillon_window_main";
using WindowMainFunction = int (*)(const WindowStart* start);

// File name of the module, beside the program in the build tree, in
// ../lib/quillon/ of an installation.
inline constexpr char kWindowModuleName[] = "quillon-window.so";

extern "C" int quillon_window_main(const WindowStart* start);
