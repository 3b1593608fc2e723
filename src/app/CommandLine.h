#pragma once
// The program's command line: its options, the settings that options give
// for this run, and the instance string.
#include "app/RelayApp.h"

#include <optional>
#include <string>
#include <vector>

// The help text of --help, with its line ends.
extern const char kUsageText[];

// Settings given on the command line: each one, when given, replaces the
// value of the settings file as if it had been typed into the window, and is
// written back with the others when the relay ends. Values are checked.
struct CommandLineSettings {
    std::optional<std::string> serialPort;  // --serial PATH: COM PORT
    std::optional<std::string> baudRate;    // --baud N: COM BAUDRATE
    // --listen [ADDR:]PORT or --connect HOST:PORT: the TCP port, and the mode.
    std::optional<std::string> tcpPort;
    std::optional<bool> server;
    std::optional<std::string> bind;        // --listen ADDR:PORT: TCPIP BIND
    std::optional<std::string> host;        // --connect HOST:PORT: TCPIP IP and the address box
    bool hex = false;                       // --hex: DATA DSPHEX=1
    bool dailyLog = false;                  // --daily-log: DATA LISTSAVE=1

    // Changes `s` as the options say; keys no option names stay as they are.
    void ApplyTo(RelaySettings& s) const;
};

// What the command line asks the program to do.
struct CommandLine {
    enum class Action {
        Run,      // run the relay with `options`
        Help,     // print kUsageText and end with 0
        Version,  // print the version and end with 0
        Refuse,   // print `refusal` on standard error and end with 2, before anything else
    };
    Action action = Action::Run;
    RelayOptions options;
    std::string refusal;  // one line without its line end, naming the option at fault
};

// Reads the arguments after the program's name. Options begin with '-'; an
// option that takes a value takes it as the next argument or after '='
// (--baud=9600). Every other argument is a word of the instance string.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
