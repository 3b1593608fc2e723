#pragma once
// Runs part of a test in a child process with a small tmpfs of its own, in a
// private mount namespace: nothing the child mounts is seen outside it, and
// the mount goes with the child. Needs root (CAP_SYS_ADMIN), as in CI.
#include <functional>
#include <string>

// What the child reports: `ran` is false when the mount could not be made
// (not root, no namespaces); `problem` is what the scenario found wrong, or "".
struct MountedRun {
    bool ran = false;
    std::string problem;
};

// Mounts a tmpfs with `options` ("size=256k", "ro,size=64k") on a fresh
// folder and runs `scenario` with that folder's path in a forked child; the
// scenario returns what is wrong, or "". Waits at most `ms` for the child
// (killed after that, which counts as a problem).
MountedRun RunWithTmpfs(const std::string& options, const std::function<std::string(const std::string& mountPoint)>& scenario,
                        int ms = 60000);
