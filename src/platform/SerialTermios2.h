#pragma once
// Terminal settings of a serial device through the kernel's termios2 calls,
// which take any baud rate. The kernel header they need clashes with
// <termios.h>, so all of it stays in SerialTermios2.cpp.
#include "platform/SerialPort.h"

// Puts an open terminal into raw mode: no echo, no line editing, no signals,
// no translation, 8 data bits, receiver on, modem lines ignored, reads return
// from one byte on. Returns 0 or the errno of the failed call.
int TtyMakeRaw(int fd);

// Applies the settings of `line`, which has been checked to be valid. On a real
// driver the settings are read back; one it refused or changed gives EINVAL and
// the old settings are put back. A pseudo-terminal (`virtualPort`) keeps what
// it can and reports no error. Returns 0 or an errno value.
int TtyApplyLine(int fd, const SerialLine& line, bool virtualPort);

// Reads the device's current settings into `line` (the error character and
// its switch are left as they are: the device has no such setting).
int TtyReadLine(int fd, SerialLine* line);

// Drops the bytes the driver has not sent yet (a pty would drop its peer's
// unread input instead, so call it for real ports only).
void TtyDiscardOutput(int fd);

// Drops what the driver holds of the input not yet read (`input`) and of the
// output not yet sent (`output`; on a pty: what the peer has not read yet).
// Returns 0 or the errno of the failed call.
int TtyFlush(int fd, bool input, bool output);
