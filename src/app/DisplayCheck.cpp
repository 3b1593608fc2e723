#include "app/DisplayCheck.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether a Unix socket at `path` (a leading '@' for the abstract namespace) accepts a connection.
bool SocketAnswers(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';
    else ++length;  // the terminating zero of a path in the file system
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    close(fd);
    return answered;
}

// The platform names of QT_QPA_PLATFORM ("xcb;wayland", "offscreen:fontengine=...").
std::vector<std::string> PlatformNames(const std::string& value) {
    std::vector<std::string> names;
    std::stringstream list(value);
    for (std::string item; std::getline(list, item, ';');) {
        const std::string name = item.substr(0, item.find(':'));
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// Whether the platform `name` can start here; *why says why not.
bool PlatformCanStart(const std::string& name, std::string* why) {
    if (name == "xcb") {
        const std::string display = Env("DISPLAY");
        if (display.empty()) {
            *why = "QT_QPA_PLATFORM=xcb needs DISPLAY, which is not set";
            return false;
        }
        if (!XDisplayReachable(display)) {
            *why = "the X display " + display + " cannot be reached";
            return false;
        }
        return true;
    }
    if (name == "wayland" || name == "wayland-egl") {
        if (Env("WAYLAND_DISPLAY").empty()) {
            *why = "QT_QPA_PLATFORM=" + name + " needs WAYLAND_DISPLAY, which is not set";
            return false;
        }
        return true;
    }
    // Other platforms (offscreen, minimal, vnc, ...) need no display of ours to check.
    return true;
}

}  // namespace

bool XDisplayReachable(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return true;  // over TCP: left to the X library
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    if (number.empty()) return false;
    const std::string path = "/tmp/.X11-unix/X" + number;
    return SocketAnswers("@" + path) || SocketAnswers(path);
}

bool DisplayAvailable(std::string* why) {
    why->clear();
    const std::string platform = Env("QT_QPA_PLATFORM");
    if (!platform.empty()) {
        std::string reason;
        for (const std::string& name : PlatformNames(platform))
            if (PlatformCanStart(name, &reason)) return true;
        *why = reason.empty() ? "QT_QPA_PLATFORM=" + platform + " names no platform" : reason;
        return false;
    }
    std::string reason;
    if (!Env("DISPLAY").empty() && PlatformCanStart("xcb", &reason)) return true;
    if (!Env("WAYLAND_DISPLAY").empty()) return true;
    *why = reason;  // empty without any display: the normal case of a service
    return false;
}
