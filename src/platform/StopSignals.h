#pragma once
// Requests to stop from outside the program: SIGINT, SIGTERM and SIGHUP on
// POSIX (a service stop, a logout, kill, a closed terminal); Ctrl+C,
// Ctrl+Break and a closed console window on Windows. They are caught from
// early in the start on, so that none is lost before anyone watches.
#include <asio/io_context.hpp>

#include <functional>

// Starts catching the stop requests; false when they cannot be caught.
bool CatchStopSignals();

// Calls `onStop` on `io`'s thread for the first stop request (one that came
// before this call included), and again for each later one.
void WatchStopSignals(asio::io_context& io, std::function<void()> onStop);

// A descriptor that turns readable once a stop request came (POSIX; -1 when
// there is none), for a loop other than the event library's to watch; read
// it empty with DrainStopSignals.
int StopSignalDescriptor();
void DrainStopSignals();
