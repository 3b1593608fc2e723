#include "settings/RelaySettings.h"

#include "platform/Profile.h"

#include <algorithm>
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
}

void LoadNetwork(const std::string& ini, RelaySettings& s) {
    s.strTcpPort = ReadText(ini, "TCPIP", "PORT", "4000");
    // Compared byte for byte: "srv" or an empty value mean client mode.
    s.bServer = ReadText(ini, "TCPIP", "SRV_CLI", kServerMode) == kServerMode;
    s.strSavedIp = ReadText(ini, "TCPIP", "IP", "127.0.0.1");
}

void LoadStartAndData(const std::string& ini, RelaySettings& s) {
    s.bAutoConnect = ReadTextAsInt(ini, "START", "CONECT", "0");
    s.bStartIconic = ReadTextAsInt(ini, "START", "ICON", "0");
    s.bAutoLogSave = ReadTextAsInt(ini, "DATA", "LISTSAVE", "0");
    s.bHexDisp = ReadTextAsInt(ini, "DATA", "DSPHEX", "0");
}

// Writes one key. A failure is not reported: the relay is ending and the
// settings of this run are lost.
void Write(const std::string& ini, const char* section, const char* key, const std::string& value) {
    ProfileWriteString(section, key, value.c_str(), ini);
}

std::string OneOrZero(int flag) { return flag ? "1" : "0"; }

void SavePosition(const std::string& ini, const WindowRect& rect) {
    Write(ini, "POS", "XPOS", std::to_string(rect.left));
    Write(ini, "POS", "YPOS", std::to_string(rect.top));
    // In 64 bits: the difference of two ints may not fit in an int.
    Write(ini, "POS", "WIDTH", std::to_string(static_cast<long long>(rect.right) - rect.left));
    Write(ini, "POS", "HEIGHT", std::to_string(static_cast<long long>(rect.bottom) - rect.top));
}

void SaveSerial(const std::string& ini, const RelaySettings& s) {
    Write(ini, "COM", "PORT", s.strPortName);
    Write(ini, "COM", "BAUDRATE", s.strBaudRate);
    Write(ini, "COM", "BYTESIZE", s.strByteSize);
    Write(ini, "COM", "PARITY", std::to_string(s.nParity));
    Write(ini, "COM", "STOPBIT", std::to_string(s.nStopBit));
    Write(ini, "COM", "XONOFF", std::to_string(s.nXonXoff));
    Write(ini, "COM", "PARITYCHAR", s.strParityChar);
    Write(ini, "COM", "DTR", std::to_string(s.bDtr));
    Write(ini, "COM", "RTS", std::to_string(s.bRts));
}

void SaveNetwork(const std::string& ini, const RelaySettings& s, const std::string& ipAddr) {
    Write(ini, "TCPIP", "PORT", s.strTcpPort);
    // An empty address field (always so in server mode) keeps the client address of the file.
    if (!ipAddr.empty()) Write(ini, "TCPIP", "IP", ipAddr.substr(0, ipAddr.find(' ')));
    Write(ini, "TCPIP", "SRV_CLI", s.bServer ? kServerMode : kClientMode);
}

void SaveStartAndData(const std::string& ini, const RelaySettings& s) {
    Write(ini, "START", "CONECT", OneOrZero(s.bAutoConnect));
    Write(ini, "START", "ICON", OneOrZero(s.bStartIconic));
    Write(ini, "DATA", "LISTSAVE", std::to_string(s.bAutoLogSave));
    Write(ini, "DATA", "DSPHEX", std::to_string(s.bHexDisp));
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

void SaveRelaySettings(const std::string& iniPath, const WindowRect& rect, const RelaySettings& s,
                       const std::string& ipAddr) {
    SavePosition(iniPath, rect);
    SaveSerial(iniPath, s);
    SaveNetwork(iniPath, s, ipAddr);
    SaveStartAndData(iniPath, s);
    Write(iniPath, "SETTING", "DISABLE", OneOrZero(s.bLockSettings));
}
