/*
 * Measures text by adding up the advances of single characters, so nothing that depends on
 * neighbours, such as kerning, counts. Width and VisibleSpan walk the text through Advance, which
 * tells them how many code units to step and fills the pages as it goes. SetFont empties the
 * pages, since their values belong to the old font.
 */
#include "ui/TextAdvances.h"

#include <QString>

namespace {

constexpr float kNotMeasured = -1.0f;

}  // namespace

TextAdvances::TextAdvances(const QFont& font) : m_metrics(font) {}

void TextAdvances::SetFont(const QFont& font) {
    m_metrics = QFontMetricsF(font);
    for (auto& page : m_pages) page.reset();
}

qreal TextAdvances::Advance(QStringView text, qsizetype i, qsizetype& length) {
    const QChar c = text[i];
    // An unpaired surrogate fails this test and is measured as a single unit.
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        // Outside the table: rare in text that came from code page 932.
        length = 2;
        return m_metrics.horizontalAdvance(text.mid(i, 2).toString());
    }
    length = 1;
    const char16_t unit = c.unicode();
    std::unique_ptr<Page>& page = m_pages[unit >> kPageBits];
    if (!page) {
        page = std::make_unique<Page>();
        page->fill(kNotMeasured);
    }
    float& advance = (*page)[unit & (kPageSize - 1)];
    if (advance < 0) advance = static_cast<float>(m_metrics.horizontalAdvance(c));
    return advance;
}

qreal TextAdvances::Width(QStringView text) {
    qreal width = 0;
    qsizetype length = 1;
    for (qsizetype i = 0; i < text.size(); i += length) width += Advance(text, i, length);
    return width;
}

TextAdvances::Span TextAdvances::VisibleSpan(QStringView text, qreal from, qreal to) {
    Span span;
    qreal x = 0;
    qsizetype i = 0;
    qsizetype length = 1;
    // Skip the characters that end at or before `from`.
    for (; i < text.size(); i += length) {
        const qreal advance = Advance(text, i, length);
        // With advances of 10, from = 25 and to = 40, this stops at i = 2 and x = 20; the second
        // loop then takes characters 2 and 3, giving [2, 4).
        if (x + advance > from) break;
        x += advance;
    }
    span.begin = i;
    span.x = x;
    // Take the characters that start before `to`.
    for (; i < text.size() && x < to; i += length) x += Advance(text, i, length);
    span.end = i;
    return span;
}
