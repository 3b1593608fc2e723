#pragma once
// Resource and control ids of the relay's windows, and the texts that belong
// to them. The numbers are fixed: the settings lock, the event table and the
// data exchange all name controls by these ids.

// The About box's template.
inline constexpr int IDD_ABOUTBOX = 100;
// The text of the About item in the window menu.
inline constexpr int IDS_ABOUTBOX = 101;
// The main window's template.
inline constexpr int IDD_RELAY_DIALOG = 102;
// The application icon.
inline constexpr int IDR_MAINFRAME = 128;
// The two pictures of the tray icon, shown in turn as traffic passes.
inline constexpr int IDI_TRAY_A = 133;
inline constexpr int IDI_TRAY_B = 134;
// Command of the About item.
inline constexpr int IDM_ABOUTBOX = 16;

// Id of static texts and group boxes: they are never looked up by id.
inline constexpr int IDC_STATIC = -1;

// Controls of the main window, in the order of its template.
inline constexpr int IDC_SERVER = 1012;
inline constexpr int IDC_CLIENT = 1013;
inline constexpr int IDC_TCPPORT = 1017;
inline constexpr int IDC_IPADDR = 1018;
inline constexpr int IDC_PORTNAME = 1015;
inline constexpr int IDC_BAUDRATE = 1010;
inline constexpr int IDC_BYTESIZE = 1040;
inline constexpr int IDC_STOPBIT = 1043;
inline constexpr int IDC_PARITY = 1041;
inline constexpr int IDC_PARITYCHAR = 1016;
inline constexpr int IDC_XONOFF = 1044;
inline constexpr int IDC_DTR = 1020;
inline constexpr int IDC_RTS = 1021;
inline constexpr int IDC_CONNECT = 1004;
inline constexpr int IDC_DISCONNECT = 1008;
inline constexpr int IDC_START_ICONIC = 1000;
inline constexpr int IDC_HEXDISP = 1022;
inline constexpr int IDC_LOG_SAVE = 1006;
inline constexpr int IDC_LOG_CLEAR = 1007;
inline constexpr int IDC_LOGLIST = 1014;
inline constexpr int IDC_DSR = 1002;
inline constexpr int IDC_CTS = 1003;
inline constexpr int IDC_RING = 1011;
inline constexpr int IDC_RLSD = 1019;
inline constexpr int IDC_AUTO_CONNECT = 1009;
inline constexpr int IDC_AUTO_LOGSAVE = 1005;

// Text of string IDS_ABOUTBOX (UTF-8): the About item of the window menu.
inline constexpr char kAboutItemText[] = "Quillon のﾊﾞｰｼﾞｮﾝ情報(&A)...";
