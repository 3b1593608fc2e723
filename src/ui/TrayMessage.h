#pragma once
// The window's own private message: what the tray icon posts to the window.
// Tray icon -> window: a mouse message on the icon (wParam: icon id, lParam: the mouse message).
inline constexpr unsigned WM_TRAY_NOTIFY = 9999;
