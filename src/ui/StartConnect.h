#pragma once
// The connect at start ("起動時自動接続") of a relay with a window. The window
// is shown first; the connect follows on the window's event loop, as a press
// of 接続 would run it, so that a client connect that waits for its server
// (up to its bound) waits with the window on the screen, drawing itself, and
// not before the window exists.
#include <functional>

class QObject;

// Runs `connect` at the first turn of the event loop that the start of
// `window` reaches, which is after the window was shown (or left hidden in the
// tray). Nothing runs when `window` is gone by then.
void ConnectOnceStarted(QObject* window, std::function<void()> connect);
