#pragma once
// What the process sets up for itself before anything else runs.

// Makes output that can no longer be written fail instead of ending the
// process: SIGPIPE (a reader or peer that went away) and SIGXFSZ (a file past
// the size limit) are ignored, so the write fails with EPIPE or EFBIG and the
// relay reports it. SIGUSR1 and SIGALRM, which nobody sends the relay on
// purpose and whose default action would end it at once without saving its
// settings, are ignored too. Descriptors 0, 1 and 2 that are not open are
// opened on /dev/null, so that no socket or file the relay opens later can
// take their numbers (and receive what is meant for standard output). Call
// first in main.
void PrepareProcess();
