#pragma once
// Runs part of a test as a user without the rights of root, for checks of what
// file permissions forbid: root passes over them.
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// User and group the unprivileged child runs as: nobody.
inline constexpr uid_t kNobodyId = 65534;

// True when this process runs as root.
bool RunningAsRoot();

// Runs `work` in a forked child, as kNobodyId (user and group, no other
// groups) when this process is root and as this user otherwise, and returns
// the text `work` returned. Nothing when the child could not drop its rights,
// did not end normally or took longer than half a minute. `work` reports in
// its text, not with GoogleTest's assertions, which the parent does not see;
// the files it must reach need rights for others (a TempDir is 0700).
std::optional<std::string> RunWithoutRoot(const std::function<std::string()>& work);
