#include "platform/Codepage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

struct TextPair {
    const char* name;
    std::string utf8;
    std::string cp932;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const TextPair& t, std::ostream* os) { *os << t.name; }

class CodepageRoundTrip : public ::testing::TestWithParam<TextPair> {};

TEST_P(CodepageRoundTrip, ConvertsBothWays) {
    const TextPair& t = GetParam();
    EXPECT_EQ(Utf8ToCp932(t.utf8), t.cp932);
    EXPECT_EQ(Cp932ToUtf8(t.cp932), t.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CodepageRoundTrip,
    ::testing::Values(
        TextPair{"Ascii", "TCP/IP 127.0.0.1:5000", "TCP/IP 127.0.0.1:5000"},
        TextPair{"FullWidth", "接続切断", "\x90\xda\x91\xb1\x90\xd8\x92\x66"},
        TextPair{"HalfWidthKatakana", "ｻｰﾊﾞ", "\xbb\xb0\xca\xde"},
        TextPair{"FontName", "ＭＳ Ｐゴシック", "\x82\x6c\x82\x72 \x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e"},
        TextPair{"BackslashNotYen", "C:\\Log\\trace.log", "C:\\Log\\trace.log"},
        TextPair{"SecondByteBackslash", "ソ表", "\x83\x5c\x95\x5c"},
        TextPair{"WindowsExtensions", "①～", "\x87\x40\x81\x60"},
        TextPair{"Nul", "A\0B"s, "A\0B"s},
        TextPair{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<TextPair>& info) { return std::string(info.param.name); });

struct OneWay {
    const char* name;
    std::string input;
    std::string expected;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const OneWay& t, std::ostream* os) { *os << t.name; }

class Cp932ToUtf8BadInput : public ::testing::TestWithParam<OneWay> {};

TEST_P(Cp932ToUtf8BadInput, ReplacesAndGoesOn) {
    EXPECT_EQ(Cp932ToUtf8(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cp932ToUtf8BadInput,
    ::testing::Values(
        OneWay{"LeadByteAtEndDropped", "AB\x82", "AB"},
        OneWay{"LowestLeadByteAtEnd", "\x82\xa0\x81", "あ"},
        OneWay{"HighestLeadByteAtEnd", "A\xfc", "A"},
        OneWay{"LoneLeadByteOnly", "\xe0", ""},
        OneWay{"InvalidByteInMiddle", "A\x80" "B\x82\xa0", "A\uFFFDBあ"},
        OneWay{"InvalidHighBytes", "\xfd\xfe\xff" "C", "\uFFFD\uFFFD\uFFFDC"},
        OneWay{"LeadWithoutTrailKeepsNextByte", "\x82\r\n", "\uFFFD\r\n"},
        OneWay{"UnassignedPairIsOneCharacter", "\x85\x40" "A", "\uFFFDA"},
        OneWay{"InvalidThenLeadAtEnd", "\x80\x82", "\uFFFD"}),
    [](const ::testing::TestParamInfo<OneWay>& info) { return std::string(info.param.name); });

class Utf8ToCp932BadInput : public ::testing::TestWithParam<OneWay> {};

TEST_P(Utf8ToCp932BadInput, ReplacesWithQuestionMark) {
    EXPECT_EQ(Utf8ToCp932(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToCp932BadInput,
    ::testing::Values(
        OneWay{"EmojiIsOneCharacter", "A\U0001F600" "B", "A?B"},
        OneWay{"LatinWithoutCp932Form", "caf\u00e9", "caf?"},
        OneWay{"InvalidByte", "A\xff" "B", "A?B"},
        OneWay{"LoneContinuationByte", "\x80" "A", "?A"},
        OneWay{"CutSequenceAtEnd", "A\xe3\x81", "A??"},
        OneWay{"CutSequenceInMiddle", "\xe3\x81" "A", "??A"},
        OneWay{"Overlong", "\xc0\xaf", "??"},
        OneWay{"Surrogate", "\xed\xa0\x80", "???"},
        OneWay{"AboveUnicode", "\xf4\x90\x80\x80", "????"},
        OneWay{"GoodTextAroundBad", "接\xff続", "\x90\xda?\x91\xb1"}),
    [](const ::testing::TestParamInfo<OneWay>& info) { return std::string(info.param.name); });

// 1 MiB of mixed text, half-width katakana growing threefold on the way to UTF-8.
TEST(CodepageLong, OneMebibyteRoundTrips) {
    constexpr std::size_t kSize = 1 << 20;
    const std::string pieceCp932 = "\xbb\xb0\xca\xde\x90\xda\x91\xb1" "A\\";
    const std::string pieceUtf8 = "ｻｰﾊﾞ接続A\\";
    std::string cp932, utf8;
    while (cp932.size() < kSize) {
        cp932 += pieceCp932;
        utf8 += pieceUtf8;
    }
    EXPECT_EQ(Cp932ToUtf8(cp932), utf8);
    EXPECT_EQ(Utf8ToCp932(utf8), cp932);
    EXPECT_EQ(Cp932ToUtf8(cp932 + "\x80"), utf8 + "\uFFFD");
}

// The table Cp932ToUtf8 converts by gives what iconv gives for every byte and
// every lead byte with every next byte, in the middle of a text and at its
// end, and for a long text of random bytes (lone lead bytes and bytes no
// character uses included).
TEST(CodepageTable, AgreesWithIconvForEveryPiece) {
    std::string mismatches;
    const auto check = [&](const std::string& cp932) {
        if (Cp932ToUtf8(cp932) != Cp932ToUtf8ByIconv(cp932) && mismatches.size() < 200) {
            for (unsigned char c : cp932) mismatches += std::to_string(c) + " ";
            mismatches += "| ";
        }
    };
    for (int first = 0; first < 256; ++first) {
        check(std::string(1, static_cast<char>(first)));
        check("A" + std::string(1, static_cast<char>(first)) + "B");
        for (int next = 0; next < 256; ++next) {
            const std::string pair = {static_cast<char>(first), static_cast<char>(next)};
            check(pair);
            check("x" + pair + "y");
        }
    }
    std::string random;
    unsigned state = 12345;
    for (int i = 0; i < 100000; ++i) {
        state = state * 1103515245u + 12345u;
        random += static_cast<char>(state >> 16);
    }
    check(random);
    std::string out = "kept ";
    AppendCp932ToUtf8(random, out);
    EXPECT_EQ(out, "kept " + Cp932ToUtf8ByIconv(random));
    EXPECT_EQ(mismatches, "");
}

// Two threads converting at once each get their own results.
TEST(CodepageThreads, TwoThreadsAtOnce) {
    constexpr int kRounds = 2000;
    const auto work = [](const std::string& utf8, const std::string& cp932, int* failures) {
        for (int i = 0; i < kRounds; ++i) {
            if (Cp932ToUtf8(cp932 + "\x82") != utf8) ++*failures;
            if (Utf8ToCp932(utf8 + "\xff") != cp932 + "?") ++*failures;
            if (LocaleToCp932("abc") != "abc") ++*failures;
        }
    };
    int failuresA = 0, failuresB = 0;
    std::thread a(work, "ｻｰﾊﾞ接続", "\xbb\xb0\xca\xde\x90\xda\x91\xb1", &failuresA);
    std::thread b(work, "ＭＳ Ｐゴシック", "\x82\x6c\x82\x72 \x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e",
                  &failuresB);
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
}

// Switches LC_CTYPE for one test and puts it back after.
class LocaleToCp932Test : public ::testing::Test {
protected:
    void SetUp() override { m_saved = std::setlocale(LC_CTYPE, nullptr); }
    void TearDown() override { std::setlocale(LC_CTYPE, m_saved.c_str()); }
    std::string m_saved;
};

// The C locale's character set is ASCII: every other byte is replaced.
TEST_F(LocaleToCp932Test, CLocaleKeepsAsciiOnly) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(LocaleToCp932("No such file"), "No such file");
    EXPECT_EQ(LocaleToCp932("caf\xc3\xa9"), "caf??");
    EXPECT_EQ(LocaleToCp932(""), "");
}

// A change of locale between calls on one thread is followed.
TEST_F(LocaleToCp932Test, FollowsAChangeOfLocale) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(LocaleToCp932("\xe6\x8e\xa5"), "???");
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(LocaleToCp932("接続"), "\x90\xda\x91\xb1");
    EXPECT_EQ(LocaleToCp932("A\U0001F600\xff"), "A??");
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(LocaleToCp932("\xe6\x8e\xa5"), "???");
}

}  // namespace
