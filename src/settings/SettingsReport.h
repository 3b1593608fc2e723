#pragma once
// What the relay says at start about its settings file: each value it will
// refuse or read otherwise than it looks, and each key it does not know.
#include <functional>
#include <string>
#include <vector>

// The problems of a TCPIP ALLOW value (CP932 bytes as the file holds them),
// one plain English UTF-8 text each; none for a value the relay takes as it
// looks. The parser of ALLOW provides it.
using AllowProblems = std::function<std::vector<std::string>(const std::string& value)>;

// One UTF-8 line for standard error, without a line end, per value of the
// settings file at `iniPath` that the relay will refuse or read otherwise
// than it looks, and per key it does not know in a section it reads (POS,
// COM, TCPIP, START, DATA, SETTING; names compared without regard to ASCII
// case). Each line reads "quillon: <file> [<section>] <key>=<value>: <what
// is wrong>; <what the relay does instead>", with each control character of
// the key and value shown as \xHH and a value cut after its first 80 bytes.
// TCPIP ALLOW is checked by `allowProblems`, one line per problem, when one
// is given. Before them, one line "quillon: <file>: line <n> ..." names the
// first line that a carriage return without a line feed fails to end. A
// missing file gives no lines, and so does an unreadable one
// (ProfileReadProblem tells of it). Call once at start, before the settings
// are used.
std::vector<std::string> SettingsReport(const std::string& iniPath, const AllowProblems& allowProblems = {});
