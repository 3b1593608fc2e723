#include "settings/RelaySettings.h"

#include "platform/Profile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// Buffer a text key is read through; a longer value is cut to one byte less.
constexpr std::size_t kTextBuffer = kMaxTextValueBytes + 1;
// Buffer that holds any value of a file the reader takes.
constexpr std::size_t kWholeValueBuffer = kMaxProfileBytes + 1;

std::string ReadText(const std::string& ini, const char* section, const char* key, const char* def,
                     std::size_t buffer = kTextBuffer) {
    return ProfileGetString(section, key, def, buffer, ini);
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

std::optional<std::string> ReadOptional(const std::string& ini, const char* section, const char* key,
                                        std::size_t buffer = kTextBuffer) {
    std::string text = ReadText(ini, section, key, kAbsent, buffer);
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
    // Whole: a list cut inside an entry could name addresses that the file does not.
    s.strAllow = ReadOptional(ini, "TCPIP", "ALLOW", kWholeValueBuffer);
    s.strIpAddr = s.bServer ? std::string() : s.strSavedIp;
}

void LoadStartAndData(const std::string& ini, RelaySettings& s) {
    s.bAutoConnect = ReadTextAsInt(ini, "START", "CONECT", "0");
    s.bStartIconic = ReadTextAsInt(ini, "START", "ICON", "0");
    s.bAutoLogSave = ReadTextAsInt(ini, "DATA", "LISTSAVE", "0");
    s.bHexDisp = ReadTextAsInt(ini, "DATA", "DSPHEX", "0");
    s.strLogMax = ReadOptional(ini, "DATA", "LOGMAX");
}

// The keys of one save, in the order they are written.
using Entries = std::vector<ProfileEntry>;

std::string OneOrZero(int flag) { return flag ? "1" : "0"; }

void SavePosition(Entries& out, const RelaySettings& s) {
    out.push_back({"POS", "XPOS", std::to_string(s.nXPos)});
    out.push_back({"POS", "YPOS", std::to_string(s.nYPos)});
    out.push_back({"POS", "WIDTH", std::to_string(s.nWidth)});
    out.push_back({"POS", "HEIGHT", std::to_string(s.nHeight)});
}

void SaveSerial(Entries& out, const RelaySettings& s) {
    out.push_back({"COM", "PORT", s.strPortName});
    out.push_back({"COM", "BAUDRATE", s.strBaudRate});
    out.push_back({"COM", "BYTESIZE", s.strByteSize});
    out.push_back({"COM", "PARITY", std::to_string(s.nParity)});
    out.push_back({"COM", "STOPBIT", std::to_string(s.nStopBit)});
    out.push_back({"COM", "XONOFF", std::to_string(s.nXonXoff)});
    out.push_back({"COM", "PARITYCHAR", s.strParityChar});
    out.push_back({"COM", "DTR", std::to_string(s.bDtr)});
    out.push_back({"COM", "RTS", std::to_string(s.bRts)});
    if (s.strGather) out.push_back({"COM", "GATHER", *s.strGather});
}

void SaveNetwork(Entries& out, const RelaySettings& s) {
    out.push_back({"TCPIP", "PORT", s.strTcpPort});
    // An empty address box (always so in server mode) keeps the client address of the file.
    if (!s.strIpAddr.empty()) out.push_back({"TCPIP", "IP", s.strIpAddr.substr(0, s.strIpAddr.find(' '))});
    out.push_back({"TCPIP", "SRV_CLI", s.bServer ? kServerMode : kClientMode});
    if (s.strBind) out.push_back({"TCPIP", "BIND", *s.strBind});
    if (s.strRfc2217) out.push_back({"TCPIP", "RFC2217", *s.strRfc2217});
    if (s.strAllow) out.push_back({"TCPIP", "ALLOW", *s.strAllow});
}

void SaveStartAndData(Entries& out, const RelaySettings& s) {
    out.push_back({"START", "CONECT", OneOrZero(s.bAutoConnect)});
    out.push_back({"START", "ICON", OneOrZero(s.bStartIconic)});
    out.push_back({"DATA", "LISTSAVE", std::to_string(s.bAutoLogSave)});
    out.push_back({"DATA", "DSPHEX", std::to_string(s.bHexDisp)});
    if (s.strLogMax) out.push_back({"DATA", "LOGMAX", *s.strLogMax});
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

RelaySettings AsShownInWindow(const RelaySettings& s) {
    RelaySettings shown = s;
    // The byte size box selects the first item that begins with the text.
    if (shown.strByteSize.empty()) shown.strByteSize.assign(1, '5');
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
    // The user made the file read-only to keep these settings as they are.
    if (ProfileIsReadOnly(iniPath)) return SaveOutcome::LeftAlone;
    if (ProfileHasNoWriteBits(iniPath)) return SaveOutcome::WriteProtected;
    Entries entries;
    SavePosition(entries, s);
    SaveSerial(entries, s);
    SaveNetwork(entries, s);
    SaveStartAndData(entries, s);
    entries.push_back({"SETTING", "DISABLE", OneOrZero(s.bLockSettings)});
    return ProfileWriteStrings(entries, iniPath) ? SaveOutcome::Saved : SaveOutcome::Failed;
}

int GatherMs(const std::optional<std::string>& gather) {
    if (!gather || gather->empty()) return kDefaultGather;
    int ms = 0;
    for (const char c : *gather) {
        if (c < '0' || c > '9') return kDefaultGather;
        ms = std::min(ms * 10 + (c - '0'), kMaxGather + 1);
    }
    return ms <= kMaxGather ? ms : kDefaultGather;
}

bool Rfc2217On(const std::optional<std::string>& rfc2217) { return rfc2217 == "1"; }
