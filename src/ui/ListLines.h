#pragma once
// The lines of the trace log list: each line's code page 932 bytes as added,
// its display text converted on first use and its width measured on first
// use, both kept for as long as the line is in the list.
#include <QString>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

class ListLines {
public:
    // Appends a line; returns its index.
    int Add(std::string_view bytes);
    // Removes the line at `index`; false when there is no such line.
    bool Remove(int index);
    // Removes every line.
    void Clear();
    // Number of lines.
    int Count() const { return static_cast<int>(m_lines.size()); }
    // True when `index` names a line.
    bool Has(int index) const { return index >= 0 && index < Count(); }

    // The bytes of the line at `index` as they were added; `index` must name a line.
    const std::string& Bytes(int index) const { return At(index).bytes; }
    // The line's text for the screen, converted from its bytes on first use (a
    // lead byte cut off from its second byte is dropped); `index` must name a line.
    const QString& Text(int index) const;
    // A number that names the line at `index` for as long as the list exists;
    // no other line, earlier or later, has it.
    std::uint64_t Id(int index) const { return At(index).id; }

    // The width of the widest line, measuring with `measure(const QString&)`
    // each line that was not measured yet; 0 when there is no line.
    template <class Measure>
    qreal Widest(Measure&& measure) const {
        qreal widest = 0;
        for (const Line& line : m_lines) {
            if (line.width < 0) line.width = measure(TextOf(line));
            if (line.width > widest) widest = line.width;
        }
        return widest;
    }
    // Forgets every width measured (the font changed).
    void ForgetWidths();

private:
    struct Line {
        std::string bytes;
        std::uint64_t id = 0;
        mutable QString text;
        mutable bool converted = false;
        mutable qreal width = -1;  // negative: not measured yet
    };

    const Line& At(int index) const { return m_lines[static_cast<std::size_t>(index)]; }
    static const QString& TextOf(const Line& line);

    std::deque<Line> m_lines;
    std::uint64_t m_nextId = 0;
};
