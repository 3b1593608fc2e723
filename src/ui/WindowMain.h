#pragma once
// The window's entry point. The window lives in a module of its own that the
// program loads only when it shows a window, so that a relay without one
// never loads Qt's widgets, fonts or platform plugins.
#include <string>

class RelayHost;

// What the program hands the window when it starts it.
struct WindowStart {
    int argc = 0;
    char** argv = nullptr;
    std::string instance;      // the instance string
    std::string snapshotPath;  // not empty: write a PNG of the window as it starts, then end
    // Readable once a stop signal came (SIGINT, SIGTERM, SIGHUP); read it
    // empty with DrainStopSignals. -1: none to watch.
    int stopFd = -1;
    // The relay the window shows, running on its own thread; the window
    // starts its life and stops it, and the program ends it after the window.
    RelayHost* relay = nullptr;
};

// Name of the module's entry and its type: runs the window until the program
// ends and returns the exit code.
inline constexpr char kWindowMainSymbol[] = "quillon_window_main";
using WindowMainFunction = int (*)(const WindowStart* start);

// File name of the module, beside the program in the build tree, in
// ../lib/quillon/ of an installation.
inline constexpr char kWindowModuleName[] = "quillon-window.so";

extern "C" int quillon_window_main(const WindowStart* start);
