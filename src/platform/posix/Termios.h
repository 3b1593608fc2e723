#pragma once
// Terminal settings of a serial device through the kernel's termios2 calls,
// which take any baud rate. The kernel header they need clashes with
// <termios.h>, so all of it stays in Termios.cpp.
#include "platform/SerialLine.h"

// Puts an open terminal into raw mode: no echo, no line editing, no signals,
// no translation, 8 data bits without parity, receiver on, modem lines
// ignored, reads return from one byte on; the rate and stop bits stay.
// Returns 0 or the errno of the failed call.
int TermiosMakeRaw(int fd);

// Applies the settings of `line`, which has been checked to be valid; with
// parity on, parity errors are checked and marked (INPCK | PARMRK). On a real
// driver the settings are read back; one it refused or changed gives EINVAL
// and the old settings are put back. A pseudo-terminal (`virtualPort`) keeps
// what it can and reports no error. Returns 0 or an errno value.
int TermiosApply(int fd, const LineSettings& line, bool virtualPort);

// Reads the device's current settings into `line` (the error character is
// left as it is: the device has no such setting).
int TermiosRead(int fd, LineSettings* line);

// Drops what the driver holds of the input not yet read (`input`) and of the
// output not yet sent (`output`; on a pty: what the peer has not read yet).
// Returns 0 or the errno of the failed call.
int TermiosFlush(int fd, bool input, bool output);
