#pragma once
// The relay's settings file: which keys it holds, their defaults, and the one
// place that reads and the one place that writes them.
#include <cstddef>
#include <optional>
#include <string>

// The settings as the window's fields hold them. Text values are CP932 bytes.
struct RelaySettings {
    int nXPos = 0, nYPos = 0, nWidth = 0, nHeight = 0;  // POS XPOS YPOS WIDTH HEIGHT
    std::string strPortName = "COM6";                    // COM PORT
    std::string strBaudRate = "9600";                    // COM BAUDRATE
    std::string strByteSize = "8";                       // COM BYTESIZE
    int nParity = 0, nStopBit = 0, nXonXoff = 0;         // COM PARITY STOPBIT XONOFF (list indexes, -1 for none)
    std::string strParityChar = "?";                     // COM PARITYCHAR
    int bDtr = 1, bRts = 1;                              // COM DTR RTS
    std::string strTcpPort = "4000";                     // TCPIP PORT
    bool bServer = true;                                 // TCPIP SRV_CLI: exactly "SRV" is server, anything else client
    std::string strSavedIp = "127.0.0.1";                // TCPIP IP (the address for client mode)
    int bAutoConnect = 0, bStartIconic = 0;              // START CONECT ICON
    int bAutoLogSave = 0, bHexDisp = 0;                  // DATA LISTSAVE DSPHEX
    int bLockSettings = 0;                               // SETTING DISABLE
    // Optional keys: absent unless the file holds them, and written back only then.
    std::optional<std::string> strBind;                  // TCPIP BIND (address the server listens on)
    std::optional<std::string> strLogMax;                // DATA LOGMAX (megabytes per daily log file)
    std::optional<std::string> strGather;                // COM GATHER (ms a reading pass waits for more bytes, 0..50)
    std::optional<std::string> strRfc2217;               // TCPIP RFC2217 (1: connections speak Telnet Com Port Control)
    std::optional<std::string> strAllow;                 // TCPIP ALLOW (the addresses whose connections are served), read whole
    // The client's destination as the address box holds it: empty in server
    // mode, strSavedIp in client mode after a load. "IP" is saved from it.
    std::string strIpAddr;

    bool operator==(const RelaySettings&) const = default;
};

// Bytes the value of a text key may have: a longer one is cut to this length
// as it is read (through a 20480-byte buffer with its terminating NUL). TCPIP
// ALLOW alone is read whole, so that no cut can change who is served.
inline constexpr std::size_t kMaxTextValueBytes = 20479;

// Reads every key of the settings file at `iniPath`, with its default when the
// file or the key is missing. Call once at start-up.
RelaySettings LoadRelaySettings(const std::string& iniPath);

// The settings as the window's controls make them when they show `s` and are
// read back: a byte size that begins no list item stays as typed (an empty one
// selects "5"), a list index outside its list becomes -1 (no selection), a
// check box flag becomes 0 or 1, and the address box is empty in server mode.
// A relay without a window runs with the same values, so that both save the
// same file.
RelaySettings AsShownInWindow(const RelaySettings& s);

// What became of a save.
enum class SaveOutcome {
    Saved,           // every key written
    Failed,          // a key could not be written; errno tells why
    LeftAlone,       // the file exists and this user may not write it: kept as it is, by the user's choice
    WriteProtected,  // the file has no write permission bit: kept as it is, whoever runs the relay (root too)
};

// Writes every key to the settings file at `iniPath` as one batch (one read,
// one write, one rename), creating it when missing, in the order POS, COM,
// TCPIP, START, DATA, SETTING: POS from nXPos, nYPos, nWidth and nHeight; "IP"
// only when strIpAddr is not empty, and then only up to its first space; the
// optional keys only when they hold a value. A key that cannot be written (a
// line break in its value) is left out and the others are written; the save
// then fails with errno of the first such key. A key that the file already
// holds with that value keeps its line byte for byte. A settings file that
// this user may not write, or that has no write permission bit at all
// (followed through its links), is left as it is; a file that is written
// keeps its owner, group, mode and hard links. Call once on exit.
SaveOutcome SaveRelaySettings(const std::string& iniPath, const RelaySettings& s);

// TCPIP SRV_CLI of the two modes as the relay writes them; on reading, every
// value but kServerMode means client mode.
inline constexpr char kServerMode[] = "SRV";
inline constexpr char kClientMode[] = "CLI";

// COM GATHER when the file has none, or one the relay cannot use.
inline constexpr int kDefaultGather = 50;
// The largest COM GATHER the relay takes, in milliseconds.
inline constexpr int kMaxGather = 50;

// The pause in milliseconds after a serial read during which more bytes join
// the same reading pass: COM GATHER when it is a decimal number from 0 to
// kMaxGather, otherwise (absent, empty, signed, text, larger) kDefaultGather.
int GatherMs(const std::optional<std::string>& gather);

// Whether connections speak Telnet Com Port Control: TCPIP RFC2217 is exactly
// "1". Absent, "0" and every other value mean off.
bool Rfc2217On(const std::optional<std::string>& rfc2217);
