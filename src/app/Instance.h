#pragma once
// Which instance of the relay this process is, and where its files live.
#include <optional>
#include <string>
#include <vector>

// Prefix of an instance's marker name and settings file ("Marlet1", "Marlet1.ini").
inline constexpr char kMarkerPrefix[] = "Marlet";

// The instance string written on the command line: the arguments that are not
// options, joined by single blanks, with white space trimmed at both ends.
std::string InstanceFromArgs(const std::vector<std::string>& args);

// Why an instance string from the command line cannot be used, or nothing when
// it can: a '/' would put the files outside the current directory, and the
// marker name and the window title have fixed sizes.
std::optional<std::string> InstanceStringProblem(const std::string& instance);

struct InstanceChoice {
    std::string instance;  // the instance string in use
    int markerFd = -1;     // the marker this process holds, or -1 when it holds none
    // Another process holds the marker of `instance` (a running relay): this
    // one must not run, or both would write the same settings file and log.
    bool held = false;
};

// Settles the instance string. A non-empty `fromArgs` is used as it is, and its
// marker is taken when free. Otherwise the numbers 1 to 9 are tried in order and
// the first free one is taken. When the marker is held by another process (the
// given string's, or all nine numbers' with "9" as the instance) the choice
// says so and holds no marker. `markerPrefix` is "Marlet" except in tests.
InstanceChoice ChooseInstance(const std::string& fromArgs,
                              const std::string& markerPrefix = kMarkerPrefix);

// The line that refuses to run instance `instance` (without `fromArgs`, all
// nine numbers) while another process holds its marker: it names that
// process and its folder where this user may know them.
std::string InstanceHeldLine(const InstanceChoice& choice, const std::string& fromArgs,
                             const std::string& markerPrefix = kMarkerPrefix);

struct InstancePaths {
    std::string iniPath;  // "<dir>/Marlet<instance>.ini"
    std::string logDir;   // "<dir>/Log<instance>"
};

// The settings file and log folder of `instance` in directory `dir`, joined
// with '/' whatever `dir` ends with.
InstancePaths BuildInstancePaths(const std::string& dir, const std::string& instance);

// The process's current directory, or nothing when it cannot be read.
std::optional<std::string> CurrentDirectory();
