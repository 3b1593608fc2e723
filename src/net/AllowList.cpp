#include "net/AllowList.h"

#include "platform/Codepage.h"
#include "settings/RelaySettings.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kAddressBits = 32;
constexpr int kOctets = 4;
constexpr unsigned kMaxOctet = 255;
// The longest decimal number an entry may hold: three digits (255).
constexpr std::size_t kMaxDigits = 3;
// What separates the entries of the setting.
constexpr std::string_view kSeparators = ", ";
// Bytes of a bad entry quoted in its problem text; a longer one is cut.
constexpr std::size_t kQuotedEntryBytes = 64;
// The end of the problem text of a value that serves nobody.
constexpr char kServesNobody[] = "; no connection will be served";

// The mask of a range's network bits, for `prefix` 0..32.
Ipv4Address NetworkMask(int prefix) {
    // A shift by the whole width is undefined: the empty prefix has its own case.
    return prefix == 0 ? 0 : ~Ipv4Address{0} << (kAddressBits - prefix);
}

// The value of `text` as a decimal number of 1 to kMaxDigits digits, without
// a leading zero unless it is "0"; nothing when it is not that.
std::optional<unsigned> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > kMaxDigits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The entries of the setting's `text`, separated by commas and/or blanks.
std::vector<std::string_view> SplitEntries(std::string_view text) {
    std::vector<std::string_view> entries;
    std::size_t at = text.find_first_not_of(kSeparators);
    while (at != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(kSeparators, at), text.size());
        entries.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(kSeparators, end);
    }
    return entries;
}

// A bad entry in quotes as UTF-8 (it holds no control character), cut after
// kQuotedEntryBytes bytes.
std::string QuotedEntry(std::string_view entry) {
    if (entry.size() <= kQuotedEntryBytes) return "\"" + Cp932ToUtf8(entry) + "\"";
    return "\"" + Cp932ToUtf8(entry.substr(0, kQuotedEntryBytes)) + "...\"";
}

std::string BadEntryText(std::string_view entry) {
    return QuotedEntry(entry) + " is not an IPv4 address or range (a.b.c.d or a.b.c.d/n with n of 0..32); left out";
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Why the whole of `value` cannot be taken as written (without the
// consequence); nothing when its entries can be read.
std::optional<std::string> WholeValueRefused(std::string_view value) {
    if (value.size() > kMaxTextValueBytes)
        return std::to_string(value.size()) + " bytes, longer than the " + std::to_string(kMaxTextValueBytes) +
               " a value may have";
    const auto control = std::find_if(value.begin(), value.end(), IsControl);
    if (control == value.end()) return std::nullopt;
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(*control));
    return "holds the control character " + std::string(code) + " (entries are separated by commas and spaces)";
}

}  // namespace

std::optional<Ipv4Address> ParseIpv4(std::string_view text) {
    Ipv4Address address = 0;
    for (int i = 0; i < kOctets; ++i) {
        const std::size_t dot = i + 1 < kOctets ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const auto octet = ParseDecimal(text.substr(0, dot));
        if (!octet || *octet > kMaxOctet) return std::nullopt;
        address = (address << 8) | *octet;
        text.remove_prefix(std::min(dot + 1, text.size()));
    }
    return address;
}

bool Ipv4Range::Contains(Ipv4Address address) const {
    return (address & NetworkMask(prefix)) == first;
}

std::optional<Ipv4Range> ParseIpv4Range(std::string_view text) {
    const std::size_t slash = text.find('/');
    const auto address = ParseIpv4(text.substr(0, slash));
    if (!address) return std::nullopt;
    if (slash == std::string_view::npos) return Ipv4Range{*address, kAddressBits};
    const auto prefix = ParseDecimal(text.substr(slash + 1));
    if (!prefix || *prefix > kAddressBits) return std::nullopt;
    const int bits = static_cast<int>(*prefix);
    return Ipv4Range{*address & NetworkMask(bits), bits};
}

AllowList AllowList::Parse(const std::optional<std::string>& setting) {
    AllowList list;
    if (!setting || setting->empty()) return list;
    list.m_everyone = false;
    if (const std::optional<std::string> refused = WholeValueRefused(*setting)) {
        list.m_problems.push_back(*refused + kServesNobody);
        return list;
    }
    const std::vector<std::string_view> entries = SplitEntries(*setting);
    for (const std::string_view entry : entries) {
        if (const auto range = ParseIpv4Range(entry)) list.m_ranges.push_back(*range);
        else list.m_problems.push_back(BadEntryText(entry));
    }
    if (entries.empty()) list.m_problems.push_back(std::string("separators but no entry") + kServesNobody);
    else if (list.m_ranges.empty()) list.m_problems.push_back(std::string("no entry is valid") + kServesNobody);
    return list;
}

bool AllowList::Allows(Ipv4Address address) const {
    if (m_everyone) return true;
    return std::any_of(m_ranges.begin(), m_ranges.end(),
                       [address](const Ipv4Range& range) { return range.Contains(address); });
}

bool AllowList::Allows(std::string_view address) const {
    if (m_everyone) return true;
    const auto parsed = ParseIpv4(address);
    return parsed && Allows(*parsed);
}

RefusalLineLimiter::RefusalLineLimiter(std::size_t capacity, std::chrono::milliseconds interval)
    : m_capacity(std::max<std::size_t>(capacity, 1)), m_interval(interval) {
    m_logged.reserve(m_capacity);
}

bool RefusalLineLimiter::ShouldLog(Ipv4Address address, Clock::time_point now) {
    ForgetExpired(now);
    if (m_logged.count(address) != 0) return false;
    if (m_byAge.size() >= m_capacity) {
        m_logged.erase(m_byAge.front().address);
        m_byAge.pop_front();
    }
    m_byAge.push_back({address, now});
    m_logged.insert(address);
    return true;
}

void RefusalLineLimiter::ForgetExpired(Clock::time_point now) {
    while (!m_byAge.empty() && now - m_byAge.front().at >= m_interval) {
        m_logged.erase(m_byAge.front().address);
        m_byAge.pop_front();
    }
}
