#pragma once
// The relay's fixed texts, as the CP932 bytes it logs and shows. Each line of
// the log starts with a tag of four bytes (接続, 切断, ->受, 送-> or *ER*), then
// " C=" for the serial side or " T=" for the TCP side, an address left-aligned
// in 15 columns and a port in parentheses left-aligned in 5 columns; transfer
// and error lines end with a detail text. The Japanese text stands beside each
// constant; a hex escape would swallow a hex digit after it, so the literals
// are split where ASCII follows.
#include <cstddef>

// Tag of a connect line; the log list colours lines that start with it.
inline constexpr char kTagConnect[] = "\x90\xda\x91\xb1";  // 接続

// Tags of the data lines: bytes received, bytes sent.
inline constexpr char kTagReceived[] = "->" "\x8e\xf3";  // ->受
inline constexpr char kTagSent[] = "\x91\x97" "->";      // 送->

// Bytes in every tag at the start of a log line.
inline constexpr std::size_t kTagLength = 4;
static_assert(sizeof kTagConnect - 1 == kTagLength);
static_assert(sizeof kTagReceived - 1 == kTagLength && sizeof kTagSent - 1 == kTagLength);

// Serial side: the port opened (address, port name).
inline constexpr char kFmtCommConnect[] = "\x90\xda\x91\xb1" " C=%-15s(%-5s)";  // 接続 C=%-15s(%-5s)
// Serial side: the port closed (address, port name).
inline constexpr char kFmtCommDisconnect[] = "\x90\xd8\x92\x66" " C=%-15s(%-5s)";  // 切断 C=%-15s(%-5s)
// Serial side: a failure (address, port name, error text).
inline constexpr char kFmtCommError[] = "*ER* C=%-15s(%-5s)%s";  // *ER* C=%-15s(%-5s)%s
// Serial side: bytes written to the port (address, port name, rendered bytes).
inline constexpr char kFmtCommSent[] = "\x91\x97" "-> C=%-15s(%-5s)%s";  // 送-> C=%-15s(%-5s)%s
// Serial side: bytes read from the port (address, port name, rendered bytes).
inline constexpr char kFmtCommReceived[] = "->" "\x8e\xf3" " C=%-15s(%-5s)%s";  // ->受 C=%-15s(%-5s)%s

// Serial side, the detail of the error line that ends an outage of the port
// in which clients' bytes were dropped (how many).
inline constexpr char kFmtCommOutageDropped[] =
    "RS232C Write Error(\x83" "|\x81" "[\x83" "g\x82\xaa" "5\x95" "b\x82\xf0\x92\xb4\x82\xa6\x82\xc4\x8e" "g\x82\xa6\x82\xc8\x82\xa2\x82\xbd\x82\xdf\x81" "A%llu \x83" "o\x83" "C\x83" "g\x82\xf0\x8f\x91\x82\xab\x8d\x9e\x82\xdc\x82\xb8\x82\xc9\x8e\xcc\x82\xc4\x82\xdc\x82\xb5\x82\xbd" ")";
// RS232C Write Error(ポートが5秒を超えて使えないため、%llu バイトを書き込まずに捨てました)

// TCP side, port as a number: the server or client opened (address, port).
inline constexpr char kFmtNetConnectNum[] = "\x90\xda\x91\xb1" " T=%-15s(%-5d)";  // 接続 T=%-15s(%-5d)
// TCP side, port as a number: the server or client closed (address, port).
inline constexpr char kFmtNetDisconnectNum[] = "\x90\xd8\x92\x66" " T=%-15s(%-5d)";  // 切断 T=%-15s(%-5d)
// TCP side, port as a number: opening failed (address, port, error text).
inline constexpr char kFmtNetErrorNum[] = "*ER* T=%-15s(%-5d)%s";  // *ER* T=%-15s(%-5d)%s

// TCP side, port as text: a connection opened (address, port text).
inline constexpr char kFmtNetConnect[] = "\x90\xda\x91\xb1" " T=%-15s(%-5s)";  // 接続 T=%-15s(%-5s)
// TCP side, port as text: a connection closed (address, port text).
inline constexpr char kFmtNetDisconnect[] = "\x90\xd8\x92\x66" " T=%-15s(%-5s)";  // 切断 T=%-15s(%-5s)
// TCP side, port as text: a failure on a connection (address, port text, error text).
inline constexpr char kFmtNetError[] = "*ER* T=%-15s(%-5s)%s";  // *ER* T=%-15s(%-5s)%s
// TCP side: bytes received from a connection (address, port text, rendered bytes).
inline constexpr char kFmtNetReceived[] = "->" "\x8e\xf3" " T=%-15s(%-5s)%s";  // ->受 T=%-15s(%-5s)%s
// TCP side: bytes sent to a connection (address, port text, rendered bytes).
inline constexpr char kFmtNetSent[] = "\x91\x97" "-> T=%-15s(%-5s)%s";  // 送-> T=%-15s(%-5s)%s

// Tag of a control line: a client of the remote control (Telnet Com Port
// Control) changed the port or told its name.
inline constexpr char kTagControl[] = "\x90\xa7\x8c\xe4";  // 制御
static_assert(sizeof kTagControl - 1 == kTagLength);
// TCP side: what a client changed (address, port text, the change as one of the kFmtControl* texts).
inline constexpr char kFmtNetControl[] = "\x90\xa7\x8c\xe4" " T=%-15s(%-5s)%s";  // 制御 T=%-15s(%-5s)%s

// The change a control line tells, named as the settings file names the
// setting, each value as the window shows it.
inline constexpr char kFmtControlBaud[] = "BAUDRATE=%u";
inline constexpr char kFmtControlByteSize[] = "BYTESIZE=%u";
inline constexpr char kFmtControlParity[] = "PARITY=%s";    // one of kTextParityNames
inline constexpr char kFmtControlStopBit[] = "STOPBIT=%s";  // one of kTextStopBitNames
inline constexpr char kFmtControlXonXoff[] = "XONOFF=%s";   // one of kTextXonXoffNames
inline constexpr char kFmtControlDtr[] = "DTR=%d";          // 1 raised, 0 dropped, as the check box
inline constexpr char kFmtControlRts[] = "RTS=%d";
inline constexpr char kFmtControlBreak[] = "BREAK=%d";      // 1 the break began, 0 it ended
inline constexpr char kFmtControlPurge[] = "PURGE=%s";      // one of kTextPurgeNames
inline constexpr char kFmtControlSignature[] = "SIGNATURE=%s";  // the client's own name for itself

// Parity as the window's list shows it: none, odd, even, mark, space.
inline constexpr const char* kTextParityNames[] = {
    "\x82\xc8\x82\xb5",  // なし
    "\x8a\xef\x90\x94",  // 奇数
    "\x8b\xf4\x90\x94",  // 偶数
    "\xcf\xb0\xb8",       // ﾏｰｸ
    "\xbd\xcd\xdf\xb0\xbd",  // ｽﾍﾟｰｽ
};
// Stop bits as the window's list shows them: one, one and a half, two.
inline constexpr const char* kTextStopBitNames[] = {"1", "1.5", "2"};
// Xon/Xoff as the window's list shows it: off, on.
inline constexpr const char* kTextXonXoffNames[] = {
    "\x82\xc8\x82\xb5",  // なし
    "\x82\xa0\x82\xe8",  // あり
};
// What a purge emptied: what the port received, what waited to be sent to it, both.
inline constexpr const char* kTextPurgeNames[] = {
    "\x8e\xf3\x90\x4d",          // 受信
    "\x91\x97\x90\x4d",          // 送信
    "\x91\x97\x8e\xf3\x90\x4d",  // 送受信
};

// Detail text of a send that did not go through.
inline constexpr char kTextSendFailed[] =
    "\x91\x97\x90\x4d\x8f\x6f\x97\x88\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42";  // 送信出来ませんでした。

// The log's own outputs, side " L=": the daily log file (its name in the
// parentheses) and the copy on standard output ("stdout").
// A failure of the log itself (address, file name, detail text).
inline constexpr char kFmtLogError[] = "*ER* L=%-15s(%-5s)%s";  // *ER* L=%-15s(%-5s)%s
// What stands in the parentheses for the copy on standard output.
inline constexpr char kTextStdoutName[] = "stdout";
// Detail text: the daily file could not be opened; the system's text follows in parentheses.
inline constexpr char kTextLogOpenError[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x49\x81\x5b\x83\x76\x83\x93\x83\x47\x83\x89\x81\x5b";  // ファイルオープンエラー
// Detail text: a line could not be written; the system's text follows in parentheses.
inline constexpr char kTextLogWriteError[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b";  // ファイル書き込みエラー
// Detail text: the daily file reached LOGMAX (megabytes); data lines stop for it.
inline constexpr char kFmtLogCapReached[] =
    "\x8f\xe3\x8c\xc0" "(LOGMAX=%lluMB)"
    "\x82\xc9\x92\x42\x82\xb5\x82\xbd\x82\xbd\x82\xdf\x81\x41\x83\x66\x81\x5b\x83\x5e\x8d\x73\x82\xcc\x8b\x4c"
    "\x98\x5e\x82\xf0\x8e\x7e\x82\xdf\x82\xdc\x82\xb7\x81\x42";  // 上限(LOGMAX=%lluMB)に達したため、データ行の記録を止めます。
// Detail text: the file system is short of room (megabytes left); data lines stop.
inline constexpr char kFmtLogSpaceLow[] =
    "\x8b\xf3\x82\xab\x97\x65\x97\xca\x95\x73\x91\xab" "(" "\x8e\x63\x82\xe8" "%lluMB)"
    "\x82\xcc\x82\xbd\x82\xdf\x81\x41\x83\x66\x81\x5b\x83\x5e\x8d\x73\x82\xcc\x8b\x4c\x98\x5e\x82\xf0\x8e\x7e"
    "\x82\xdf\x82\xdc\x82\xb7\x81\x42";  // 空き容量不足(残り%lluMB)のため、データ行の記録を止めます。
// Detail text: lines left out of standard output while its reader did not keep up.
inline constexpr char kFmtStdoutDropped[] =
    "%llu" "\x8d\x73\x82\xf0\x8f\xc8\x97\xaa\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42";  // %llu行を省略しました。

// Window title and tray tip (instance string).
inline constexpr char kFmtTitle[] = "TCP/IP-RS232C" "\x92\x86\x8c\x70\x8b\x40" "(%s)";  // TCP/IP-RS232C中継機(%s)
