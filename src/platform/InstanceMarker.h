#pragma once
// A name that marks something as taken by a running relay: an instance
// string on the machine, or a settings file. It is held by this process for
// its whole life and the kernel releases it when the process ends, however it
// ends (an abstract-namespace Unix socket bound to the name). Nothing is
// created on any file system.
#include <cstddef>
#include <string>
#include <sys/types.h>

// Longest name the marker can hold, in bytes.
inline constexpr std::size_t kMaxMarkerName = 107;

// Takes `name` for this process when no other process holds it. Returns the
// descriptor that holds it (kept open until the process ends) or -1 with errno
// set: EADDRINUSE when another process holds the name.
int AcquireInstanceMarker(const std::string& name);

// The process that holds the marker `name`, or -1 when that cannot be known:
// no process holds it, or the holder's descriptors may not be read by this
// user (another user's process, unless this one is root).
pid_t InstanceMarkerHolder(const std::string& name);

// The current directory of process `pid`, or an empty text when it may not be
// read by this user.
std::string ProcessDirectory(pid_t pid);

// Gives up a marker taken by AcquireInstanceMarker (tests only; the relay keeps
// its marker until it ends).
void ReleaseInstanceMarker(int fd);
