#pragma once
// The relay's private messages to its main window and their numbers.

inline constexpr unsigned WM_USER_BASE = 1024;
// Serial reader -> window: a batch, an error or a line change is ready (wParam: the CommPort).
inline constexpr unsigned WM_COMM_DATA = WM_USER_BASE + 123;  // 1147
// Listening socket -> window: a connection is waiting to be accepted.
inline constexpr unsigned WM_SOCK_ACCEPT = 8101;
// Connection -> window: bytes can be read (wParam: the connection's identity).
inline constexpr unsigned WM_SOCK_RECEIVE = 9101;
// Connection -> window: the peer closed the connection (wParam: the connection's identity).
inline constexpr unsigned WM_SOCK_CLOSE = 9102;
// Tray icon -> window: a mouse message on the icon (wParam: icon id, lParam: the mouse message).
inline constexpr unsigned WM_TRAY_NOTIFY = 9999;
