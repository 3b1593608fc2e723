#pragma once
// One line of the trace log on its way to the list, the history, the daily
// file and standard output: its head (tag, side, address and port; the whole
// text of a line that carries no data) and, for a data line, the bytes carried
// with the display mode, shared by every line of the same block (the line that
// received it and the line of every connection it was sent to). The text of
// the bytes is rendered (RenderBytes) only where it is needed: a line costs its
// head and a reference, not five characters for every byte it carries.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The bytes of one block and how their lines show them.
struct LogData {
    std::vector<unsigned char> bytes;
    bool hex = false;  // every byte as "<xx>" (HEX表示)
};

// Makes the shared data of a block: a copy of `len` bytes of `data`.
std::shared_ptr<const LogData> MakeLogData(const void* data, std::size_t len, bool hex);

class LogLine {
public:
    LogLine() = default;
    // A line without data: `text` is the whole line.
    explicit LogLine(std::string text) : m_head(std::move(text)) {}
    // A data line: `head`, then the text of `data`'s bytes.
    LogLine(std::string head, std::shared_ptr<const LogData> data) : m_head(std::move(head)), m_data(std::move(data)) {}

    // The head, or the whole line when it carries no data.
    const std::string& Head() const { return m_head; }
    // The data, or null.
    const std::shared_ptr<const LogData>& Data() const { return m_data; }
    // Bytes the line stands for in memory: its head and its data's bytes.
    std::size_t HeldBytes() const { return m_head.size() + (m_data ? m_data->bytes.size() : 0); }
    // The whole line: the head and the rendered data.
    std::string Text() const;
    // The first `n` bytes of the whole line (all of it when shorter), rendering
    // only as much of the data as they take.
    std::string Prefix(std::size_t n) const;

private:
    std::string m_head;
    std::shared_ptr<const LogData> m_data;
};

// Appends the text of `data`'s bytes, as RenderBytes writes it.
void AppendRendered(const LogData& data, std::string& out);

// Renders lines, keeping the rendered text of the last block it met: the many
// lines of one block (one per connection) render its bytes once. One per
// thread that renders; what it returns stays valid until its next call.
class LineRenderer {
public:
    // The rendered text of `data`'s bytes.
    std::string_view DataText(const std::shared_ptr<const LogData>& data);
    // The whole line.
    std::string_view Whole(const LogLine& line);

private:
    std::shared_ptr<const LogData> m_block;  // whose text m_text holds
    std::unique_ptr<char[]> m_text;          // room for the largest block met, never cleared
    std::size_t m_room = 0;
    std::size_t m_length = 0;
    std::string m_line;
};
