#pragma once
// Threads that do work beside the relay's data path (writing copies of the
// log) run after the threads that carry bytes whenever the cores are busy.
// A priority lowered so cannot be raised again without privileges (Linux asks
// for CAP_SYS_NICE to lower a niceness): work that must get its turn later is
// handed to a thread of normal priority instead.

// Niceness added to a background thread's (ten steps: about a tenth of the
// CPU share of a normal thread when both want the same core).
inline constexpr int kBackgroundNiceSteps = 10;

// Names the calling thread `name` (15 characters at most, for top, perf and
// /proc); a name that cannot be set leaves the thread as it was.
void NameThread(const char* name);

// NameThread, then lowers the calling thread's priority by
// kBackgroundNiceSteps. A priority that cannot be lowered leaves the thread as
// it was; nothing is reported.
void BecomeBackgroundThread(const char* name);
