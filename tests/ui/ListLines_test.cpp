// The lines of the log list and the measuring of their text.
#include "ui/DialogTemplate.h"
#include "ui/ListLines.h"
#include "ui/TextAdvances.h"

#include <QFontMetricsF>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

TEST(ListLines, EveryLineKeepsAnIdNoOtherLineEverHad) {
    ListLines lines;
    std::set<std::uint64_t> ids;
    for (int round = 0; round < 3; ++round) {
        for (const char* text : {"a", "b", "c"}) ids.insert(lines.Id(lines.Add(text)));
        lines.Remove(0);
        ids.insert(lines.Id(lines.Add("d")));
        lines.Clear();
    }
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_FALSE(lines.Remove(0));
}

// The counter shows when text is measured: three lines cost 3 calls, removing the widest costs
// none because the other widths are still known, and the new line brings it to 4.
TEST(ListLines, MeasuresEachLineOnceAndFindsTheWidestAfterItLeaves) {
    ListLines lines;
    int measured = 0;
    auto length = [&](const QString& text) {
        ++measured;
        return static_cast<qreal>(text.size());
    };
    for (const char* text : {"ab", "abcdef", "abcd"}) lines.Add(text);
    EXPECT_EQ(lines.Widest(length), 6);
    EXPECT_EQ(lines.Widest(length), 6);
    EXPECT_EQ(measured, 3) << "widths are kept";

    lines.Remove(1);
    EXPECT_EQ(lines.Widest(length), 4);
    lines.Add("abcdefgh");
    EXPECT_EQ(lines.Widest(length), 8);
    EXPECT_EQ(measured, 4);

    // ForgetWidths drops the widths but not the lines, so the three still listed are measured
    // again: 4 + 3 = 7.
    lines.ForgetWidths();
    EXPECT_EQ(lines.Widest(length), 8);
    EXPECT_EQ(measured, 7);
    lines.Clear();
    EXPECT_EQ(lines.Widest(length), 0);
}

TEST(TextAdvances, WidthIsThatOfTheWholeText) {
    const QFont font = LogListFont();
    TextAdvances advances(font);
    const QFontMetricsF metrics(font);
    // The texts mix ASCII, kanji and half-width katakana, and end with an empty one whose width
    // must be 0.
    for (const char* text : {"->受 C=               (ttyS0)%01#RD<CR><LF>", "接続 T=127.0.0.1", "ｱｲｳｴｵ <1F><80>", ""}) {
        const QString s = QString::fromUtf8(text);
        EXPECT_NEAR(advances.Width(s), metrics.horizontalAdvance(s), 0.5) << text;
    }
}

TEST(TextAdvances, VisibleSpanTakesTheCharactersThatReachIn) {
    const QFont font = LogListFont();
    TextAdvances advances(font);
    const qreal w = QFontMetricsF(font).horizontalAdvance(QLatin1Char('x'));
    const QString text(10, QLatin1Char('x'));
    struct SpanCase {
        qreal from, to;
        qsizetype begin, end;
    };
    // The end index is exclusive. From 2.5 to 5.5 widths, character 2 covers 2 to 3 and character
    // 5 covers 5 to 6, so the span is 2 to 6. A stretch of no width gives an empty span.
    const SpanCase cases[] = {
        {0, 3 * w, 0, 3},
        {2.5 * w, 5.5 * w, 2, 6},  // partly shown characters at both ends
        {2 * w, 4 * w, 2, 4},      // a character that ends at `from` does not reach in
        {-5 * w, 100 * w, 0, 10},
        {10 * w, 20 * w, 10, 10},  // all of it before the stretch
        {3 * w, 3 * w, 3, 3},
    };
    for (const SpanCase& c : cases) {
        const TextAdvances::Span span = advances.VisibleSpan(text, c.from, c.to);
        EXPECT_EQ(span.begin, c.begin) << c.from / w << ".." << c.to / w;
        EXPECT_EQ(span.end, c.end) << c.from / w << ".." << c.to / w;
        // x is the left edge of the first character taken, so it can lie left of `from`: 2 * w for
        // a stretch that starts at 2.5 * w.
        EXPECT_NEAR(span.x, static_cast<qreal>(c.begin) * w, 0.01);
    }
}

}  // namespace
