#pragma once
// Whether the window can be shown: a display is there, or a Qt platform that
// needs none was chosen (QT_QPA_PLATFORM=offscreen runs the window without a
// screen). Qt ends the process when its platform cannot start, so the program
// looks first and runs without a window instead.
#include <string>

// True when the window's platform can start. When it cannot, *why says so for
// a line on standard error, or stays empty when there is simply no display
// (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM: the normal case of a service).
bool DisplayAvailable(std::string* why);

// Whether the X server that `display` names (":0", "unix:1.0", "host:2") can
// be reached: its local socket is tried; a display on another host is taken
// as reachable.
bool XDisplayReachable(const std::string& display);
