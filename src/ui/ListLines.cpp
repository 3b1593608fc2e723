/*
 * Keeps the lines in a deque and fills each line's text and width on demand in mutable fields, so
 * that reads through a const list can cache.
 */
#include "ui/ListLines.h"

#include "platform/Codepage.h"

int ListLines::Add(std::string_view bytes) {
    Line& line = m_lines.emplace_back();
    line.bytes.assign(bytes);
    line.id = m_nextId++;
    return Count() - 1;
}

bool ListLines::Remove(int index) {
    if (!Has(index)) return false;
    m_lines.erase(m_lines.begin() + index);
    return true;
}

void ListLines::Clear() { m_lines.clear(); }

const QString& ListLines::Text(int index) const { return TextOf(At(index)); }

const QString& ListLines::TextOf(const Line& line) {
    if (!line.converted) {
        line.text = QString::fromStdString(Cp932ToUtf8(line.bytes));
        line.converted = true;
    }
    return line.text;
}

void ListLines::ForgetWidths() {
    // The converted texts stay: they depend on the bytes, not on the font.
    for (Line& line : m_lines) line.width = -1;
}
