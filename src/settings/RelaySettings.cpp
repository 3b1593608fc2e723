#include "settings/RelaySettings.h"

#include "platform/Profile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Buffer a text key is read through; a longer value is cut to one byte less.
constexpr std::size_t kTextBuffer = 20480;
// SRV_CLI of server mode; every other value means client mode.
constexpr char kServerMode[] = "SRV";
constexpr char kClientMode[] = "CLI";

std::string ReadText(const std::string& ini, const char* section, const char* key, const char* def) {
    return ProfileGetString(section, key, def, kTextBuffer, ini);
}

// A text key converted like atoi (leading digits, none give 0), held to the range of int.
int ReadTextAsInt(const std::string& ini, const char* section, const char* key, const char* def) {
    const std::string text = ReadText(ini, section, key, def);
    const long n = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
}

// Default that no stored value can equal (a value never holds a line break):
// tells a missing key from a present one.
constexpr char kAbsent[] = "\n";

std::optional<std::string> ReadOptional(const std::string& ini, const char* section, const char* key) {
    std::string text = ReadText(ini, section, key, kAbsent);
    if (text == kAbsent) return std::nullopt;
    return text;
}

void LoadPosition(const std::string& ini, RelaySettings& s) {
    s.nXPos = ProfileGetInt("POS", "XPOS", 0, ini);
    s.nYPos = ProfileGetInt("POS", "YPOS", 0, ini);
    s.nWidth = ProfileGetInt("POS", "WIDTH", 0, ini);
    s.nHeight = ProfileGetInt("POS", "HEIGHT", 0, ini);
}

void LoadSerial(const std::string& ini, RelaySettings& s) {
    s.strPortName = ReadText(ini, "COM", "PORT", "COM6");
    s.strBaudRate = ReadText(ini, "COM", "BAUDRATE", "9600");
    s.strByteSize = ReadText(ini, "COM", "BYTESIZE", "8");
    s.nParity = ProfileGetInt("COM", "PARITY", 0, ini);
    s.nStopBit = ProfileGetInt("COM", "STOPBIT", 0, ini);
    s.nXonXoff = ProfileGetInt("COM", "XONOFF", 0, ini);
    s.strParityChar = ReadText(ini, "COM", "PARITYCHAR", "?");
    s.bDtr = ReadTextAsInt(ini, "COM", "DTR", "1");
    s.bRts = ReadTextAsInt(ini, "COM", "RTS", "1");
    s.strGather = ReadOptional(ini, "COM", "GATHER");
}

void LoadNetwork(const std::string& ini, RelaySettings& s) {
    s.strTcpPort = ReadText(ini, "TCPIP", "PORT", "4000");
    // Compared byte for byte: "srv" or an empty value mean client mode.
    s.bServer = ReadText(ini, "TCPIP", "SRV_CLI", kServerMode) == kServerMode;
    s.strSavedIp = ReadText(ini, "TCPIP", "IP", "127.0.0.1");
    s.strBind = ReadOptional(ini, "TCPIP", "BIND");
    s.strRfc2217 = ReadOptional(ini, "TCPIP", "RFC2217");
    s.strAllow = ReadOptional(ini, "TCPIP", "ALLOW");
    s.strIpAddr = s.bServer ? std::string() : s.strSavedIp;
}

void LoadStartAndData(const std::string& ini, RelaySettings& s) {
    s.bAutoConnect = ReadTextAsInt(ini, "START", "CONECT", "0");
    s.bStartIconic = ReadTextAsInt(ini, "START", "ICON", "0");
    s.bAutoLogSave = ReadTextAsInt(ini, "DATA", "LISTSAVE", "0");
    s.bHexDisp = ReadTextAsInt(ini, "DATA", "DSPHEX", "0");
    s.strLogMax = ReadOptional(ini, "DATA", "LOGMAX");
}

// Writes every key of one save; remembers the first failure and its errno.
class Writer {
public:
    explicit Writer(const std::string& ini) : m_ini(ini) {}
    void operator()(const char* section, const char* key, const std::string& value) {
        if (ProfileWriteString(section, key, value.c_str(), m_ini) || m_err) return;
        m_err = errno ? errno : EIO;
    }
    // True when every key was written; otherwise errno tells the first failure.
    bool Done() const {
        if (m_err) errno = m_err;
        return m_err == 0;
    }

private:
    const std::string& m_ini;
    int m_err = 0;
};

std::string OneOrZero(int flag) { return flag ? "1" : "0"; }

void SavePosition(Writer& write, const WindowRect& rect) {
    write("POS", "XPOS", std::to_string(rect.left));
    write("POS", "YPOS", std::to_string(rect.top));
    // In 64 bits: the difference of two ints may not fit in an int.
    write("POS", "WIDTH", std::to_string(static_cast<long long>(rect.right) - rect.left));
    write("POS", "HEIGHT", std::to_string(static_cast<long long>(rect.bottom) - rect.top));
}

void SaveSerial(Writer& write, const RelaySettings& s) {
    write("COM", "PORT", s.strPortName);
    write("COM", "BAUDRATE", s.strBaudRate);
    write("COM", "BYTESIZE", s.strByteSize);
    write("COM", "PARITY", std::to_string(s.nParity));
    write("COM", "STOPBIT", std::to_string(s.nStopBit));
    write("COM", "XONOFF", std::to_string(s.nXonXoff));
    write("COM", "PARITYCHAR", s.strParityChar);
    write("COM", "DTR", std::to_string(s.bDtr));
    write("COM", "RTS", std::to_string(s.bRts));
    if (s.strGather) write("COM", "GATHER", *s.strGather);
}

void SaveNetwork(Writer& write, const RelaySettings& s, const std::string& ipAddr) {
    write("TCPIP", "PORT", s.strTcpPort);
    // An empty address field (always so in server mode) keeps the client address of the file.
    if (!ipAddr.empty()) write("TCPIP", "IP", ipAddr.substr(0, ipAddr.find(' ')));
    write("TCPIP", "SRV_CLI", s.bServer ? kServerMode : kClientMode);
    if (s.strBind) write("TCPIP", "BIND", *s.strBind);
    if (s.strRfc2217) write("TCPIP", "RFC2217", *s.strRfc2217);
    if (s.strAllow) write("TCPIP", "ALLOW", *s.strAllow);
}

void SaveStartAndData(Writer& write, const RelaySettings& s) {
    write("START", "CONECT", OneOrZero(s.bAutoConnect));
    write("START", "ICON", OneOrZero(s.bStartIconic));
    write("DATA", "LISTSAVE", std::to_string(s.bAutoLogSave));
    write("DATA", "DSPHEX", std::to_string(s.bHexDisp));
    if (s.strLogMax) write("DATA", "LOGMAX", *s.strLogMax);
}

}  // namespace

RelaySettings LoadRelaySettings(const std::string& iniPath) {
    RelaySettings s;
    LoadPosition(iniPath, s);
    LoadSerial(iniPath, s);
    LoadNetwork(iniPath, s);
    LoadStartAndData(iniPath, s);
    s.bLockSettings = ReadTextAsInt(iniPath, "SETTING", "DISABLE", "0");
    return s;
}

bool SaveRelaySettings(const std::string& iniPath, const WindowRect& rect, const RelaySettings& s,
                       const std::string& ipAddr) {
    Writer write(iniPath);
    SavePosition(write, rect);
    SaveSerial(write, s);
    SaveNetwork(write, s, ipAddr);
    SaveStartAndData(write, s);
    write("SETTING", "DISABLE", OneOrZero(s.bLockSettings));
    return write.Done();
}

RelaySettings AsShownInWindow(const RelaySettings& s) {
    RelaySettings shown = s;
    // The byte size box selects the first item that begins with the text.
    if (shown.strByteSize.empty()) shown.strByteSize = "5";
    const auto listIndex = [](int index, int items) { return index >= 0 && index < items ? index : -1; };
    shown.nParity = listIndex(s.nParity, 5);
    shown.nStopBit = listIndex(s.nStopBit, 3);
    shown.nXonXoff = listIndex(s.nXonXoff, 2);
    for (int* flag : {&shown.bDtr, &shown.bRts, &shown.bAutoConnect, &shown.bStartIconic, &shown.bAutoLogSave, &shown.bHexDisp})
        *flag = *flag != 0 ? 1 : 0;
    if (shown.bServer) shown.strIpAddr.clear();
    return shown;
}

SaveOutcome SaveRelaySettings(const std::string& iniPath, const RelaySettings& s) {
    const WindowRect rect{s.nXPos, s.nYPos, s.nXPos + s.nWidth, s.nYPos + s.nHeight};
    return SaveRelaySettings(iniPath, rect, s, s.strIpAddr) ? SaveOutcome::Saved : SaveOutcome::Failed;
}
