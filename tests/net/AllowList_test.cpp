// Who may connect: the entries of the ALLOW setting, the list they make and
// the addresses it serves, and the limit on refusal lines.
#include "net/AllowList.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = RefusalLineLimiter::Clock;

// The address of dotted `text`, which the test knows to be valid.
Ipv4Address Address(const char* text) { return ParseIpv4(text).value(); }

TEST(AllowList, EntriesAreAddressesOrRanges) {
    const struct {
        const char* text;
        const char* first;  // the range's lowest address, or null: not an entry
        int prefix;
    } rows[] = {
        {"192.168.1.20", "192.168.1.20", 32},
        {"192.168.1.0/24", "192.168.1.0", 24},
        // Host bits set: taken as the range.
        {"192.168.1.77/24", "192.168.1.0", 24},
        {"10.1.2.3/8", "10.0.0.0", 8},
        {"1.2.3.5/31", "1.2.3.4", 31},
        {"1.2.3.4/0", "0.0.0.0", 0},
        {"255.255.255.255/32", "255.255.255.255", 32},
        {"0.0.0.0", "0.0.0.0", 32},
        // Not entries.
        {"", nullptr, 0},
        {"1.2.3", nullptr, 0},
        {"1.2.3.4.5", nullptr, 0},
        {"1.2.3.", nullptr, 0},
        {"1..3.4", nullptr, 0},
        {"256.1.1.1", nullptr, 0},
        {"1000.1.1.1", nullptr, 0},
        {"01.2.3.4", nullptr, 0},  // octal elsewhere
        {"1.2.3.04", nullptr, 0},
        {"+1.2.3.4", nullptr, 0},
        {"1.2.3.-4", nullptr, 0},
        {"a.b.c.d", nullptr, 0},
        {"localhost", nullptr, 0},
        {"::1", nullptr, 0},
        {"1.2.3.4/33", nullptr, 0},
        {"1.2.3.4/", nullptr, 0},
        {"/24", nullptr, 0},
        {"1.2.3.4/2a", nullptr, 0},
        {"1.2.3.4/-1", nullptr, 0},
        {"1.2.3.4/08", nullptr, 0},
        {"1.2.3.4/24/8", nullptr, 0},
        {"1.2.3.4\xef\xbc\x8f" "24", nullptr, 0},  // a full-width slash
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::optional<Ipv4Range> range = ParseIpv4Range(row.text);
        if (!row.first) {
            EXPECT_EQ(range, std::nullopt);
            continue;
        }
        EXPECT_EQ(range, (Ipv4Range{Address(row.first), row.prefix}));
    }
}

// A list of valid entries `bytes` long that ends in "127.0.0.10": cut one
// byte short, its last entry would read 127.0.0.1.
std::string ListOfLength(std::size_t bytes) {
    std::string value;
    while (value.size() + 9 + 10 <= bytes) value += "10.0.0.1,";
    value.append(bytes - 10 - value.size(), ' ');
    return value + "127.0.0.10";
}

TEST(AllowList, ListServesItsAddressesOnly) {
    const std::string kBogusText =
        "\"bogus\" is not an IPv4 address or range (a.b.c.d or a.b.c.d/n with n of 0..32); left out";
    const std::string kNobody = "; no connection will be served";
    const std::string kTab = "holds the control character 0x09 (entries are separated by commas and spaces)" + kNobody;
    const std::string kNoEntry = "separators but no entry" + kNobody;
    const std::string kNoneValid = "no entry is valid" + kNobody;
    const std::string kLongEntry(100, '9');
    const struct {
        std::optional<std::string> setting;
        bool everyone;                      // ServesEveryone
        std::vector<const char*> served;    // dotted addresses served
        std::vector<const char*> refused;   // dotted addresses refused
        std::vector<std::string> problems;  // the problem texts, all of them
    } rows[] = {
        // Absent or empty: everyone.
        {std::nullopt, true, {"127.0.0.1", "8.8.8.8"}, {}, {}},
        {"", true, {"127.0.0.1", "8.8.8.8"}, {}, {}},
        {"192.168.1.0/24", false, {"192.168.1.0", "192.168.1.1", "192.168.1.255"}, {"192.168.2.1", "127.0.0.1"}, {}},
        // Commas and/or spaces between entries.
        {"127.0.0.1, 10.0.0.0/8  192.168.1.7/24,172.16.0.1",
         false,
         {"127.0.0.1", "10.255.0.1", "192.168.1.200", "172.16.0.1"},
         {"127.0.0.2", "11.0.0.1", "172.16.0.2"},
         {}},
        {"0.0.0.0/0", false, {"0.0.0.0", "255.255.255.255"}, {}, {}},
        // Bad entries are left out, one text each; the good ones still serve.
        {"127.0.0.1,bogus 300.1.1.1",
         false,
         {"127.0.0.1"},
         {"10.0.0.1"},
         {kBogusText,
          "\"300.1.1.1\" is not an IPv4 address or range (a.b.c.d or a.b.c.d/n with n of 0..32); left out"}},
        // Quoted as UTF-8, a long one cut.
        {"127.0.0.1,\x83\x65\x83\x58," + kLongEntry,
         false,
         {"127.0.0.1"},
         {},
         {"\"\xE3\x83\x86\xE3\x82\xB9\" is not an IPv4 address or range (a.b.c.d or a.b.c.d/n with n of 0..32); left out",
          "\"" + kLongEntry.substr(0, 64) +
              "...\" is not an IPv4 address or range (a.b.c.d or a.b.c.d/n with n of 0..32); left out"}},
        // Nothing valid, nothing at all, or not to be taken as written: nobody is served.
        {"bogus", false, {}, {"127.0.0.1", "0.0.0.0"}, {kBogusText, kNoneValid}},
        {",", false, {}, {"127.0.0.1"}, {kNoEntry}},
        {"   ", false, {}, {"127.0.0.1"}, {kNoEntry}},
        {" ,\t, ", false, {}, {"127.0.0.1"}, {kTab}},
        {"127.0.0.1\t10.0.0.1", false, {}, {"127.0.0.1", "10.0.0.1"}, {kTab}},
        {std::string("10.0.0.1\0,127.0.0.1", 19),
         false,
         {},
         {"10.0.0.1", "127.0.0.1"},
         {"holds the control character 0x00 (entries are separated by commas and spaces)" + kNobody}},
        {"127.0.0.1\x7f", false, {}, {"127.0.0.1"},
         {"holds the control character 0x7F (entries are separated by commas and spaces)" + kNobody}},
        // As long as a value may be, and one byte more.
        {ListOfLength(20479), false, {"10.0.0.1", "127.0.0.10"}, {"127.0.0.1"}, {}},
        {ListOfLength(20480),
         false,
         {},
         {"10.0.0.1", "127.0.0.10", "127.0.0.1"},
         {"20480 bytes, longer than the 20479 a value may have" + kNobody}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting ? "\"" + row.setting->substr(0, 40) + "\"" : "absent");
        const AllowList list = AllowList::Parse(row.setting);
        EXPECT_EQ(list.ServesEveryone(), row.everyone);
        EXPECT_EQ(list.Problems(), row.problems);
        for (const char* address : row.served) {
            EXPECT_TRUE(list.Allows(address)) << address;
            EXPECT_TRUE(list.Allows(Address(address))) << address;
        }
        for (const char* address : row.refused) {
            EXPECT_FALSE(list.Allows(address)) << address;
            EXPECT_FALSE(list.Allows(Address(address))) << address;
        }
        // Text that is no address is served only when everyone is.
        EXPECT_EQ(list.Allows(std::string_view("no address")), row.everyone);
    }
}

TEST(RefusalLineLimiter, OneLinePerAddressAMinuteInABoundedTable) {
    const struct {
        int ms;
        const char* address;
        bool logged;
    } rows[] = {
        {0, "10.0.0.1", true},
        {1000, "10.0.0.1", false},
        {2000, "10.0.0.2", true},
        {59999, "10.0.0.1", false},
        {60000, "10.0.0.1", true},  // its minute is over
        {60000, "10.0.0.3", true},  // the table (3) is full now
        {60001, "10.0.0.4", true},  // 10.0.0.2, the oldest, is forgotten
        {60002, "10.0.0.2", true},  // before its minute is over: 10.0.0.1 is forgotten
        {60003, "10.0.0.3", false},
        {60004, "10.0.0.1", true},
        {61000, "10.0.0.4", false},
    };
    RefusalLineLimiter limiter(3, 60s);
    const Clock::time_point start{};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.address << " at " << row.ms << " ms");
        EXPECT_EQ(limiter.ShouldLog(Address(row.address), start + std::chrono::milliseconds{row.ms}), row.logged);
        EXPECT_LE(limiter.Size(), 3u);
    }
}

TEST(RefusalLineLimiter, StormOfDistinctAddressesKeepsTheTableBounded) {
    constexpr std::size_t kCapacity = 256;
    constexpr Ipv4Address kStorm = 100000;
    RefusalLineLimiter limiter(kCapacity, 60s);
    const Clock::time_point now{};
    std::size_t largest = 0;
    for (Ipv4Address a = 1; a <= kStorm; ++a) {
        ASSERT_TRUE(limiter.ShouldLog(a, now)) << a;
        largest = std::max(largest, limiter.Size());
    }
    EXPECT_EQ(largest, kCapacity);
    EXPECT_FALSE(limiter.ShouldLog(kStorm, now)) << "the newest address was forgotten";
    EXPECT_TRUE(limiter.ShouldLog(1, now)) << "the oldest address was kept";
    // A minute later every line is old: the table empties as the next one comes.
    EXPECT_TRUE(limiter.ShouldLog(kStorm, now + 60s));
    EXPECT_EQ(limiter.Size(), 1u);
}

}  // namespace
