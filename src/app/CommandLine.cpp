/*
 * Turns the program's arguments into one result: run with options, show help or the version, or
 * refuse with a message. ParseCommandLine walks the arguments once and passes each option that
 * takes a value through a table to its checking function. What passes is gathered in a
 * CommandLineSettings, where an unset member means the option was not given. Nothing touches the
 * relay's settings during parsing; the result carries a callback that later lays the gathered
 * values over a RelaySettings. The first problem found ends the parse.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>

// Nothing ties this text to the parser: an option added to kValueOptions or ParseCommandLine has
// to be described here by hand.
const char kUsageText[] =
    "Usage: quillon [OPTION]... [INSTANCE]\n"
    "Relays raw bytes between TCP/IP clients (or one server) and a serial port.\n"
    "\n"
    "  quillon --headless --serial /dev/ttyUSB0 --listen 4000\n"
    "\n"
    "INSTANCE names this relay's settings file (MarletINSTANCE.ini) and log\n"
    "folder (LogINSTANCE) in the current directory; without it the lowest free\n"
    "number from 1 to 9 is used. One relay runs per settings file.\n"
    "\n"
    "Settings of this run, as if typed into the window (written back to the\n"
    "settings file when the relay ends, like every setting):\n"
    "  --serial PATH          the serial port, such as /dev/ttyUSB0 ([COM] PORT)\n"
    "  --baud N               the baud rate ([COM] BAUDRATE)\n"
    "  --listen [ADDR:]PORT   be a TCP server on PORT ([TCPIP] PORT, SRV_CLI=SRV),\n"
    "                         on the local address ADDR only when given ([TCPIP] BIND)\n"
    "  --connect HOST:PORT    be a TCP client of HOST:PORT ([TCPIP] IP, PORT, SRV_CLI=CLI)\n"
    "  --hex                  show data in hexadecimal ([DATA] DSPHEX=1)\n"
    "  --daily-log            append every log line to the daily log file in\n"
    "                         LogINSTANCE ([DATA] LISTSAVE=1)\n"
    "\n"
    "Other options:\n"
    "  --headless        run without a window: the relay connects at start and\n"
    "                    again while it is down, and prints every log line to\n"
    "                    standard output; SIGINT or SIGTERM saves the settings\n"
    "                    and ends it (also chosen when there is no display)\n"
    "  --snapshot FILE   write a PNG picture of the window as it starts, then end\n"
    "  -h, --help        show this help and end\n"
    "  --version         show the version and end\n"
    "\n"
    "The service quillon@NAME keeps its settings in /var/lib/quillon/MarletNAME.ini.\n"
    "Every key of the settings file, the status line and the service: man quillon\n";

namespace {

// Longest serial port name the relay passes on.
constexpr std::size_t kMaxPortName = 63;
// TCP ports the relay listens on or connects to.
constexpr unsigned long kMinTcpPort = 1;
constexpr unsigned long kMaxTcpPort = 65535;
// Baud rates a setting can hold.
constexpr unsigned long long kMinBaud = 1;
constexpr unsigned long long kMaxBaud = UINT32_MAX;

// The value of a decimal number made of digits only, or nothing (empty, a
// sign, another character, or more than `max`).
std::optional<unsigned long long> Decimal(const std::string& text, unsigned long long max) {
    // 20 digits are enough for any 64-bit value, so longer texts are refused unread, even when
    // they are mostly leading zeros.
    if (text.empty() || text.size() > 20) return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the sum from wrapping: with the limits used here, value
        // is at most 4294967295 before the next multiplication by ten. With the TCP limit, "70000"
        // reaches 7000, then 70000, and is refused.
        if (value > max) return std::nullopt;
    }
    return value;
}

// Whether `text` holds a blank or a control character.
bool HasBlankOrControl(const std::string& text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // the blank, and make every non-ASCII name look bad.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; });
}

// Why `text` is no TCP port, or an empty text when it is one; the port itself
// goes to `port` written plainly (no leading zeros).
std::string TcpPortProblem(const std::string& text, std::string* port) {
    const auto value = Decimal(text, kMaxTcpPort);
    // Decimal checks only the upper limit, so "0" gets this far and is refused here.
    if (!value || *value < kMinTcpPort)
        return "'" + text + "' is not a TCP port (" + std::to_string(kMinTcpPort) + " to " +
               std::to_string(kMaxTcpPort) + ")";
    *port = std::to_string(*value);
    return {};
}

// One option that takes a value: checks the value and puts it into `settings`;
// returns why it is refused, or an empty text.
using TakeValue = std::string (*)(const std::string& value, CommandLineSettings& settings, RelayOptions& options);

std::string TakeSerial(const std::string& value, CommandLineSettings& s, RelayOptions&) {
    // The length is counted in bytes, so a name with multi-byte characters reaches the limit
    // sooner.
    if (value.size() > kMaxPortName)
        return "'" + value + "' is longer than " + std::to_string(kMaxPortName) + " bytes";
    if (HasBlankOrControl(value)) return "'" + value + "' holds a blank or a control character";
    s.serialPort = value;
    return {};
}

std::string TakeBaud(const std::string& value, CommandLineSettings& s, RelayOptions&) {
    const auto rate = Decimal(value, kMaxBaud);
    if (!rate || *rate < kMinBaud)
        return "'" + value + "' is not a baud rate (a whole number from " + std::to_string(kMinBaud) + " to " +
               std::to_string(kMaxBaud) + ")";
    s.baudRate = std::to_string(*rate);
    return {};
}

std::string TakeListen(const std::string& value, CommandLineSettings& s, RelayOptions&) {
    const auto colon = value.rfind(':');
    std::string port;
    const std::string problem = TcpPortProblem(colon == std::string::npos ? value : value.substr(colon + 1), &port);
    if (!problem.empty()) return problem;
    // Stays unset without a colon, which differs from an empty address: ":4000" sets it to "", and
    // inet_pton then refuses that.
    std::optional<std::string> bind;
    if (colon != std::string::npos) {
        bind = value.substr(0, colon);
        in_addr address{};
        if (inet_pton(AF_INET, bind->c_str(), &address) != 1)
            return "'" + *bind + "' is not a local IPv4 address in dotted form (such as 127.0.0.1)";
    }
    // Settings are stored only once port and address have both passed. A repeated --listen
    // replaces the earlier one whole, so one without an address also drops the address given
    // before.
    s.tcpPort = port;
    s.server = true;
    s.bind = bind;
    s.host.reset();
    return {};
}

std::string TakeConnect(const std::string& value, CommandLineSettings& s, RelayOptions&) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) return "'" + value + "' is not HOST:PORT";
    const std::string host = value.substr(0, colon);
    // As the split is at the last colon, a colon still in the host means a form such as
    // "::1:4000", which is refused.
    if (host.empty() || host.find(':') != std::string::npos || HasBlankOrControl(host))
        return "'" + host + "' is not an IPv4 address or a host name";
    std::string port;
    const std::string problem = TcpPortProblem(value.substr(colon + 1), &port);
    if (!problem.empty()) return problem;
    s.tcpPort = port;
    s.server = false;
    s.bind.reset();
    s.host = host;
    return {};
}

std::string TakeSnapshot(const std::string& value, CommandLineSettings&, RelayOptions& options) {
    options.snapshotPath = value;
    return {};
}

// An option that takes a value, with what its value is.
struct ValueOption {
    const char* name;
    const char* needs;  // what a missing or empty value lacks
    TakeValue take;     // checks and takes a value that is not empty
};

constexpr ValueOption kValueOptions[] = {
    {"--serial", "a serial port (PATH, such as /dev/ttyUSB0)", TakeSerial},
    {"--baud", "a baud rate (N)", TakeBaud},
    {"--listen", "a TCP port ([ADDR:]PORT)", TakeListen},
    {"--connect", "a server (HOST:PORT)", TakeConnect},
    {"--snapshot", "a file name", TakeSnapshot},
};

// Starts from a fresh CommandLine, so no option taken before the problem travels along with the
// refusal.
CommandLine Refuse(const std::string& line) {
    CommandLine result;
    result.action = CommandLine::Action::Refuse;
    result.refusal = "quillon: " + line;
    return result;
}

}  // namespace

// Lays only the given options over `s`; for the rest, what `s` already holds stays in force.
void CommandLineSettings::ApplyTo(RelaySettings& s) const {
    if (serialPort) s.strPortName = *serialPort;
    if (baudRate) s.strBaudRate = *baudRate;
    if (tcpPort) s.strTcpPort = *tcpPort;
    if (server) s.bServer = *server;
    if (bind) s.strBind = *bind;
    if (host) {
        // The address box holds the server's address; it is saved as IP.
        s.strSavedIp = *host;
        s.strIpAddr = *host;
    } else if (server && *server) {
        // A server has no remote address to show, so the box is emptied, while strSavedIp keeps
        // its address for a later return to client mode.
        s.strIpAddr.clear();
    }
    // These two switches can only turn a setting on; leaving the option out does not turn it off.
    if (hex) s.bHexDisp = 1;
    if (dailyLog) s.bAutoLogSave = 1;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    CommandLineSettings settings;
    bool listen = false, connect = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help and version end the parse at once: arguments after them are never checked, but a
        // bad one before them has already been refused.
        if (a == "--help" || a == "-h") {
            result.action = CommandLine::Action::Help;
            return result;
        }
        if (a == "--version") {
            result.action = CommandLine::Action::Version;
            return result;
        }
        // An empty argument counts as a plain one here, which also makes reading a[0] valid.
        if (a.empty() || a[0] != '-') {
            result.options.args.push_back(a);
            continue;
        }
        if (a == "--headless") {
            result.options.headless = true;
            continue;
        }
        // Compared with the whole argument, so "--hex=1" does not match and ends as an unknown
        // option.
        if (a == "--hex" || a == "--daily-log") {
            (a == "--hex" ? settings.hex : settings.dailyLog) = true;
            continue;
        }
        // Cuts at the first '=', so "--serial=/dev/a=b" keeps "/dev/a=b" as its value. Without
        // '=', find gives npos and the name is the whole argument.
        const std::string name = a.substr(0, a.find('='));
        const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                         [&](const ValueOption& o) { return name == o.name; });
        if (option == std::end(kValueOptions)) return Refuse("unknown option '" + a + "' (see --help)");
        std::string value;
        if (name.size() < a.size()) {
            value = a.substr(name.size() + 1);
        } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
            value = args[++i];
        }
        if (value.empty()) return Refuse(std::string(option->name) + " needs " + option->needs);
        const std::string problem = option->take(value, settings, result.options);
        if (!problem.empty()) return Refuse(std::string(option->name) + ": " + problem);
        listen = listen || name == "--listen";
        connect = connect || name == "--connect";
    }
    // Checked after the loop, so the order of the two does not matter.
    if (listen && connect) return Refuse("--listen and --connect exclude each other: a relay is a server or a client");
    // Captured by copy, since `settings` is gone by the time the callback runs.
    result.options.overrides = [settings](RelaySettings& s) { settings.ApplyTo(s); };
    result.options.serialGiven = settings.serialPort.has_value();
    return result;
}
