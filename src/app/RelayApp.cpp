#include "app/RelayApp.h"

#include "app/Instance.h"

#include <cstdio>
#include <sys/stat.h>

CRelayApp theApp;

int CRelayApp::InitInstance(int /*argc*/, char** /*argv*/, const RelayOptions& options) {
    std::string fromArgs = InstanceFromArgs(options.args);
    if (auto problem = InstanceStringProblem(fromArgs)) {
        std::fprintf(stderr, "quillon: %s\n", problem->c_str());
        return 2;
    }
    auto dir = CurrentDirectory();
    if (!dir) {
        std::perror("quillon: cannot read the current directory");
        return 2;
    }
    InstanceChoice choice = ChooseInstance(fromArgs);
    m_strInstance = choice.instance;
    m_hMutex = choice.markerFd;
    InstancePaths paths = BuildInstancePaths(*dir, m_strInstance);
    m_strIniPath = paths.iniPath;
    m_strLogDir = paths.logDir;
    // An existing folder is the normal case; a failure shows later as a daily
    // log file that cannot be opened.
    mkdir(m_strLogDir.c_str(), 0777);
    return 0;
}
