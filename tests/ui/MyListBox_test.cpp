// The trace log list: lines keep their bytes and order and show as readable text.
#include "ui/MyListBox.h"

#include "ui/DialogTemplate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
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
    const QString shown = list.DisplayText(0);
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
    EXPECT_EQ(list.GetCurSel(), 2);

    EXPECT_EQ(list.SetCurSel(3), -1) << "no such line";
    EXPECT_EQ(list.GetCurSel(), 2) << "selection kept";
    EXPECT_EQ(list.SetCurSel(-1), -1);
    EXPECT_EQ(list.GetCurSel(), -1);
}

TEST(MyListBox, SelectionStaysWithItsLineWhenLinesAreDeleted) {
    CMyListBox list;
    for (const char* line : {"a", "b", "c", "d"}) list.AddString(line);
    list.SetCurSel(2);
    list.DeleteString(0);
    EXPECT_EQ(list.GetCurSel(), 1);
    EXPECT_EQ(list.GetText(list.GetCurSel()), "c");
    list.DeleteString(2);  // a line after the selected one
    EXPECT_EQ(list.GetCurSel(), 1);
    list.DeleteString(1);  // the selected line itself
    EXPECT_EQ(list.GetCurSel(), -1);
    list.SetCurSel(0);
    list.ResetContent();
    EXPECT_EQ(list.GetCurSel(), -1);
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
    EXPECT_EQ(list.DisplayText(0), QStringLiteral("line 50"));
    EXPECT_EQ(list.GetText(kBound - 1), "line 249");
    EXPECT_EQ(list.GetCurSel(), kBound - 1);
}

}  // namespace

// ---- The list on the screen (offscreen platform, window shown) ----

// Runs the event loop until `done` holds or five seconds have passed.
template <class Pred>
bool WaitFor(Pred done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// True once the list has scrolled its last line into view.
bool AtTheEnd(const CMyListBox& list) {
    const QScrollBar* bar = list.verticalScrollBar();
    return bar->maximum() > 0 && list.GetTopIndex() == bar->maximum();
}

// Lines of different lengths, some wider than the list.
void AddLines(CMyListBox& list, int from, int to) {
    for (int n = from; n < to; ++n) list.AddString("line " + std::to_string(n) + std::string(n % 5 == 0 ? 120 : n % 7, 'x'));
}

// Lists in one shown window, each with the log font and the same size.
class ShownLists : public ::testing::Test {
protected:
    static constexpr QSize kListSize{300, 130};

    void SetUp() override {
        m_window.resize(2 * kListSize.width() + 30, kListSize.height() + 20);
        for (int i = 0; i < 2; ++i) {
            m_lists[i] = new CMyListBox(&m_window);
            m_lists[i]->setFont(LogListFont());
            m_lists[i]->setGeometry(QRect(QPoint(10 + i * (kListSize.width() + 10), 10), kListSize));
        }
        m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }

    CMyListBox& List(int i = 0) { return *m_lists[i]; }

    QWidget m_window;
    CMyListBox* m_lists[2] = {};
};

TEST_F(ShownLists, ScrollsToTheSelectedLineWhenShown) {
    CMyListBox& list = List();
    list.hide();
    AddLines(list, 0, 100);
    list.SetCurSel(99);
    list.show();
    EXPECT_TRUE(WaitFor([&] { return AtTheEnd(list); }));
}

TEST_F(ShownLists, PictureAfterScrollingIsThatOfAFreshList) {
    // The first list draws its rows at one scroll position, then at another,
    // then with more lines; the second draws the same lines only once. Rows
    // the first kept from earlier paints must look as if drawn anew.
    CMyListBox& used = List(0);
    AddLines(used, 0, 40);
    used.SetCurSel(39);
    ASSERT_TRUE(WaitFor([&] { return AtTheEnd(used); }));
    used.grab();
    used.horizontalScrollBar()->setValue(37);
    used.grab();
    const int top = used.GetTopIndex();
    AddLines(used, 40, 45);
    used.SetCurSel(44);
    ASSERT_TRUE(WaitFor([&] { return used.GetTopIndex() == top + 5; }));

    CMyListBox& fresh = List(1);
    AddLines(fresh, 0, 45);
    fresh.SetCurSel(44);
    ASSERT_TRUE(WaitFor([&] { return AtTheEnd(fresh); }));
    fresh.horizontalScrollBar()->setValue(37);
    ASSERT_EQ(fresh.GetTopIndex(), used.GetTopIndex());
    EXPECT_EQ(used.grab().toImage(), fresh.grab().toImage());
}

TEST_F(ShownLists, ClicksAndKeysSelectOneLineAndKeepItInView) {
    CMyListBox& list = List();
    constexpr int kLines = 50;
    AddLines(list, 0, kLines);
    list.SetCurSel(kLines - 1);
    ASSERT_TRUE(WaitFor([&] { return AtTheEnd(list); }));
    const int top = list.GetTopIndex();
    const int wholeRows = kLines - list.verticalScrollBar()->maximum();

    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(5, 1));
    EXPECT_EQ(list.GetCurSel(), top) << "the top row";

    struct KeyCase {
        Qt::Key key;
        int selected;
        int topIndex;
    };
    const KeyCase keys[] = {
        {Qt::Key_Down, top + 1, top},
        {Qt::Key_Up, top, top},
        {Qt::Key_Home, 0, 0},
        {Qt::Key_Up, 0, 0},  // already the first
        {Qt::Key_PageDown, wholeRows - 1, 0},
        {Qt::Key_End, kLines - 1, top},
        {Qt::Key_Down, kLines - 1, top},  // already the last
        {Qt::Key_PageUp, kLines - wholeRows, top},
    };
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        QTest::keyClick(&list, keys[i].key);
        EXPECT_EQ(list.GetCurSel(), keys[i].selected) << "key " << i;
        EXPECT_EQ(list.GetTopIndex(), keys[i].topIndex) << "key " << i;
    }

    // Below the last line there is nothing to select.
    CMyListBox& few = List(1);
    few.AddString("only");
    few.SetCurSel(0);
    QTest::mouseClick(few.viewport(), Qt::LeftButton, {}, QPoint(5, few.viewport()->height() - 2));
    EXPECT_EQ(few.GetCurSel(), 0);
}
