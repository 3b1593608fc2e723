#include "log/LogLine.h"

#include "log/RenderBytes.h"

#include <algorithm>
#include <cstring>

std::shared_ptr<const LogData> MakeLogData(const void* data, std::size_t len, bool hex) {
    auto made = std::make_shared<LogData>();
    const auto* bytes = static_cast<const unsigned char*>(data);
    made->bytes.assign(bytes, bytes + len);
    made->hex = hex;
    return made;
}

namespace {

// Appends the text of the first `len` bytes of `data`.
void AppendRenderedBytes(const unsigned char* data, std::size_t len, bool hex, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + RenderedSize(len));
    RenderBytes(out.data() + at, data, static_cast<int>(len), hex ? 1 : 0);
    out.resize(at + std::strlen(out.data() + at));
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
    std::string text = m_head;
    AppendRenderedBytes(m_data->bytes.data(), std::min(m_data->bytes.size(), want + 1), m_data->hex, text);
    text.resize(std::min(text.size(), n));
    return text;
}

const std::string& LineRenderer::DataText(const std::shared_ptr<const LogData>& data) {
    if (data != m_block) {
        m_block = data;
        m_text.clear();
        if (data) AppendRendered(*data, m_text);
    }
    return m_text;
}

std::string_view LineRenderer::Whole(const LogLine& line) {
    if (!line.Data()) return line.Head();
    m_line.assign(line.Head());
    m_line.append(DataText(line.Data()));
    return m_line;
}
