#include "log/RenderBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Fills the output buffer before a call, to show which bytes were written.
constexpr char kUntouched = '\xcc';

// A buffer of exactly RenderedSize(n) bytes on the heap, so that AddressSanitizer
// reports a write past its end.
struct ExactBuffer {
    explicit ExactBuffer(std::size_t inputLen)
        : size(RenderedSize(inputLen)), bytes(std::make_unique<char[]>(size)) {
        std::memset(bytes.get(), kUntouched, size);
    }
    std::size_t size;
    std::unique_ptr<char[]> bytes;
};

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

struct RenderCase {
    const char* name;
    std::string input;
    int hex;
    std::string expected;  // every byte written before the terminating NUL
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderBytesTest : public ::testing::TestWithParam<RenderCase> {};

// Checks the whole written range: the expected bytes, the NUL after them and
// nothing written beyond it (a NUL inside the output does not hide a fault).
TEST_P(RenderBytesTest, WritesExactlyTheExpectedBytes) {
    const RenderCase& c = GetParam();
    ExactBuffer out(c.input.size());
    char* result = RenderBytes(out.bytes.get(), Bytes(c.input), static_cast<int>(c.input.size()), c.hex);
    EXPECT_EQ(result, out.bytes.get());
    ASSERT_LT(c.expected.size(), out.size);
    EXPECT_EQ(std::string(out.bytes.get(), c.expected.size()), c.expected);
    EXPECT_EQ(out.bytes[c.expected.size()], '\0');
    for (std::size_t i = c.expected.size() + 1; i < out.size; ++i) {
        ASSERT_EQ(out.bytes[i], kUntouched) << "byte " << i << " written";
    }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderBytesTest,
    ::testing::Values(
        RenderCase{"LineEnd", "AB\r\n", 0, "AB<CR><LF>"},
        RenderCase{"UnnamedControls", "\x09\x07\x0b\x1f", 0, "<09><07><0b><1f>"},
        RenderCase{"PrintableEdges", " ~", 0, " ~"},
        RenderCase{"DelAndHighSingleBytes", "\x7f\x80\xa0\xfd\xfe\xff", 0, "<7f><80><a0><fd><fe><ff>"},
        RenderCase{"HalfWidthKatakana", "\xb1\xdf", 0, "<b1><df>"},
        RenderCase{"DoubleByteCharacter", "\x82\xa0", 0, "\x82\xa0"},
        RenderCase{"LeadByteRangeEdges", "\x81" "A\x9f" "A\xe0" "A\xfc" "A", 0, "\x81" "A\x9f" "A\xe0" "A\xfc" "A"},
        RenderCase{"SecondByteRangeEdges", "\x81\x40\x81\x7e\x81\x80\x81\xfc", 0, "\x81\x40\x81\x7e\x81\x80\x81\xfc"},
        RenderCase{"SecondByteLeadNotLead", "\x81\x81" "A", 0, "\x81\x81" "A"},
        // A lead byte before a byte that cannot end a double-byte character is
        // shown in hexadecimal, and that byte is rendered on its own.
        RenderCase{"LeadBeforeCr", "\x82\x0d", 0, "<82><CR>"},
        RenderCase{"LeadBeforeEsc", "\x81\x1b[31m", 0, "<81><ESC>[31m"},
        RenderCase{"LeadBeforeNulHidesNothing", "AB\x81\x00SECRET"s, 0, "AB<81><NUL>SECRET"},
        RenderCase{"LeadBeforeLineFeed", "\x81\n\x90\xda\x91\xb1 T=6.6.6.6", 0, "<81><LF>\x90\xda\x91\xb1 T=6.6.6.6"},
        RenderCase{"LeadBeforeUnnamedControl", "\x9f\x09", 0, "<9f><09>"},
        RenderCase{"LeadBeforeDel", "\xe0\x7f", 0, "<e0><7f>"},
        RenderCase{"LeadBeforeAsciiBelow40", "\xfc?", 0, "<fc>?"},
        RenderCase{"LeadBeforeFdToFf", "\x81\xfd\x81\xff", 0, "<81><fd><81><ff>"},
        RenderCase{"KatakanaByteAsSecondByte", "\x81\xb1", 0, "\x81\xb1"},
        RenderCase{"LeadBeforeLeadAndPair", "\x81\x0a\x82\xa0", 0, "<81><LF>\x82\xa0"},
        // Its second byte cannot be checked: no half character at the end.
        RenderCase{"LeadByteLast", "A\x82", 0, "A<82>"},
        RenderCase{"PairThenLeadByteLast", "\x82\xa0\xe0", 0, "\x82\xa0<e0>"},
        RenderCase{"TextEmpty", "", 0, ""},
        RenderCase{"HexAscii", "AB\r", 1, "<41><42><0d>"},
        RenderCase{"HexDoubleByte", "\x82\xa0", 1, "<82><a0>"},
        RenderCase{"HexNoNames", "\x00\x1b\xff"s, 1, "<00><1b><ff>"},
        RenderCase{"HexEmpty", "", 1, ""}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// The named control characters in their order, and every other byte below
// 0x20 shown in hexadecimal.
TEST(RenderBytesControls, NamedInOrderOthersInHex) {
    const std::vector<std::pair<char, std::string>> named = {
        {'\x00', "<NUL>"}, {'\x01', "<SOH>"}, {'\x02', "<STX>"}, {'\x03', "<ETX>"},
        {'\x04', "<EOT>"}, {'\x05', "<ENQ>"}, {'\x06', "<ACK>"}, {'\x0a', "<LF>"},
        {'\x0d', "<CR>"},  {'\x15', "<NAK>"}, {'\x16', "<SYN>"}, {'\x17', "<ETB>"},
        {'\x1b', "<ESC>"},
    };
    ASSERT_EQ(named.size(), kCtrlCodeCount);
    for (std::size_t i = 0; i < kCtrlCodeCount; ++i) {
        EXPECT_EQ(g_ctrlCodes[i].chCode, named[i].first) << "row " << i;
        EXPECT_STREQ(g_ctrlCodes[i].pszName, named[i].second.c_str()) << "row " << i;
    }
    for (int b = 0; b < 0x20; ++b) {
        std::string expected(5, '\0');
        std::snprintf(expected.data(), expected.size(), "<%02x>", b);
        expected.resize(4);
        for (const auto& [code, name] : named) {
            if (code == static_cast<char>(b)) expected = name;
        }
        const unsigned char byte = static_cast<unsigned char>(b);
        char out[RenderedSize(1)];
        EXPECT_EQ(std::string(RenderBytes(out, &byte, 1, 0)), expected) << "byte " << b;
    }
}

TEST(RenderBytesLength, NegativeCountGivesEmptyText) {
    const unsigned char data[] = {'A'};
    for (int hex : {0, 1}) {
        char out[RenderedSize(0)] = {kUntouched};
        EXPECT_STREQ(RenderBytes(out, data, -1, hex), "");
    }
}

// A whole block of the longest-named byte fills the buffer to its last byte.
TEST(RenderBytesLength, FullBlockOfNulFillsTheBuffer) {
    constexpr std::size_t kBlock = 102400;
    const std::vector<unsigned char> data(kBlock, 0x00);
    ExactBuffer out(kBlock);
    RenderBytes(out.bytes.get(), data.data(), static_cast<int>(kBlock), 0);
    ASSERT_EQ(out.size, 512001u);
    EXPECT_EQ(out.bytes[out.size - 1], '\0');
    std::string expected;
    for (std::size_t i = 0; i < kBlock; ++i) expected += "<NUL>";
    EXPECT_EQ(std::string(out.bytes.get()), expected);
}

// Random bytes of random lengths in both modes stay inside an exactly sized
// buffer, and the text holds no control character (nor a NUL before its end).
TEST(RenderBytesLength, RandomInputStaysInsideTheBufferAndOnOneLine) {
    constexpr int kRounds = 200;
    constexpr std::size_t kMaxLen = 4096;
    std::mt19937 random(932);
    std::uniform_int_distribution<std::size_t> lengths(1, kMaxLen);
    std::uniform_int_distribution<int> bytes(0, 255);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<unsigned char> data(lengths(random));
        for (auto& b : data) b = static_cast<unsigned char>(bytes(random));
        for (int hex : {0, 1}) {
            ExactBuffer out(data.size());
            RenderBytes(out.bytes.get(), data.data(), static_cast<int>(data.size()), hex);
            const std::size_t written = std::strlen(out.bytes.get());
            if (hex) EXPECT_EQ(written, 4 * data.size());
            else EXPECT_LT(written, out.size);
            EXPECT_GE(written, data.size());
            const char* text = out.bytes.get();
            const auto control = std::find_if(text, text + written, [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
            });
            EXPECT_EQ(control, text + written) << "a control byte at " << control - text << " in round " << round;
        }
    }
}

}  // namespace
