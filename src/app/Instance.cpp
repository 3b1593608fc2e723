#include "app/Instance.h"

#include "platform/InstanceMarker.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

// Bytes of the window title around the instance string: "TCP/IP-RS232C中継機(" and ")"
// in code page 932, and the terminating NUL of its 256-byte buffer.
constexpr std::size_t kTitleFixedBytes = 21;
constexpr std::size_t kTitleBuffer = 256;
// Without an instance string, the numbers 1 to this one are tried in order.
constexpr int kHighestProbed = 9;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

std::string InstanceFromArgs(const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& a : args) {
        if (a.rfind("--", 0) == 0) continue;
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    return Trim(joined);
}

std::optional<std::string> InstanceStringProblem(const std::string& instance) {
    if (instance.find('/') != std::string::npos)
        return "the instance string must not contain '/': its settings file and log folder "
               "stay in the current directory";
    const std::size_t markerRoom = kMaxMarkerName - std::strlen(kMarkerPrefix);
    const std::size_t titleRoom = kTitleBuffer - 1 - kTitleFixedBytes;
    const std::size_t room = markerRoom < titleRoom ? markerRoom : titleRoom;
    if (instance.size() > room)
        return "the instance string is too long: at most " + std::to_string(room) + " bytes";
    return std::nullopt;
}

InstanceChoice ChooseInstance(const std::string& fromArgs, const std::string& markerPrefix) {
    InstanceChoice choice;
    if (!fromArgs.empty()) {
        // With an instance string there is no probing.
        choice.instance = fromArgs;
        choice.markerFd = AcquireInstanceMarker(markerPrefix + fromArgs);
        choice.held = choice.markerFd < 0 && errno == EADDRINUSE;
        return choice;
    }
    for (int i = 1; i <= kHighestProbed; ++i) {
        choice.instance = std::to_string(i);
        choice.markerFd = AcquireInstanceMarker(markerPrefix + choice.instance);
        if (choice.markerFd >= 0) return choice;
        if (errno != EADDRINUSE) return choice;  // no marker can be had at all: run without one
    }
    // All nine are held: "9" would share the files of the relay that runs as 9.
    choice.held = true;
    return choice;
}

std::string InstanceHeldLine(const InstanceChoice& choice, const std::string& fromArgs,
                             const std::string& markerPrefix) {
    if (fromArgs.empty())
        return "quillon: instances 1 to " + std::to_string(kHighestProbed) +
               " are all running; give this relay an instance string of its own (quillon NAME)";
    std::string holder;
    const pid_t pid = InstanceMarkerHolder(markerPrefix + choice.instance);
    if (pid > 0) {
        holder = " (process " + std::to_string(pid);
        const std::string folder = ProcessDirectory(pid);
        if (!folder.empty()) holder += " in " + folder;
        holder += ")";
    }
    return "quillon: instance " + choice.instance + " is already running" + holder +
           "; one relay per instance string: stop that one first or give another instance string";
}

InstancePaths BuildInstancePaths(const std::string& dir, const std::string& instance) {
    return {dir + "/" + kMarkerPrefix + instance + ".ini", dir + "/Log" + instance};
}

std::optional<std::string> CurrentDirectory() {
    std::string buf(PATH_MAX, '\0');
    for (int tries = 0; tries < 8; ++tries) {
        if (getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    return std::nullopt;
}
