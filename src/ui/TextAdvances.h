#pragma once
// How wide text is in one font, from the advance of each character, measured
// once per character and kept: measuring a line of the log list this way costs
// a table look-up per character instead of shaping the whole line.
#include <QFont>
#include <QFontMetricsF>
#include <QStringView>
#include <array>
#include <memory>

class TextAdvances {
public:
    // The characters of a text that reach into a stretch of x: [begin, end)
    // and the x where the character at `begin` starts.
    struct Span {
        qsizetype begin = 0;
        qsizetype end = 0;
        qreal x = 0;
    };

    // Measures characters in `font` (on the screen).
    explicit TextAdvances(const QFont& font = QFont());

    // Measures in `font` from now on; forgets every advance measured before.
    void SetFont(const QFont& font);

    // The width of `text`: the sum of its characters' advances.
    qreal Width(QStringView text);

    // The characters of `text`, drawn from x = 0, that reach into [from, to).
    // A surrogate pair counts as one character and is never split.
    Span VisibleSpan(QStringView text, qreal from, qreal to);

private:
    // The advance of the character at `i`; sets `length` to its code units (1 or 2).
    qreal Advance(QStringView text, qsizetype i, qsizetype& length);

    static constexpr int kPageBits = 8;
    static constexpr int kPageSize = 1 << kPageBits;
    static constexpr int kPages = 0x10000 / kPageSize;
    // Advances of the 65536 UTF-16 code units, 256 to a page, pages made on
    // first use; a negative value is not measured yet.
    using Page = std::array<float, kPageSize>;

    QFontMetricsF m_metrics;
    std::array<std::unique_ptr<Page>, kPages> m_pages;
};
