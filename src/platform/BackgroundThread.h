#pragma once
// Threads that do work beside the relay's data path (writing copies of the
// log) run after the threads that carry bytes whenever the cores are busy.

// Niceness added to a background thread's (ten steps: about a tenth of the
// CPU share of a normal thread when both want the same core).
inline constexpr int kBackgroundNiceSteps = 10;

// Names the calling thread `name` (15 characters at most, for top, perf and
// /proc) and lowers its priority by kBackgroundNiceSteps. A priority that
// cannot be lowered leaves the thread as it was; nothing is reported.
void BecomeBackgroundThread(const char* name);
