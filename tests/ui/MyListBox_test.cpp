// The trace log list: lines keep their bytes and order and show as readable text.
#include "ui/MyListBox.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct LineCase {
    const char* name;
    std::string added;  // code page 932 bytes
    std::string kept;   // what GetText gives back
    std::string shown;  // the line's text on screen, UTF-8
};

// Names the case in test output.
void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

class ListLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ListLine, KeepsItsBytesAndShowsThemAsText) {
    const LineCase& c = GetParam();
    CMyListBox list;
    ASSERT_EQ(list.AddString(c.added), 0);
    EXPECT_EQ(list.GetText(0), c.kept);
    const QString shown = list.item(0)->text();
    EXPECT_EQ(shown.toStdString(), c.shown);
    EXPECT_FALSE(shown.contains(QChar::ReplacementCharacter));
}

INSTANTIATE_TEST_SUITE_P(
    Cp932, ListLine,
    ::testing::Values(
        LineCase{"Ascii", "*ER* C=COM6", "*ER* C=COM6", "*ER* C=COM6"},
        LineCase{"DoubleByte", "\x90\xda\x91\xb1 T=127.0.0.1", "\x90\xda\x91\xb1 T=127.0.0.1",
                 "接続 T=127.0.0.1"},
        LineCase{"HalfWidthKatakana", "\xb1\xb2", "\xb1\xb2", "ｱｲ"},
        // A line cut in the middle of a pair ends with a lone lead byte.
        LineCase{"LoneLeadByteAtEnd", "AB\x82", "AB\x82", "AB"},
        LineCase{"PairThenLoneLeadByte", "\x82\xa0\x82", "\x82\xa0\x82", "あ"},
        // 0x82 as the second byte of a pair is not a lone lead byte.
        LineCase{"LeadByteValueAsSecondByte", "\x82\x82", "\x82\x82", "ｂ"},
        LineCase{"EndsAtNul", "AB\0CD"s, "AB", "AB"},
        LineCase{"Empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every line of the list as its bytes, first to last.
std::vector<std::string> TextsOf(const CMyListBox& list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.GetCount(); ++i) texts.push_back(list.GetText(i));
    return texts;
}

TEST(MyListBox, KeepsLinesInTheOrderAdded) {
    CMyListBox list;
    EXPECT_EQ(list.AddString("b"), 0);
    EXPECT_EQ(list.AddString("a"), 1);
    EXPECT_EQ(list.AddString("c"), 2);
    EXPECT_EQ(TextsOf(list), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(MyListBox, DeletesOnlyExistingLines) {
    CMyListBox list;
    for (const char* line : {"a", "b", "c"}) list.AddString(line);
    EXPECT_EQ(list.DeleteString(3), -1);
    EXPECT_EQ(list.DeleteString(-1), -1);
    EXPECT_EQ(list.DeleteString(0), 2);
    EXPECT_EQ(TextsOf(list), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(list.GetText(2), "");
    list.ResetContent();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetText(0), "");
}

TEST(MyListBox, SelectsOneLineAtATime) {
    CMyListBox list;
    for (const char* line : {"a", "b", "c"}) list.AddString(line);
    EXPECT_EQ(list.SetCurSel(0), 0);
    EXPECT_EQ(list.SetCurSel(2), 2);
    EXPECT_EQ(list.currentRow(), 2);
    ASSERT_EQ(list.selectedItems().size(), 1);
    EXPECT_EQ(list.selectedItems()[0], list.item(2));

    EXPECT_EQ(list.SetCurSel(3), -1) << "no such line";
    EXPECT_EQ(list.currentRow(), 2) << "selection kept";
    EXPECT_EQ(list.SetCurSel(-1), -1);
    EXPECT_TRUE(list.selectedItems().isEmpty());
}

TEST(MyListBox, StaysConsistentWhenTheOldestLineMakesRoom) {
    // How the log uses it: append, drop the oldest above the bound, select the newest.
    constexpr int kBound = 200;
    constexpr int kLines = 250;
    CMyListBox list;
    for (int n = 0; n < kLines; ++n) {
        list.AddString("line " + std::to_string(n));
        if (list.GetCount() > kBound) list.DeleteString(0);
        list.SetCurSel(list.GetCount() - 1);
    }
    ASSERT_EQ(list.GetCount(), kBound);
    EXPECT_EQ(list.GetText(0), "line 50");
    EXPECT_EQ(list.item(0)->text(), QStringLiteral("line 50"));
    EXPECT_EQ(list.GetText(kBound - 1), "line 249");
    EXPECT_EQ(list.currentRow(), kBound - 1);
    EXPECT_EQ(list.selectedItems().size(), 1);
}

}  // namespace
