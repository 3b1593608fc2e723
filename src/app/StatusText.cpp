#include "app/StatusText.h"

#include "platform/Codepage.h"
#include "platform/Profile.h"
#include "platform/SystemError.h"

#include <cerrno>

namespace {

constexpr std::size_t kBytesPerMiB = 1024 * 1024;

std::string ErrorText(int err) { return Cp932ToUtf8(SystemErrorText(err)); }

std::string NetworkSide(const RelaySettings& s) {
    const std::string port = Cp932ToUtf8(s.strTcpPort);
    if (s.bServer) {
        if (s.strBind && !s.strBind->empty()) return "TCP server on " + Cp932ToUtf8(*s.strBind) + " port " + port;
        return "TCP server on port " + port;
    }
    return "TCP client to " + Cp932ToUtf8(s.strSavedIp) + ":" + port;
}

std::string SerialSide(const RelaySettings& s) { return "serial port " + Cp932ToUtf8(s.strPortName); }

// How to choose another port, when the start line has a reason to say it.
std::string PortAdvice(const PortNote& note) {
    if (!note.byDefault && !note.notFound) return {};
    const std::string why = note.byDefault && note.notFound ? "the default, not found"
                            : note.byDefault                ? "the default"
                                                            : "not found";
    return " (" + why + ": choose the port with --serial PATH or PORT= in [COM] of the settings file)";
}

// The serial side of the status line.
std::string SerialState(const RelayStatus& status) {
    const std::string error = Cp932ToUtf8(status.serialError);
    switch (status.serial) {
    case RelayStatus::Serial::Open:
        return " open";
    case RelayStatus::Serial::Reopening:
        return error.empty() ? " reopening" : " reopening after " + error;
    case RelayStatus::Serial::Closed:
        break;
    }
    return error.empty() ? " closed" : ": " + error;
}

// The TCP side of the status line.
std::string NetworkState(const RelayStatus& status, const RelaySettings& s) {
    if (status.networkUp) return s.bServer ? " listening" : " connected";
    if (!status.networkError.empty()) return ": " + Cp932ToUtf8(status.networkError);
    return " closed";
}

}  // namespace

std::string StartLine(const std::string& instance, const std::string& iniPath, const RelaySettings& settings,
                      PortNote note) {
    return "quillon: instance " + instance + " runs without a window: settings " + iniPath + ", " +
           SerialSide(settings) + PortAdvice(note) + ", " + NetworkSide(settings) + "; connecting";
}

std::string SettingsUnreadableLine(const std::string& iniPath, int err) {
    const std::string why = err == EFBIG ? "it is larger than " + std::to_string(kMaxProfileBytes / kBytesPerMiB) + " MiB"
                                         : ErrorText(err);
    return "quillon: cannot read the settings file " + iniPath + " (" + why + "); starting with the default settings";
}

std::string ServiceStatusText(const RelayStatus& status, const RelaySettings& settings,
                              std::optional<std::chrono::milliseconds> nextTry) {
    // Up needs both sides; a serial port being reopened keeps the TCP side and its connections.
    const bool down = !status.networkUp || status.serial == RelayStatus::Serial::Closed;
    std::string text = down ? "down" : status.serial == RelayStatus::Serial::Open ? "up" : "reopening";
    text += ", " + std::to_string(status.links) + (status.links == 1 ? " connection" : " connections");
    // What the connections now have carried, once they carried anything.
    if (status.links > 0)
        text += " (" + std::to_string(status.bytesIn) + " bytes in, " + std::to_string(status.bytesOut) + " out)";
    if (down && nextTry) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(*nextTry).count();
        text += ", next try in " + std::to_string(seconds) + " s";
    }
    return text + "; " + SerialSide(settings) + SerialState(status) + "; " + NetworkSide(settings) +
           NetworkState(status, settings);
}
