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
    if (s.bServer) return "TCP server on port " + port;
    return "TCP client to " + Cp932ToUtf8(s.strSavedIp) + ":" + port;
}

}  // namespace

std::string StartLine(const std::string& instance, const std::string& iniPath, const RelaySettings& settings) {
    return "quillon: instance " + instance + " runs without a window: settings " + iniPath + ", serial port " +
           Cp932ToUtf8(settings.strPortName) + ", " + NetworkSide(settings) + "; connecting";
}

std::string SettingsUnreadableLine(const std::string& iniPath, int err) {
    const std::string why = err == EFBIG ? "it is larger than " + std::to_string(kMaxProfileBytes / kBytesPerMiB) + " MiB"
                                         : ErrorText(err);
    return "quillon: cannot read the settings file " + iniPath + " (" + why + "); starting with the default settings";
}

std::string ServiceStatusText(bool up, int links, std::optional<std::chrono::milliseconds> nextTry) {
    std::string text = up ? "up" : "down";
    text += ", " + std::to_string(links) + (links == 1 ? " connection" : " connections");
    if (!up && nextTry) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(*nextTry).count();
        text += ", next try in " + std::to_string(seconds) + " s";
    }
    return text;
}
