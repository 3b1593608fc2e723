#pragma once
// The application object: settles the instance, its files and its marker, then
// runs the main window until the user ends the program.
#include <string>
#include <vector>

struct RelayOptions {
    std::vector<std::string> args;  // the command line without the program name
    bool headless = false;          // no window: log lines go to standard output
    std::string snapshotPath;       // write a PNG of the window as it starts, then end
};

class CRelayApp {
public:
    // The instance string, the settings file and the log folder; written only
    // by InitInstance, read-only afterwards.
    std::string m_strInstance;
    std::string m_strIniPath;
    std::string m_strLogDir;
    int m_hMutex = -1;  // the instance marker this process holds, or -1

    // Runs the whole start-up and the main window; returns the exit code.
    int InitInstance(int argc, char** argv, const RelayOptions& options);
};

extern CRelayApp theApp;
