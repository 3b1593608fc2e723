#include "log/LogLine.h"

#include "log/RenderBytes.h"

#include <algorithm>

std::shared_ptr<const LogData> MakeLogData(const void* data, std::size_t len, bool hex) {
    auto made = std::make_shared<LogData>();
    const auto* bytes = static_cast<const unsigned char*>(data);
    made->bytes.assign(bytes, bytes + len);
    made->hex = hex;
    return made;
}

namespace {

// Bytes of data whose beginning Prefix renders on the stack.
constexpr std::size_t kStackBytes = 512;

// Appends the text of the first `len` bytes of `data`.
void AppendRenderedBytes(const unsigned char* data, std::size_t len, bool hex, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + RenderedSize(len));
    const char* end = RenderBytesTo(out.data() + at, data, len, hex);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void AppendRendered(const LogData& data, std::string& out) {
    AppendRenderedBytes(data.bytes.data(), data.bytes.size(), data.hex, out);
}

std::string LogLine::Text() const {
    std::string text = m_head;
    if (m_data) AppendRendered(*m_data, text);
    return text;
}

std::string LogLine::Prefix(std::size_t n) const {
    if (m_head.size() >= n || !m_data) return m_head.substr(0, n);
    // Every byte renders to one character or more, and how a byte renders
    // depends on the byte after it at most: the text of `want` + 1 bytes
    // starts with the first `want` characters of the text of them all.
    const std::size_t want = n - m_head.size();
    const std::size_t take = std::min(m_data->bytes.size(), want + 1);
    std::string text = m_head;
    if (take > kStackBytes) {
        AppendRenderedBytes(m_data->bytes.data(), take, m_data->hex, text);
    } else {
        char rendered[RenderedSize(kStackBytes)];
        const char* end = RenderBytesTo(rendered, m_data->bytes.data(), take, m_data->hex);
        text.append(rendered, static_cast<std::size_t>(end - rendered));
    }
    text.resize(std::min(text.size(), n));
    return text;
}

std::string_view LineRenderer::DataText(const std::shared_ptr<const LogData>& data) {
    if (data != m_block) {
        m_block = data;
        m_length = 0;
        if (data) {
            const std::size_t need = RenderedSize(data->bytes.size());
            if (need > m_room) {
                m_text = std::make_unique_for_overwrite<char[]>(need);
                m_room = need;
            }
            m_length = static_cast<std::size_t>(RenderBytesTo(m_text.get(), data->bytes.data(), data->bytes.size(), data->hex) - m_text.get());
        }
    }
    return std::string_view(m_text.get(), m_length);
}

std::string_view LineRenderer::Whole(const LogLine& line) {
    if (!line.Data()) return line.Head();
    m_line.assign(line.Head());
    m_line.append(DataText(line.Data()));
    return m_line;
}
