// The trace log of a relay under attack from its own data: a client's bytes
// that would end a line early or forge one, and traffic that would fill the
// disk with the daily log.
#include "robustness/RelayHarness.h"

#include <climits>
#include <ctime>

namespace {

using namespace robust;

class RobustTraceLog : public RobustRelayTest {
protected:
    // Sends `bytes` from `client` and waits until they are on the serial line
    // and their "送-> C=" line is logged.
    void Relay(TcpPeer& client, const std::string& bytes) {
        const std::size_t lines = HistoryStartingWith("送-> C=").size();
        ASSERT_TRUE(client.SendAll(bytes));
        std::string got;
        ASSERT_TRUE(RunUntil([&] {
            got += m_pty.Read(bytes.size() - got.size(), std::chrono::milliseconds(1));
            return got.size() >= bytes.size() && HistoryStartingWith("送-> C=").size() > lines;
        }));
        EXPECT_EQ(got, bytes);
    }
    std::string PortText() { return "(" + m_pty.portPath() + ")"; }
    // The name of today's daily file.
    static std::string TodaysFile() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[32];
        std::strftime(name, sizeof name, "%Y%m%d_Fenwick.log", &local);
        return name;
    }
};

// A lead byte before a NUL, a line feed or an escape: each block is one whole
// line in the list, the history and the daily file, and nothing is forged.
TEST_F(RobustTraceLog, ClientBytesNeitherHideNorForgeLines) {
    StartRelay();
    std::vector<TcpPeer> clients;
    AddClients(clients, 1);
    TcpPeer& client = clients[0];
    const std::string tag = ClientTag(client);
    const struct {
        std::string bytes;
        std::string shown;
    } blocks[] = {
        {std::string("AB\x81\x00SECRET", 10), "AB<81><NUL>SECRET"},
        {"\x81\n" + Utf8ToCp932("接続 T=6.6.6.6"), "<81><LF>接続 T=6.6.6.6"},
        {"\x81\x1b[31m", "<81><ESC>[31m"},
    };
    std::vector<std::string> received, sent;
    for (const auto& b : blocks) {
        Relay(client, b.bytes);
        received.push_back("->受 " + tag + b.shown);
        sent.push_back("送-> C=               " + PortText() + b.shown);
    }
    EXPECT_EQ(HistoryStartingWith("->受 T="), received);
    EXPECT_EQ(HistoryStartingWith("送-> C="), sent);
    EXPECT_EQ(DailyLogStartingWith("->受 T="), received);
    EXPECT_EQ(DailyLogStartingWith("送-> C="), sent);
    std::vector<std::string> listed;
    for (const auto& line : ShownLines())
        if (line.starts_with("->受 T=") || line.starts_with("送-> C=")) listed.push_back(line);
    EXPECT_EQ(listed.size(), 6u);
    for (const auto& line : received) EXPECT_NE(std::find(listed.begin(), listed.end(), line), listed.end()) << line;
    EXPECT_TRUE(HistoryStartingWith("接続 T=6.6.6.6").empty());
    EXPECT_TRUE(DailyLogStartingWith("接続 T=6.6.6.6").empty());
    for (const auto& line : History())
        EXPECT_EQ(line.find_first_of(std::string("\0\n\r\x1b", 4)), std::string::npos) << line;
}

// LOGMAX=1: data lines stop once the day's file holds 1 MiB, with one error
// line; the relay carries on, and connect and disconnect lines go on too.
TEST_F(RobustTraceLog, LogMaxStopsDataLinesOnly) {
    StartRelay(0, "LOGMAX=1\r\n");
    std::vector<TcpPeer> clients;
    AddClients(clients, 1);
    for (int i = 0; i < 12; ++i) Relay(clients[0], std::string(100000, static_cast<char>('a' + i)));
    AddClients(clients, 1);
    const std::string late = ClientTag(clients[1]);
    clients[1].Close();
    ASSERT_TRUE(RunUntil([&] { return !DailyLogStartingWith("切断 " + late).empty(); }));

    const std::string capLine = "*ER* L=               (" + std::string(TodaysFile()) + ")上限(LOGMAX=1MB)に達したため、データ行の記録を止めます。";
    EXPECT_EQ(HistoryStartingWith("*ER* L="), std::vector<std::string>{capLine});
    EXPECT_EQ(DailyLogStartingWith("*ER* L="), std::vector<std::string>{capLine});
    EXPECT_GE(HistoryStartingWith("->受 T=").size(), 12u);  // the history has them all
    const auto data = DailyLogStartingWith({"->受 T=", "送-> C="});
    EXPECT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), 24u);
    std::size_t bytes = 0;
    for (const auto& line : data) bytes += line.size();
    EXPECT_LE(bytes, std::size_t{1} << 20);
    EXPECT_EQ(DailyLogStartingWith("接続 " + late).size(), 1u);
}

// The file system short of room (the floor raised for the test): data lines
// stop with one error line and start again once there is room.
TEST_F(RobustTraceLog, LowFreeSpaceStopsDataLinesUntilRoomReturns) {
    StartRelay();
    std::vector<TcpPeer> clients;
    AddClients(clients, 1);
    RelayProbe::Daily(*m_relay).SetFreeSpaceFloor({ULLONG_MAX, 0});
    Relay(clients[0], "first\r\n");
    Relay(clients[0], "second\r\n");
    const auto errors = HistoryStartingWith("*ER* L=");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("空き容量不足(残り"), std::string::npos) << errors[0];
    EXPECT_TRUE(DailyLogStartingWith({"->受 T=", "送-> C="}).empty());

    RelayProbe::Daily(*m_relay).SetFreeSpaceFloor({0, 0});
    Relay(clients[0], "third\r\n");
    EXPECT_EQ(DailyLogStartingWith("->受 T="), std::vector<std::string>{"->受 " + ClientTag(clients[0]) + "third<CR><LF>"});
    EXPECT_EQ(HistoryStartingWith("*ER* L=").size(), 1u);
}

}  // namespace
