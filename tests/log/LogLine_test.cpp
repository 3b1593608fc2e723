#include "log/LogLine.h"

#include "log/DailyLog.h"
#include "log/FormatLine.h"
#include "log/LogHistory.h"
#include "log/RenderBytes.h"
#include "log/StdoutLog.h"
#include "log/Texts.h"
#include "platform/Codepage.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The text of a whole data line as it was made before lines kept their
// bytes: the block rendered into a buffer, appended to the formatted head.
std::string RenderedLine(const char* fmt, const char* port, const Bytes& block, bool hex) {
    std::vector<char> text(RenderedSize(block.size()));
    RenderBytes(text.data(), block.data(), static_cast<int>(block.size()), hex ? 1 : 0);
    return FormatLineTail(fmt, "127.0.0.1", port, text.data());
}

Bytes Repeat(const std::string& piece, std::size_t n) {
    Bytes out;
    while (out.size() < n) out.insert(out.end(), piece.begin(), piece.end());
    out.resize(n);
    return out;
}

Bytes RandomBytes(std::size_t n) {
    Bytes out(n);
    unsigned state = 7;
    for (auto& b : out) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return out;
}

struct BlockCase {
    const char* name;
    Bytes bytes;
};

// Blocks whose text is easy to get wrong when rendered in part or apart:
// a lead byte at the end of the block, a double-byte character across the
// list's 256-byte cut, control characters shown by name, bytes no character uses.
std::vector<BlockCase> Blocks() {
    Bytes leadAtEnd = Repeat("AB\x82\xa0", 99);
    leadAtEnd.push_back(0x82);
    Bytes pairAtCut = Repeat("x", 300);
    for (std::size_t i = 200; i < 300; i += 2) {
        pairAtCut[i] = 0x82;
        pairAtCut[i + 1] = 0xa0;
    }
    return {
        {"Empty", {}},
        {"OneByte", {0x41}},
        {"LoneLeadByte", {0x82}},
        {"LeadByteAtEnd", leadAtEnd},
        {"PairsAcrossTheListCut", pairAtCut},
        {"Pairs", Repeat("\x90\xda\x91\xb1", 1000)},
        {"NamedControls", Repeat(std::string("\x00\x01\x02\x03\x04\x05\x06\x0a\x0d\x15\x16\x17\x1b\x7f", 14), 700)},
        {"Random", RandomBytes(5000)},
        {"WholeBlock", RandomBytes(102400)},
    };
}

// Every way a data line is shown, stored or written gives the text the line
// had when it was rendered at once: the whole line, any beginning of it (the
// list's 256 bytes), its data rendered straight to UTF-8, the lines of one
// block rendered once, LOG保存's file and the daily file.
TEST(LogLine, GivesTheTextRenderedAtOnceWhereverItIsShownOrStored) {
    ScopedTimeZone tz("UTC");
    TempDir dir;
    for (const bool hex : {false, true}) {
        LogHistory history;
        DailyLog daily(dir.path());
        daily.SetFreeSpaceFloor({0, 0});
        LineRenderer renderer;
        std::string saved, written;
        for (const BlockCase& block : Blocks()) {
            SCOPED_TRACE(std::string(block.name) + (hex ? " hex" : " text"));
            const auto data = MakeLogData(block.bytes.data(), block.bytes.size(), hex);
            const LogLine received(FormatLineHead(kFmtNetReceived, "127.0.0.1", "40001"), data);
            const LogLine sent(FormatLineHead(kFmtCommSent, "", "ttyS0"), data);
            const std::string receivedText = RenderedLine(kFmtNetReceived, "40001", block.bytes, hex);
            const std::string sentText = FormatLineTail(kFmtCommSent, "", "ttyS0", receivedText.c_str() + received.Head().size());
            EXPECT_EQ(received.Text(), receivedText);
            EXPECT_EQ(renderer.Whole(received), receivedText);
            EXPECT_EQ(renderer.Whole(sent), sentText);  // the same block, its text kept
            // Rendered straight to UTF-8 (standard output), in a buffer of exactly its room.
            std::vector<char> utf8(RenderedSize(block.bytes.size()));
            char* utf8End = RenderBytesUtf8To(utf8.data(), block.bytes.data(), block.bytes.size(), hex);
            EXPECT_EQ(std::string(utf8.data(), utf8End), Cp932ToUtf8(receivedText.substr(received.Head().size())));
            for (std::size_t n = 0; n < std::min<std::size_t>(receivedText.size() + 2, 400); ++n)
                ASSERT_EQ(received.Prefix(n), receivedText.substr(0, n)) << n;
            history.AppendHistory(received);
            history.AppendHistory(sent);
            saved += receivedText + "\r\n" + sentText + "\r\n";
            EXPECT_TRUE(daily.Append(received, 0).empty());
            written += "1970/01/01 00:00:00 " + receivedText + "\r\n";
        }
        // A new block in the place of a freed one is rendered anew.
        for (int i = 0; i < 2; ++i) {
            const Bytes bytes(10, static_cast<unsigned char>('a' + i));
            const LogLine line(FormatLineHead(kFmtNetSent, "127.0.0.1", "1"), MakeLogData(bytes.data(), bytes.size(), hex));
            EXPECT_EQ(renderer.Whole(line), RenderedLine(kFmtNetSent, "1", bytes, hex));
        }
        ASSERT_EQ(history.SaveTo(dir.file("trace.log")), LogHistory::SaveResult::Ok);
        EXPECT_EQ(ReadFileBytes(dir.file("trace.log")), saved);
        daily.Close();
        EXPECT_EQ(ReadFileBytes(dir.file("19700101_Fenwick.log")), written);
        unlink(dir.file("19700101_Fenwick.log").c_str());
    }
}

// The copy on standard output converts a data line's head and its data apart
// and each block's text once; the line comes out as the whole line converted,
// also when the head ends in a lead byte that takes the data's first byte.
TEST(LogLine, StandardOutputGetsEachWholeLineAsUtf8) {
    ScopedTimeZone tz("UTC");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const Bytes block = Repeat("A\x90\xda\r", 2000);
    const auto data = MakeLogData(block.data(), block.size(), false);
    const std::vector<LogLine> lines = {
        LogLine(FormatLineHead(kFmtNetSent, "127.0.0.1", "40001"), data),
        LogLine(FormatLineHead(kFmtNetSent, "127.0.0.1", "40002"), data),
        LogLine("lead byte \x82", data),
        LogLine(FormatLine(kFmtNetConnect, "127.0.0.1", "40003")),
    };
    std::string expected;
    {
        StdoutLog log(out[1], STDERR_FILENO);
        close(out[1]);
        for (const LogLine& line : lines) {
            log.Copy(line, 0);
            expected += "1970/01/01 00:00:00 " + Cp932ToUtf8(line.Text()) + "\n";
        }
        EXPECT_TRUE(log.WaitUntilWritten(std::chrono::seconds(10)));
    }
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    // 0x82 0x41 is one character: converted apart, the 'A' would show.
    EXPECT_EQ(got, expected);
}

}  // namespace
