#include "log/RenderBytes.h"

#include <gtest/gtest.h>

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
        RenderCase{"SecondByteCrNotNamed", "\x82\x0d", 0, "\x82\x0d"},
        RenderCase{"SecondByteEscNotNamed", "\x82\x1b" "A", 0, "\x82\x1b" "A"},
        RenderCase{"SecondByteLeadNotLead", "\x81\x81" "A", 0, "\x81\x81" "A"},
        RenderCase{"SecondByteNul", "\x82\x00"s, 0, "\x82\x00"s},
        RenderCase{"LeadByteLast", "A\x82", 0, "A\x82"},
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

// Random bytes of random lengths in both modes stay inside an exactly sized buffer.
TEST(RenderBytesLength, RandomInputStaysInsideTheBuffer) {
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
        }
    }
}

}  // namespace
