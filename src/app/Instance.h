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
// it can: a '/' would put the files outside the current directory, a control
// character (a line feed, a tab, an escape) would land in file names and in
// the lines that name them, and the marker name and the window title have
// fixed sizes.
std::optional<std::string> InstanceStringProblem(const std::string& instance);

// The marker that takes instance string `instance` on the machine (a running
// relay of that number is passed over by the probe): "Marlet1".
std::string InstanceMarkerName(const std::string& instance, const std::string& markerPrefix = kMarkerPrefix);

// The marker that takes the settings file of `instance` in folder `dir` (the
// current directory, with no symbolic link in it), so that two relays never
// share one settings file and log folder. Its name holds a digest of the
// settings file's path ("Marlet/" and 16 hexadecimal digits): a path may be
// longer than a marker name, and no instance string holds a '/'.
std::string SettingsFileMarkerName(const std::string& dir, const std::string& instance,
                                   const std::string& markerPrefix = kMarkerPrefix);

struct InstanceChoice {
    std::string instance;  // the instance string in use
    int markerFd = -1;     // the instance string's marker this process holds, or -1 when it holds none
    int fileMarkerFd = -1;  // the settings file's marker this process holds, or -1 when it holds none
    // Another process holds the settings file's marker (a relay running in
    // this folder with this instance string): this one must not run, or both
    // would write the same settings file and log.
    bool held = false;
};

// Settles the instance string for a relay in folder `dir`. A non-empty
// `fromArgs` is used as it is: its marker is taken when free (a relay of that
// string in another folder holds it), and its settings file's marker must be
// free. Otherwise the numbers 1 to 9 are tried in order and the first whose
// marker is free, and whose settings file here no relay uses, is taken. When
// all nine are taken the instance is "9" without the number's marker, as
// long as no relay uses its settings file here. `markerPrefix` is "Marlet"
// except in tests.
InstanceChoice ChooseInstance(const std::string& fromArgs, const std::string& dir,
                              const std::string& markerPrefix = kMarkerPrefix);

// The line that refuses to run instance `instance` in folder `dir` (without
// `fromArgs`, after all nine numbers) while another process uses its settings
// file: it names that process and its folder where this user may know them.
std::string InstanceHeldLine(const InstanceChoice& choice, const std::string& fromArgs, const std::string& dir,
                             const std::string& markerPrefix = kMarkerPrefix);

// Gives up the markers of `choice` (tests only; the relay keeps them until it ends).
void ReleaseInstanceChoice(const InstanceChoice& choice);

struct InstancePaths {
    std::string iniPath;  // "<dir>/Marlet<instance>.ini"
    std::string logDir;   // "<dir>/Log<instance>"
};

// The settings file and log folder of `instance` in directory `dir`, joined
// with '/' whatever `dir` ends with.
InstancePaths BuildInstancePaths(const std::string& dir, const std::string& instance);

// The process's current directory, or nothing when it cannot be read.
std::optional<std::string> CurrentDirectory();
