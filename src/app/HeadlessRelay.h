#pragma once
// A relay without a window, as a service runs it: the relay connects at start
// whatever CONECT says (nobody can press 接続), connects again while it is
// down, every log line goes to standard output, the service manager hears
// how it is doing, and a stop request is the はい answer: the settings are
// saved, the relay disconnects, and the program ends.
#include "relay/RelayRun.h"

// Runs the relay until a stop request; returns the exit code (0, or 1 when
// the settings could not be saved).
int RunHeadless(RelayRunStart start);
