#include "app/RelayApp.h"

#include "app/DisplayCheck.h"
#include "app/HeadlessRelay.h"
#include "app/Instance.h"
#include "app/StatusText.h"
#include "net/AllowList.h"
#include "platform/Descriptors.h"
#include "platform/Profile.h"
#include "platform/SerialLine.h"
#include "platform/StandardError.h"
#include "platform/StopSignals.h"
#include "relay/RelayHost.h"
#include "settings/SettingsReport.h"
#include "ui/WindowMain.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

CRelayApp theApp;

namespace {

// Lines of the settings report shown at most; one more line says how many
// were left out, so that a file with thousands of bad values (a long ALLOW)
// does not flood standard error.
constexpr std::size_t kReportLinesShown = 20;

// Says on standard error when the settings file exists but cannot be read
// (the relay then starts with the defaults; a missing file is the first
// start), and each value in it that the relay will refuse or read otherwise
// than it looks, kReportLinesShown of them at most.
void ReportSettingsFile(const std::string& iniPath) {
    if (const int err = ProfileReadProblem(iniPath)) {
        SayOnStandardError(SettingsUnreadableLine(iniPath, err));
        return;
    }
    const AllowProblems allowProblems = [](const std::string& value) { return AllowList::Parse(value).Problems(); };
    const std::vector<std::string> lines = SettingsReport(iniPath, allowProblems);
    // A line that says "1 more" would take the place of that line.
    const std::size_t shown = lines.size() <= kReportLinesShown + 1 ? lines.size() : kReportLinesShown;
    for (std::size_t i = 0; i < shown; ++i) SayOnStandardError(lines[i]);
    if (shown < lines.size())
        SayOnStandardError("quillon: " + iniPath + ": " + std::to_string(lines.size() - shown) +
                           " more lines like these left out");
}

// Default that no stored value can equal (a value never holds a line break).
constexpr char kAbsentKey[] = "\n";
// Longest port name read back for the check below; longer ones are not names.
constexpr std::size_t kPortNameBuffer = 256;

// What the start line says of the serial port `port`: whether neither the
// settings file nor the command line chose it, and whether nothing is there
// by that name (as the port is opened: a path as it is; a bare name as given,
// then under /dev).
PortNote NoteOnPort(const std::string& iniPath, const std::string& port, bool serialGiven) {
    PortNote note;
    note.byDefault = !serialGiven && ProfileGetString("COM", "PORT", kAbsentKey, kPortNameBuffer, iniPath) == kAbsentKey;
    struct stat st {};
    const bool found = stat(port.c_str(), &st) == 0 ||
                       (port.find('/') == std::string::npos && stat(SerialSystemName(port).c_str(), &st) == 0);
    note.notFound = !found;
    return note;
}

// One descriptor held back for the whole run, so that the settings can be
// saved at the end even when the relay ran out of descriptors.
DescriptorReserve* s_reserve = nullptr;

void MakeRoomForSave() {
    if (s_reserve) s_reserve->Release();
}

// The folder of the running program.
std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string folder(path);
    const auto slash = folder.rfind('/');
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

// The window's entry, from its module beside the program (the build tree) or
// in ../lib/quillon/ (an installation); null with *why set when it cannot be loaded.
WindowMainFunction LoadWindow(std::string* why) {
    const std::string folder = ProgramFolder();
    for (const std::string& path : {folder + "/" + kWindowModuleName, folder + "/../lib/quillon/" + kWindowModuleName}) {
        if (access(path.c_str(), F_OK) != 0) continue;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            *why = dlerror();
            return nullptr;
        }
        if (auto entry = reinterpret_cast<WindowMainFunction>(dlsym(module, kWindowMainSymbol))) return entry;
        *why = path + " has no window entry";
        return nullptr;
    }
    *why = std::string(kWindowModuleName) + " is not installed beside the program";
    return nullptr;
}

}  // namespace

int CRelayApp::InitInstance(int argc, char** argv, const RelayOptions& options) {
    // Every connection takes a descriptor: the soft limit (often 1024) goes up to the hard one.
    RaiseDescriptorLimit();
    static DescriptorReserve reserve;
    s_reserve = &reserve;
    std::string fromArgs = InstanceFromArgs(options.args);
    if (auto problem = InstanceStringProblem(fromArgs)) {
        SayOnStandardError("quillon: " + *problem);
        return 2;
    }
    auto dir = CurrentDirectory();
    if (!dir) {
        SayOnStandardError(std::string("quillon: cannot read the current directory: ") + std::strerror(errno));
        return 2;
    }
    InstanceChoice choice = ChooseInstance(fromArgs, *dir);
    if (choice.held) {
        // Two relays of one settings file would write it and the log both.
        SayOnStandardError(InstanceHeldLine(choice, fromArgs, *dir));
        return 2;
    }
    m_strInstance = choice.instance;
    m_marker = choice.markerFd;
    m_fileMarker = choice.fileMarkerFd;
    InstancePaths paths = BuildInstancePaths(*dir, m_strInstance);
    m_strIniPath = paths.iniPath;
    m_strLogDir = paths.logDir;
    // An existing folder is the normal case; a failure shows later as a daily
    // log file that cannot be opened.
    mkdir(m_strLogDir.c_str(), 0777);

    const bool snapshot = !options.snapshotPath.empty();
    std::string noWindow;
    bool headless = options.headless || (!snapshot && !DisplayAvailable(&noWindow));
    if (!snapshot && !CatchStopSignals()) {
        SayOnStandardError(std::string("quillon: cannot catch the stop signals: ") + std::strerror(errno));
        return 1;
    }
    WindowMainFunction window = nullptr;
    if (!headless) {
        std::string why;
        window = LoadWindow(&why);
        if (!window) {
            if (snapshot) {
                SayOnStandardError("quillon: cannot show the window: " + why);
                return 1;
            }
            noWindow = "the window cannot be loaded (" + why + ")";
            headless = true;
        }
    }
    // Once these lines are out, a stop signal is the はい answer.
    if (!noWindow.empty() && !options.headless) SayOnStandardError("quillon: " + noWindow + "; running without a window");
    ReportSettingsFile(m_strIniPath);
    RelayRunStart run;
    run.iniPath = m_strIniPath;
    run.logDir = m_strLogDir;
    run.overrides = options.overrides;
    run.beforeSave = MakeRoomForSave;
    if (headless) {
        RelaySettings settings = LoadRelaySettings(m_strIniPath);
        if (options.overrides) options.overrides(settings);
        const PortNote note = NoteOnPort(m_strIniPath, settings.strPortName, options.serialGiven);
        SayOnStandardError(StartLine(m_strInstance, m_strIniPath, settings, note));
        return RunHeadless(std::move(run));
    }
    // The relay runs on a thread of its own, so that nothing the window does
    // holds up relayed bytes; the window is handed it, and it ends after the window.
    RelayHost relay(std::move(run));
    WindowStart start;
    start.argc = argc;
    start.argv = argv;
    start.instance = m_strInstance;
    start.snapshotPath = options.snapshotPath;
    start.stopFd = StopSignalDescriptor();
    start.relay = &relay;
    return window(&start);
}
