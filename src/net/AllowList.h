#pragma once
// Who may connect: the IPv4 addresses and ranges of the [TCPIP] ALLOW setting,
// whose connections are served (any other is closed as it is accepted), and a
// limit on the log lines that tell of refused connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// An IPv4 address in host byte order: 192.168.1.20 is 0xC0A80114.
using Ipv4Address = std::uint32_t;

// The IPv4 address written as dotted text: exactly four decimal numbers of
// 0..255 separated by dots, without signs, blanks or leading zeros ("010"
// would read as octal elsewhere); nothing when `text` is not that.
std::optional<Ipv4Address> ParseIpv4(std::string_view text);

// The addresses whose first `prefix` bits are those of `first`.
struct Ipv4Range {
    Ipv4Address first = 0;  // the lowest address of the range: its host bits are clear
    int prefix = 32;        // 0 (every address) .. 32 (one address)

    // True when `address` lies in the range.
    bool Contains(Ipv4Address address) const;
    bool operator==(const Ipv4Range&) const = default;
};

// The range written as an entry of the setting: dotted IPv4 (one address) or
// dotted IPv4, '/', and a prefix length of 0..32 in decimal. An address with
// host bits set is taken as its range (192.168.1.7/24 is 192.168.1.0/24).
// Nothing when `text` is not that.
std::optional<Ipv4Range> ParseIpv4Range(std::string_view text);

// The addresses whose connections are served.
class AllowList {
public:
    // Everyone is served.
    AllowList() = default;

    // The list that the ALLOW setting's value (CP932 bytes, whole) describes:
    // entries separated by commas and/or spaces, each as ParseIpv4Range takes
    // it. Absent or empty: everyone is served. Any other value that cannot be
    // taken as written serves nobody, with one problem text: one longer than
    // kMaxTextValueBytes (the most any text value of the settings file may
    // have), one that holds a control character (a tab, a NUL byte, ...), one
    // of separators alone, one with no valid entry. A bad entry beside valid
    // ones is left out, with one problem text.
    static AllowList Parse(const std::optional<std::string>& setting);

    // True when every address is served (no list was set).
    bool ServesEveryone() const { return m_everyone; }

    // True when a connection from `address` is served.
    bool Allows(Ipv4Address address) const;

    // True when a connection from the dotted IPv4 `address` is served; text
    // that is not a dotted IPv4 address is served only when everyone is.
    bool Allows(std::string_view address) const;

    // The valid entries, in the order of the setting.
    const std::vector<Ipv4Range>& Ranges() const { return m_ranges; }

    // One plain English UTF-8 text for each bad entry, in the order of the
    // setting, or one for a value that serves nobody; empty when all was well.
    // Each reads "<what is wrong>; <what the relay does instead>", quoting a
    // bad entry (its first bytes when it is long) but not naming the setting.
    const std::vector<std::string>& Problems() const { return m_problems; }

private:
    bool m_everyone = true;
    std::vector<Ipv4Range> m_ranges;
    std::vector<std::string> m_problems;
};

// Lets a refused connection's log line through at most once a minute per
// address, so that a peer that connects again and again does not flood the
// log. Remembers at most `capacity` addresses: when a new one comes with the
// table full, the address whose line is oldest is forgotten (and may get a
// line again before its minute is over).
class RefusalLineLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // The shortest time between two lines for one address.
    static constexpr std::chrono::seconds kDefaultInterval{60};
    // The most addresses remembered at once.
    static constexpr std::size_t kDefaultCapacity = 1024;

    explicit RefusalLineLimiter(std::size_t capacity = kDefaultCapacity,
                                std::chrono::milliseconds interval = kDefaultInterval);

    // True when the line for a connection refused from `address` at `now` is
    // to be written (it then counts as written at `now`); false when that
    // address had a line less than the interval ago. `now` must not go back.
    bool ShouldLog(Ipv4Address address, Clock::time_point now);

    // How many addresses are remembered now.
    std::size_t Size() const { return m_logged.size(); }

private:
    // Forgets the addresses whose line is an interval old or older at `now`.
    void ForgetExpired(Clock::time_point now);

    // An address and when its last line was written.
    struct Logged {
        Ipv4Address address;
        Clock::time_point at;
    };

    std::size_t m_capacity;
    std::chrono::milliseconds m_interval;
    std::deque<Logged> m_byAge;                // oldest line first
    std::unordered_set<Ipv4Address> m_logged;  // the addresses in m_byAge
};
