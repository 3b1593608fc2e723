#pragma once
// Keeps Qt's own messages (a missing XDG_RUNTIME_DIR, the tray's signals, the
// platform plugin's remarks) off standard error, which carries only the
// program's own lines: the journal of a service would fill with them. A fatal
// message still goes out, as the last word before Qt ends the process.

// Installs the message handler; call before the QApplication is made.
void KeepQtMessagesOffStandardError();
