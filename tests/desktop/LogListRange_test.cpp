// The log list on the real desktop shows each line's first 256 bytes, whole
// and without elision, and its horizontal scroll bar reaches the end of the
// widest line it holds, wherever that line stands in the list: scrolled all
// the way right, the end of that line shows just inside the list.
#include "Desktop.h"
#include "DesktopDialog.h"
#include "platform/Codepage.h"
#include "ui/MyListBox.h"

#include <QFontMetricsF>
#include <QScrollBar>
#include <cmath>
#include <ostream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Bytes of a line the list shows.
constexpr std::size_t kShownBytes = 256;
// Lines the list keeps.
constexpr int kKeptLines = 200;

// A line of `bytes` code page 932 bytes: a log line's head and digits.
std::string AsciiLine(std::size_t bytes) {
    std::string line = Utf8ToCp932("->受 T=127.0.0.1      (50000)");
    for (std::size_t i = 0; line.size() < bytes; ++i) line += static_cast<char>('0' + i % 10);
    return line;
}

// A line of double-byte characters whose byte 256 is the first half of one.
std::string JapaneseLine() {
    std::string line = Utf8ToCp932("->受 C=               (ttyS0)");
    if (line.size() % 2 == 0) line += ' ';
    while (line.size() < 2 * kShownBytes) line += Utf8ToCp932("全");
    return line;
}

const std::string kShort = Utf8ToCp932("接続 T=127.0.0.1      (50000)");

// The part of `cp932` the list shows: its first 256 bytes, without the first
// half of a double-byte character the cut leaves alone at the end.
std::string ShownPart(const std::string& cp932) {
    std::size_t end = 0;
    while (end < cp932.size()) {
        const auto byte = static_cast<unsigned char>(cp932[end]);
        const std::size_t width = (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc) ? 2 : 1;
        if (end + width > kShownBytes) break;
        end += width;
    }
    return Cp932ToUtf8(cp932.substr(0, end));
}

struct RangeCase {
    const char* name;
    std::vector<std::string> lines;  // added in this order
    int widest;                      // index in the list of the widest line shown
};

// Test names show the case's name, not its bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> With(std::vector<std::string> lines, int at, const std::string& line) {
    lines.insert(lines.begin() + at, line);
    return lines;
}

// The oldest line, the widest, drops out of the list: the range follows the
// widest of the lines left, the 51st of the 200.
std::vector<std::string> DroppedOut() {
    std::vector<std::string> lines(kKeptLines, kShort);
    lines[50] = AsciiLine(150);
    lines.insert(lines.begin(), AsciiLine(400));
    return lines;
}

const RangeCase kCases[] = {
    {"TheOldest", With({kShort, kShort}, 0, AsciiLine(400)), 0},
    {"InTheMiddle", With({kShort, kShort}, 1, AsciiLine(400)), 1},
    {"TheNewest", With({kShort, kShort}, 2, AsciiLine(400)), 2},
    {"DoubleByteCutInsideACharacter", With({kShort, kShort}, 1, JapaneseLine()), 1},
    {"ShorterThanTheCut", With({kShort, AsciiLine(120)}, 1, AsciiLine(200)), 1},
    {"AfterTheWidestDroppedOut", DroppedOut(), 50},
};

class LogListRangeTest : public DesktopDialogTest, public ::testing::WithParamInterface<RangeCase> {
protected:
    // The pixels of the list's inside as the X server shows them.
    QImage ScreenOfList() {
        QWidget* viewport = m_dlg->m_listLog->viewport();
        return Picture(WindowOf(m_dlg.get())).copy(QRect(viewport->mapTo(m_dlg.get(), QPoint(0, 0)), viewport->size()));
    }
    // Whether the X server shows the list's inside as the list looks now.
    bool ScreenShowsTheList() {
        const QImage drawn = m_dlg->m_listLog->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return ScreenOfList().convertToFormat(QImage::Format_RGB32) == drawn;
    }
    // The leftmost and rightmost columns of text in the selected row of
    // `picture` (drawn on the highlight colour); -1, -1 when there is none.
    std::pair<int, int> SelectedRowInk(const QImage& picture) {
        const CMyListBox& list = *m_dlg->m_listLog;
        const QPalette::ColorGroup group = list.isActiveWindow() ? QPalette::Active : QPalette::Inactive;
        const QRgb highlight = list.palette().color(group, QPalette::Highlight).rgb();
        int left = -1, right = -1;
        for (int y = 0; y < picture.height(); ++y) {
            if (picture.pixel(0, y) != highlight || picture.pixel(picture.width() - 1, y) != highlight) continue;
            for (int x = 0; x < picture.width(); ++x) {
                if (picture.pixel(x, y) == highlight) continue;
                if (left < 0 || x < left) left = x;
                right = std::max(right, x);
            }
        }
        return {left, right};
    }
};

TEST_P(LogListRangeTest, TheScrollBarReachesTheEndOfTheWidestLine) {
    const RangeCase& c = GetParam();
    CRelayDlg& dlg = StartDialog();
    ASSERT_TRUE(WaitUntilOnScreen(&dlg, false));
    for (const std::string& line : c.lines) m_host->Post([line](RelayRun& run) { run.Core().Log(line); });
    dlg.CatchUp();
    CMyListBox& list = *dlg.m_listLog;
    ASSERT_EQ(list.GetCount(), std::min<int>(static_cast<int>(c.lines.size()), kKeptLines));

    // The line itself: its first 256 bytes, nothing cut off, nothing added.
    const std::string& widestLine = c.lines[c.lines.size() - static_cast<std::size_t>(list.GetCount()) +
                                            static_cast<std::size_t>(c.widest)];
    const QString shown = list.DisplayText(c.widest);
    EXPECT_EQ(shown.toStdString(), ShownPart(widestLine));
    EXPECT_FALSE(shown.contains(QChar(0x2026))) << "an elided line";

    // Where its text starts, scrolled to the left; where it ends, scrolled to the right.
    list.SetCurSel(c.widest);
    QScrollBar* bar = list.horizontalScrollBar();
    bar->setValue(0);
    ASSERT_TRUE(PumpUntil([&] { return ScreenShowsTheList(); }));
    const int start = SelectedRowInk(ScreenOfList()).first;
    bar->setValue(bar->maximum());
    ASSERT_TRUE(PumpUntil([&] { return ScreenShowsTheList(); }));
    const QImage atRight = ScreenOfList();
    const int end = SelectedRowInk(atRight).second;
    ASSERT_GE(start, 0) << "no text in the row of the widest line";
    ASSERT_GE(end, 0) << "no text in the row of the widest line";

    const int slack = QFontMetrics(list.font()).averageCharWidth();
    const qreal width = QFontMetricsF(list.font()).horizontalAdvance(shown);
    // The end of the line shows inside the list, a margin before its edge...
    EXPECT_LT(end, atRight.width() - 1) << "the line goes on past the list's edge";
    EXPECT_GE(end, atRight.width() - 1 - 2 * slack) << "blank space after the end of the line";
    // ...and it is the end of the whole line shown.
    EXPECT_NEAR(bar->maximum() + end, start + width, slack);
}

INSTANTIATE_TEST_SUITE_P(Desktop, LogListRangeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
