#include "log/Texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Codepage.h"

namespace {

// Every fixed text, read back as UTF-8, is the Japanese text it stands for.
TEST(Texts, EveryConstantIsItsJapaneseText) {
    struct Row {
        const char* name;
        const char* cp932;
        const char* utf8;
    };
    const std::vector<Row> rows = {
        {"kTagConnect", kTagConnect, "接続"},
        {"kFmtCommConnect", kFmtCommConnect, "接続 C=%-15s(%-5s)"},
        {"kFmtCommDisconnect", kFmtCommDisconnect, "切断 C=%-15s(%-5s)"},
        {"kFmtCommError", kFmtCommError, "*ER* C=%-15s(%-5s)%s"},
        {"kFmtCommSent", kFmtCommSent, "送-> C=%-15s(%-5s)%s"},
        {"kFmtCommReceived", kFmtCommReceived, "->受 C=%-15s(%-5s)%s"},
        {"kFmtNetConnectNum", kFmtNetConnectNum, "接続 T=%-15s(%-5d)"},
        {"kFmtNetDisconnectNum", kFmtNetDisconnectNum, "切断 T=%-15s(%-5d)"},
        {"kFmtNetErrorNum", kFmtNetErrorNum, "*ER* T=%-15s(%-5d)%s"},
        {"kFmtNetConnect", kFmtNetConnect, "接続 T=%-15s(%-5s)"},
        {"kFmtNetDisconnect", kFmtNetDisconnect, "切断 T=%-15s(%-5s)"},
        {"kFmtNetError", kFmtNetError, "*ER* T=%-15s(%-5s)%s"},
        {"kFmtNetReceived", kFmtNetReceived, "->受 T=%-15s(%-5s)%s"},
        {"kFmtNetSent", kFmtNetSent, "送-> T=%-15s(%-5s)%s"},
        {"kTextSendFailed", kTextSendFailed, "送信出来ませんでした。"},
        {"kTagReceived", kTagReceived, "->受"},
        {"kTagSent", kTagSent, "送->"},
        {"kTagControl", kTagControl, "制御"},
        {"kFmtNetControl", kFmtNetControl, "制御 T=%-15s(%-5s)%s"},
        {"parity none", kTextParityNames[0], "なし"},
        {"parity odd", kTextParityNames[1], "奇数"},
        {"parity even", kTextParityNames[2], "偶数"},
        {"parity mark", kTextParityNames[3], "ﾏｰｸ"},
        {"parity space", kTextParityNames[4], "ｽﾍﾟｰｽ"},
        {"xon/xoff off", kTextXonXoffNames[0], "なし"},
        {"xon/xoff on", kTextXonXoffNames[1], "あり"},
        {"purge received", kTextPurgeNames[0], "受信"},
        {"purge to send", kTextPurgeNames[1], "送信"},
        {"purge both", kTextPurgeNames[2], "送受信"},
        {"kFmtLogError", kFmtLogError, "*ER* L=%-15s(%-5s)%s"},
        {"kTextLogOpenError", kTextLogOpenError, "ファイルオープンエラー"},
        {"kTextLogWriteError", kTextLogWriteError, "ファイル書き込みエラー"},
        {"kFmtLogCapReached", kFmtLogCapReached, "上限(LOGMAX=%lluMB)に達したため、データ行の記録を止めます。"},
        {"kFmtLogSpaceLow", kFmtLogSpaceLow, "空き容量不足(残り%lluMB)のため、データ行の記録を止めます。"},
        {"kFmtStdoutDropped", kFmtStdoutDropped, "%llu行を省略しました。"},
        {"kFmtTitle", kFmtTitle, "TCP/IP-RS232C中継機(%s)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Cp932ToUtf8(row.cp932), row.utf8) << row.name;
    }
}

// The log list recognises connect lines, and the daily log data lines, by their first bytes.
TEST(Texts, LinesStartWithTheirTags) {
    for (const char* fmt : {kFmtCommConnect, kFmtNetConnectNum, kFmtNetConnect}) {
        EXPECT_EQ(std::string(fmt, kTagLength), kTagConnect) << Cp932ToUtf8(fmt);
    }
    for (const char* fmt : {kFmtCommReceived, kFmtNetReceived}) EXPECT_EQ(std::string(fmt, kTagLength), kTagReceived);
    for (const char* fmt : {kFmtCommSent, kFmtNetSent}) EXPECT_EQ(std::string(fmt, kTagLength), kTagSent);
    EXPECT_EQ(std::string(kFmtNetControl, kTagLength), kTagControl);
}

}  // namespace
