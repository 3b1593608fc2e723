/*
 * Compares FormatLine's results with exact expected text, from short padded fields to a line of
 * half a million characters. Formatted text is in code page 932, so it goes through Cp932ToUtf8
 * before it is compared with the Japanese literals.
 */
#include "log/FormatLine.h"

#include <gtest/gtest.h>

#include <string>

#include "log/RenderBytes.h"
#include "log/Texts.h"
#include "platform/Codepage.h"

namespace {

TEST(FormatLine, PadsFieldsAsPrintfDoes) {
    EXPECT_EQ(Cp932ToUtf8(FormatLine(kFmtNetConnectNum, "127.0.0.1", 8000)),
              "接続 T=127.0.0.1      (8000 )");
    EXPECT_EQ(Cp932ToUtf8(FormatLine(kFmtCommError, "", "COM1", "RS232C Write Error")),
              "*ER* C=               (COM1 )RS232C Write Error");
    EXPECT_EQ(FormatLine("%s", ""), "");
}

// A line carrying a whole rendered block is kept whole.
TEST(FormatLine, KeepsALineOfAWholeRenderedBlock) {
    constexpr std::size_t kBlock = 102400;
    const std::string data(kBlock, '\x01');
    std::string rendered(RenderedSize(kBlock), '\0');
    RenderBytes(rendered.data(), reinterpret_cast<const unsigned char*>(data.data()),
                static_cast<int>(kBlock), 0);
    // Each 0x01 byte renders as five characters, 512000 in all. Cutting the buffer to that length
    // keeps unused room out of the size comparison below.
    rendered.resize(5 * kBlock);

    const std::string line = FormatLine(kFmtNetReceived, "127.0.0.1", "5000", rendered.c_str());
    const std::string head = FormatLine(kFmtNetReceived, "127.0.0.1", "5000", "");
    ASSERT_EQ(line.size(), head.size() + rendered.size());
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(head.size()), rendered);
}

}  // namespace
