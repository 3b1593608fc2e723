#pragma once
// The relay's private messages and their numbers: what the serial reader, the
// sockets and the tray icon post to the object that handles them (MessageWindow).

inline constexpr unsigned WM_USER_BASE = 1024;
// Serial reader -> relay: a batch, an error or a line change is ready (wParam: the CommPort).
inline constexpr unsigned WM_COMM_DATA = WM_USER_BASE + 123;  // 1147
// Listening socket -> relay: a connection is waiting to be accepted.
inline constexpr unsigned WM_SOCK_ACCEPT = 8101;
// Connection -> relay: bytes can be read (wParam: the connection's identity).
inline constexpr unsigned WM_SOCK_RECEIVE = 9101;
// Connection -> relay: the peer closed the connection (wParam: the connection's identity).
inline constexpr unsigned WM_SOCK_CLOSE = 9102;
// Tray icon -> window: a mouse message on the icon (wParam: icon id, lParam: the mouse message).
inline constexpr unsigned WM_TRAY_NOTIFY = 9999;
