#include "settings/SettingsReport.h"

#include "platform/Codepage.h"
#include "platform/Profile.h"
#include "settings/RelaySettings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

namespace {

// Every line of the report starts with the program's name.
constexpr char kLinePrefix[] = "quillon: ";
// Longest serial port name the relay passes on; a longer one is cut.
constexpr std::size_t kPortNameMax = 63;
// Data bits the serial port accepts.
constexpr int kMinByteSize = 5;
constexpr int kMaxByteSize = 8;
// TCP ports the relay listens on or connects to.
constexpr int kMinTcpPort = 1;
constexpr int kMaxTcpPort = 65535;
// Rows of the parity, stop-bit and Xon/Xoff lists.
constexpr int kParityItems = 5;
constexpr int kStopBitItems = 3;
constexpr int kXonXoffItems = 2;
// The stop-bit row "1.5", which the port takes only with kMinByteSize data bits.
constexpr int kOneAndAHalfStopBits = 1;
// Numbers are read no further than this, so that no text can overflow them.
constexpr long long kNumberLimit = 1LL << 40;
// Bytes of a value shown in a line; a longer one is cut, with its length.
constexpr std::size_t kShownValueBytes = 80;

// ---- The file as the relay reads it -------------------------------------

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names match without regard to ASCII case, as the file's rules say.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// The keys of the sections the relay reads, as the file holds them.
class FileValues {
public:
    void Read(const std::string& iniPath, const char* section) { m_sections[section] = ProfileGetSection(section, iniPath); }

    // The keys of `section` in the order of their lines.
    const std::vector<ProfileEntry>& Entries(const std::string& section) const { return m_sections.at(section); }

    // The value the relay reads for `key` of `section` (its first line), or
    // nothing when the file does not hold it.
    std::optional<std::string> Value(const std::string& section, std::string_view key) const {
        for (const ProfileEntry& e : Entries(section))
            if (SameName(e.key, key)) return e.value;
        return std::nullopt;
    }

private:
    std::map<std::string, std::vector<ProfileEntry>> m_sections;
};

// ---- Numbers -----------------------------------------------------------

// A number read from the start of a text, the way the relay's readers do.
struct Number {
    long long value = 0;    // held to +-kNumberLimit
    bool digits = false;    // digits stand where the number starts
    bool negative = false;  // a '-' sign stands before them
    bool plain = false;     // the text is the number and nothing else: an optional '-' and digits
};

// Reads leading blanks and a sign when `signedText`, then the decimal digits
// up to the first other character.
Number ReadNumber(std::string_view text, bool signedText) {
    Number n;
    std::size_t i = 0;
    if (signedText) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.negative = text[i++] == '-';
    }
    const std::size_t firstDigit = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n.value = std::min(n.value * 10 + (text[i] - '0'), kNumberLimit);
    n.digits = i > firstDigit;
    n.plain = n.digits && i == text.size() && (firstDigit == 0 || (firstDigit == 1 && n.negative));
    if (n.negative) n.value = -n.value;
    return n;
}

// How a number text differs from the number `read` the relay takes from it
// (which lies in [low, high]); empty when it is that number, plainly written.
std::string Misread(std::string_view text, const Number& n, long long low, long long high) {
    if (text.empty()) return "empty";
    if (!n.digits) return "not a number";
    if (!n.plain) return "not a plain number";
    if (n.value < low || n.value > high) return "out of range";
    return {};
}

// The text of a report line after "key=value: " for a number that is
// `misread` (empty when it is not) and read as `read`, and that has the
// `problem` (empty when none) with its `consequence`; nothing when all is well.
std::optional<std::string> Told(const std::string& misread, long long read, const std::string& problem,
                                const std::string& consequence) {
    if (misread.empty() && problem.empty()) return std::nullopt;
    if (misread.empty()) return problem + "; " + consequence;
    std::string text = misread + "; the relay reads " + std::to_string(read);
    if (!problem.empty()) text += " and " + consequence;
    return text;
}

// A text read like atoi, as an int.
int ReadInt(std::string_view text) {
    return static_cast<int>(std::clamp<long long>(ReadNumber(text, true).value, INT_MIN, INT_MAX));
}

// ---- One check per key ---------------------------------------------------

using Check = std::optional<std::string> (*)(const std::string& value, const FileValues& file);

std::optional<std::string> CheckInteger(const std::string& value, const FileValues&) {
    const Number n = ReadNumber(value, true);
    return Told(Misread(value, n, INT_MIN, INT_MAX), ReadInt(value), {}, {});
}

std::optional<std::string> CheckFlag(const std::string& value, const FileValues&) {
    if (value == "0" || value == "1") return std::nullopt;
    return std::string("not 0 or 1; the relay reads it as ") + (ReadInt(value) != 0 ? "on" : "off");
}

std::optional<std::string> CheckPortName(const std::string& value, const FileValues&) {
    if (value.empty()) return "empty; connecting will fail";
    if (value.size() > kPortNameMax)
        return "longer than " + std::to_string(kPortNameMax) + " bytes; the relay uses its first " +
               std::to_string(kPortNameMax);
    return std::nullopt;
}

std::optional<std::string> CheckBaudRate(const std::string& value, const FileValues&) {
    const Number n = ReadNumber(value, false);
    const long long read = std::min<long long>(n.value, UINT32_MAX);
    return Told(Misread(value, n, 0, UINT32_MAX), read, read == 0 ? "zero is not a baud rate" : "",
                "connecting will fail");
}

// The data bits the relay takes from BYTESIZE: the window selects "5" for an empty text.
int ByteSizeRead(const std::string& value) { return value.empty() ? kMinByteSize : ReadInt(value); }

std::optional<std::string> CheckByteSize(const std::string& value, const FileValues&) {
    if (value.empty()) return "empty; the window selects " + std::to_string(kMinByteSize) + " data bits";
    const int read = ByteSizeRead(value);
    const bool refused = read < kMinByteSize || read > kMaxByteSize;
    return Told(Misread(value, ReadNumber(value, true), INT_MIN, INT_MAX), read,
                refused ? "only " + std::to_string(kMinByteSize) + " to " + std::to_string(kMaxByteSize) +
                              " data bits are accepted"
                        : "",
                "connecting will fail");
}

// A list index: outside the list's `items` rows the window shows no
// selection, with `consequence`.
std::optional<std::string> CheckListIndex(const std::string& value, int items, const std::string& consequence) {
    const int read = ReadInt(value);
    const bool offList = read < 0 || read >= items;
    return Told(Misread(value, ReadNumber(value, true), INT_MIN, INT_MAX), read,
                offList ? "not on the list 0 to " + std::to_string(items - 1) : "",
                "the window shows no selection, so " + consequence);
}

std::optional<std::string> CheckParity(const std::string& value, const FileValues&) {
    return CheckListIndex(value, kParityItems, "connecting will fail");
}

std::optional<std::string> CheckXonXoff(const std::string& value, const FileValues&) {
    return CheckListIndex(value, kXonXoffItems, "Xon/Xoff is on");
}

std::optional<std::string> CheckStopBits(const std::string& value, const FileValues& file) {
    const int read = ReadInt(value);
    const int byteSize = ByteSizeRead(file.Value("COM", "BYTESIZE").value_or(RelaySettings{}.strByteSize));
    if (read != kOneAndAHalfStopBits || byteSize == kMinByteSize)
        return CheckListIndex(value, kStopBitItems, "connecting will fail");
    return Told(Misread(value, ReadNumber(value, true), INT_MIN, INT_MAX), read,
                "1.5 stop bits need " + std::to_string(kMinByteSize) + " data bits, and BYTESIZE gives " +
                    std::to_string(byteSize),
                "connecting will fail");
}

std::optional<std::string> CheckParityChar(const std::string& value, const FileValues&) {
    if (value.size() <= 1) return std::nullopt;
    return "longer than one byte; only its first byte is used";
}

std::optional<std::string> CheckGather(const std::string& value, const FileValues&) {
    const bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digitsOnly && ReadNumber(value, false).value <= kMaxGather) return std::nullopt;
    return "not a whole number from 0 to " + std::to_string(kMaxGather) + "; the default " +
           std::to_string(kDefaultGather) + " ms is used";
}

std::optional<std::string> CheckTcpPort(const std::string& value, const FileValues&) {
    const int read = ReadInt(value);
    const bool refused = read < kMinTcpPort || read > kMaxTcpPort;
    return Told(Misread(value, ReadNumber(value, true), INT_MIN, INT_MAX), read,
                refused ? "not a port from " + std::to_string(kMinTcpPort) + " to " + std::to_string(kMaxTcpPort) : "",
                "connecting will fail");
}

std::optional<std::string> CheckMode(const std::string& value, const FileValues&) {
    if (value == kServerMode || value == kClientMode) return std::nullopt;
    return std::string("neither ") + kServerMode + " nor " + kClientMode + "; the relay works in client mode";
}

std::optional<std::string> CheckServerAddress(const std::string& value, const FileValues& file) {
    const bool clientMode = file.Value("TCPIP", "SRV_CLI").value_or(kServerMode) != kServerMode;
    if (!value.empty() || !clientMode) return std::nullopt;
    return "empty; connecting in client mode will fail";
}

std::optional<std::string> CheckBind(const std::string& value, const FileValues&) {
    in_addr address{};
    if (value.empty() || inet_pton(AF_INET, value.c_str(), &address) == 1) return std::nullopt;
    return "not a dotted IPv4 address; connecting will fail";
}

std::optional<std::string> CheckRfc2217(const std::string& value, const FileValues&) {
    if (value == "0" || value == "1") return std::nullopt;
    return "not 0 or 1; RFC 2217 (Telnet Com Port Control) stays off";
}

std::optional<std::string> CheckLogMax(const std::string& value, const FileValues&) {
    const Number n = ReadNumber(value, true);
    if (n.plain && !n.negative) return std::nullopt;
    const std::string misread = value.empty() ? "empty"
                                : !n.digits   ? "not a number"
                                : n.plain     ? "negative"
                                              : "not a plain number";
    if (n.negative || n.value == 0) return misread + "; the daily log file has no size limit";
    return misread + "; the relay reads " + std::to_string(n.value) + " MB";
}

// How the relay reads each key, in the order of the file's sections.
struct KeyCheck {
    const char* section;
    const char* key;
    Check check;  // nullptr: checked by the AllowProblems the caller gives
};

constexpr KeyCheck kKeyChecks[] = {
    {"POS", "XPOS", CheckInteger},
    {"POS", "YPOS", CheckInteger},
    {"POS", "WIDTH", CheckInteger},
    {"POS", "HEIGHT", CheckInteger},
    {"COM", "PORT", CheckPortName},
    {"COM", "BAUDRATE", CheckBaudRate},
    {"COM", "BYTESIZE", CheckByteSize},
    {"COM", "PARITY", CheckParity},
    {"COM", "STOPBIT", CheckStopBits},
    {"COM", "XONOFF", CheckXonXoff},
    {"COM", "PARITYCHAR", CheckParityChar},
    {"COM", "DTR", CheckFlag},
    {"COM", "RTS", CheckFlag},
    {"COM", "GATHER", CheckGather},
    {"TCPIP", "PORT", CheckTcpPort},
    {"TCPIP", "SRV_CLI", CheckMode},
    {"TCPIP", "IP", CheckServerAddress},
    {"TCPIP", "BIND", CheckBind},
    {"TCPIP", "RFC2217", CheckRfc2217},
    {"TCPIP", "ALLOW", nullptr},
    {"START", "CONECT", CheckFlag},
    {"START", "ICON", CheckFlag},
    {"DATA", "LISTSAVE", CheckFlag},
    {"DATA", "DSPHEX", CheckFlag},
    {"DATA", "LOGMAX", CheckLogMax},
    {"SETTING", "DISABLE", CheckFlag},
};

// The sections the relay reads, in the order of the file it writes.
constexpr const char* kSections[] = {"POS", "COM", "TCPIP", "START", "DATA", "SETTING"};

bool IsKnownKey(const std::string& section, std::string_view key) {
    return std::any_of(std::begin(kKeyChecks), std::end(kKeyChecks),
                       [&](const KeyCheck& k) { return k.section == section && SameName(k.key, key); });
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// CP932 `text` as UTF-8 for a line on a terminal: each control character as
// \xHH, and a text longer than kShownValueBytes cut there, with its length.
std::string Shown(std::string_view text) {
    const std::string_view shown = text.substr(0, kShownValueBytes);
    std::string out;
    std::size_t run = 0;
    for (std::size_t i = 0; i <= shown.size(); ++i) {
        if (i < shown.size() && !IsControl(shown[i])) continue;
        // Run by run: an escape must not become the second byte of a character.
        out += Cp932ToUtf8(shown.substr(run, i - run));
        if (i < shown.size()) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(shown[i]));
            out += code;
        }
        run = i + 1;
    }
    if (text.size() > shown.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// One report line about `key`=`value` of `section`.
std::string Line(const std::string& iniPath, const std::string& section, const std::string& key,
                 const std::string& value, const std::string& text) {
    return kLinePrefix + iniPath + " [" + section + "] " + Shown(key) + "=" + Shown(value) + ": " + text;
}

// The line about a carriage return that ends no line, or nothing.
std::optional<std::string> BareCrLine(const std::string& iniPath) {
    const std::optional<std::size_t> line = ProfileBareCrLine(iniPath);
    if (!line) return std::nullopt;
    return kLinePrefix + iniPath + ": line " + std::to_string(*line) +
           " goes on after a carriage return (CR) that no line feed (LF) follows; only LF and CR LF end a line, "
           "so the relay reads what follows that CR as part of the same line";
}

}  // namespace

std::vector<std::string> SettingsReport(const std::string& iniPath, const AllowProblems& allowProblems) {
    std::vector<std::string> lines;
    if (ProfileReadProblem(iniPath) != 0) return lines;
    if (std::optional<std::string> line = BareCrLine(iniPath)) lines.push_back(std::move(*line));
    FileValues file;
    for (const char* section : kSections) file.Read(iniPath, section);
    for (const std::string section : kSections) {
        for (const KeyCheck& k : kKeyChecks) {
            if (k.section != section) continue;
            const std::optional<std::string> value = file.Value(section, k.key);
            if (!value) continue;
            if (k.check) {
                if (const std::optional<std::string> text = k.check(*value, file))
                    lines.push_back(Line(iniPath, section, k.key, *value, *text));
            } else if (allowProblems) {
                // TCPIP ALLOW: its own parser tells its problems.
                for (const std::string& problem : allowProblems(*value))
                    lines.push_back(Line(iniPath, section, k.key, *value, problem));
            }
        }
        for (const ProfileEntry& e : file.Entries(section))
            if (!IsKnownKey(section, e.key))
                lines.push_back(Line(iniPath, section, e.key, e.value, "unknown key; the relay ignores it"));
    }
    return lines;
}
