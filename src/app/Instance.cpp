#include "app/Instance.h"

#include "platform/InstanceMarker.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Bytes of the window title around the instance string: "TCP/IP-RS232C中継機(" and ")"
// in code page 932, and the terminating NUL of its 256-byte buffer.
constexpr std::size_t kTitleFixedBytes = 21;
constexpr std::size_t kTitleBuffer = 256;
// Without an instance string, the numbers 1 to this one are tried in order.
constexpr int kHighestProbed = 9;
// The digest of a settings file's path in its marker's name: 64-bit FNV-1a,
// written as 16 hexadecimal digits.
constexpr std::uint64_t kDigestStart = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kDigestFactor = 0x100000001b3ULL;
constexpr std::size_t kDigestDigits = 16;

// Takes the marker `name`: its descriptor, or -1 with `*taken` set when
// another process holds it (and not set when no marker can be had at all).
int TakeMarker(const std::string& name, bool* taken) {
    const int fd = AcquireInstanceMarker(name);
    *taken = fd < 0 && errno == EADDRINUSE;
    return fd;
}

// Whether `c` is a control character of ASCII (below the blank, or DEL).
bool IsControl(char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }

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
    if (std::any_of(instance.begin(), instance.end(), IsControl))
        return "the instance string must not contain a control character (such as a line feed or a tab): "
               "it names the settings file and the log folder";
    const std::size_t markerRoom = kMaxMarkerName - std::strlen(kMarkerPrefix);
    const std::size_t titleRoom = kTitleBuffer - 1 - kTitleFixedBytes;
    const std::size_t room = markerRoom < titleRoom ? markerRoom : titleRoom;
    if (instance.size() > room)
        return "the instance string is too long: at most " + std::to_string(room) + " bytes";
    return std::nullopt;
}

std::string InstanceMarkerName(const std::string& instance, const std::string& markerPrefix) {
    return markerPrefix + instance;
}

std::string SettingsFileMarkerName(const std::string& dir, const std::string& instance,
                                   const std::string& markerPrefix) {
    std::uint64_t digest = kDigestStart;
    for (const char c : BuildInstancePaths(dir, instance).iniPath) {
        digest ^= static_cast<unsigned char>(c);
        digest *= kDigestFactor;
    }
    char hex[kDigestDigits + 1];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return markerPrefix + "/" + hex;
}

InstanceChoice ChooseInstance(const std::string& fromArgs, const std::string& dir, const std::string& markerPrefix) {
    InstanceChoice choice;
    bool taken = false;
    if (!fromArgs.empty()) {
        // With an instance string there is no probing.
        choice.instance = fromArgs;
        choice.fileMarkerFd = TakeMarker(SettingsFileMarkerName(dir, fromArgs, markerPrefix), &taken);
        choice.held = taken;
        // Held by a relay of this string in another folder: this one runs without it.
        if (!choice.held) choice.markerFd = TakeMarker(InstanceMarkerName(fromArgs, markerPrefix), &taken);
        return choice;
    }
    for (int i = 1; i <= kHighestProbed; ++i) {
        choice.instance = std::to_string(i);
        // Free, or no marker can be had at all: then the relay runs without one.
        choice.markerFd = TakeMarker(InstanceMarkerName(choice.instance, markerPrefix), &taken);
        if (taken) continue;
        choice.fileMarkerFd = TakeMarker(SettingsFileMarkerName(dir, choice.instance, markerPrefix), &taken);
        if (!taken) return choice;
        // A relay given this number as its string runs here, without the
        // number's marker (a relay elsewhere held it when it started).
        ReleaseInstanceMarker(choice.markerFd);
        choice.markerFd = -1;
    }
    // All nine are taken: "9", as long as no relay uses its settings file here.
    choice.fileMarkerFd = TakeMarker(SettingsFileMarkerName(dir, choice.instance, markerPrefix), &taken);
    choice.held = taken;
    return choice;
}

std::string InstanceHeldLine(const InstanceChoice& choice, const std::string& fromArgs, const std::string& dir,
                             const std::string& markerPrefix) {
    std::string holder;
    const pid_t pid = InstanceMarkerHolder(SettingsFileMarkerName(dir, choice.instance, markerPrefix));
    if (pid > 0) {
        holder = " (process " + std::to_string(pid);
        const std::string folder = ProcessDirectory(pid);
        if (!folder.empty()) holder += " in " + folder;
        holder += ")";
    }
    if (fromArgs.empty())
        return "quillon: instances 1 to " + std::to_string(kHighestProbed) + " are all running, " + choice.instance +
               " in this folder" + holder +
               "; give this relay an instance string of its own (quillon NAME) or start it from another folder";
    return "quillon: instance " + choice.instance + " is already running in this folder" + holder +
           "; one relay per instance string and folder: stop that one first, or give another instance string "
           "or start it from another folder";
}

void ReleaseInstanceChoice(const InstanceChoice& choice) {
    ReleaseInstanceMarker(choice.markerFd);
    ReleaseInstanceMarker(choice.fileMarkerFd);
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
