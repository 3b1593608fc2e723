// The hand-over from the relay's thread to the window's: every report comes
// in the order the relay told it, also when the window took none for a long
// time (lines it would push out unseen are dropped, counts add up, the newest
// state wins) and when a receiver runs the hand-over again from inside (a box).
#include "relay/RelayHost.h"
#include "support/TempDir.h"
#include "ui/RelayBridge.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Lines the relay logs in one go while the window takes none.
constexpr int kFlood = 1000;
// Lines the window keeps, and so is handed at most at once.
constexpr int kKept = LogHistory::kMaxEntries;

// A relay on its own thread, with its files in a temporary folder.
class RelayBridgeTest : public ::testing::Test {
protected:
    RelayBridgeTest() {
        RelayRunStart start;
        start.iniPath = m_dir.file("Marlet1.ini");
        start.logDir = m_dir.path();
        m_host = std::make_unique<RelayHost>(std::move(start));
        m_bridge = std::make_unique<RelayBridge>(*m_host);
        QObject::connect(m_bridge.get(), &RelayBridge::lineLogged, [this](const LogLine& l) { m_seen.push_back(l.Text()); });
        QObject::connect(m_bridge.get(), &RelayBridge::stepped, [this](RelayStep step, const RelayView& state) {
            m_seen.push_back("step " + std::to_string(static_cast<int>(step)) + (state.serialOpen ? " open" : " closed"));
        });
        QObject::connect(m_bridge.get(), &RelayBridge::stateChanged, [this](const RelayView&) { m_seen.push_back("state"); });
        QObject::connect(m_bridge.get(), &RelayBridge::activity, [this](int blocks) { m_blocks += blocks; });
        QObject::connect(m_bridge.get(), &RelayBridge::modemLines,
                         [this](std::uint32_t bits) { m_seen.push_back("modem " + std::to_string(bits)); });
    }
    ~RelayBridgeTest() override {
        m_bridge.reset();
        m_host.reset();
        QCoreApplication::processEvents();
    }

    // Runs `tell` on the relay's thread, as the relay tells the bridge.
    template <class Tell>
    void OnRelayThread(Tell tell) {
        m_host->Call([&](RelayRun&) { tell(*m_bridge); });
    }
    // The position of `what` among the reports seen, or -1.
    long Position(const std::string& what) const {
        const auto it = std::find(m_seen.begin(), m_seen.end(), what);
        return it == m_seen.end() ? -1 : it - m_seen.begin();
    }

    TempDir m_dir;
    std::unique_ptr<RelayHost> m_host;
    std::unique_ptr<RelayBridge> m_bridge;
    std::vector<std::string> m_seen;  // lines, steps, states and input lines, in the order signalled
    int m_blocks = 0;                 // blocks of traffic told
};

TEST_F(RelayBridgeTest, AWindowThatTookNothingGetsTheNewestLinesAndEveryOtherReportInOrder) {
    OnRelayThread([](RelayBridge& bridge) {
        for (int i = 0; i < kFlood; ++i) {
            bridge.OnLine(LogLine("line " + std::to_string(i)));
            bridge.OnActivity();
            if (i == 100) bridge.OnStep(RelayStep::SerialClosed);
            if (i % 300 == 0) bridge.OnModemLines(static_cast<std::uint32_t>(i));
            if (i == 950) bridge.OnStateChanged();
        }
    });
    QCoreApplication::processEvents();

    std::vector<std::string> lines;
    for (const std::string& seen : m_seen)
        if (seen.rfind("line ", 0) == 0) lines.push_back(seen);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kKept));
    for (int i = 0; i < kKept; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(kFlood - kKept + i));
    EXPECT_EQ(m_blocks, kFlood) << "the tray icon's steps were not all counted";
    // Of what came between dropped lines, before the first line shown: the
    // step, and the newest input lines.
    EXPECT_EQ(m_seen.front(), "step 1 closed");
    EXPECT_EQ(Position("modem 600"), Position("line 800") - 1);
    for (const char* replaced : {"modem 0", "modem 300"}) EXPECT_EQ(Position(replaced), -1) << replaced;
    // Among the lines shown, each report keeps its place.
    EXPECT_EQ(Position("modem 900"), Position("line 900") + 1);
    EXPECT_EQ(Position("state"), Position("line 950") + 1);
    EXPECT_EQ(m_seen.back(), "line 999");
}

TEST_F(RelayBridgeTest, AHandOverRunFromInsideAReceiverKeepsTheOrder) {
    // The first line's receiver opens a box, as it were: the relay tells
    // more, and the box's event loop runs the hand-over again.
    bool boxOpened = false;
    QObject::connect(m_bridge.get(), &RelayBridge::lineLogged, [&](const LogLine&) {
        if (boxOpened) return;
        boxOpened = true;
        OnRelayThread([](RelayBridge& bridge) { bridge.OnLine(LogLine("during the box")); });
        QCoreApplication::processEvents();
    });
    OnRelayThread([](RelayBridge& bridge) {
        for (int i = 0; i < 3; ++i) bridge.OnLine(LogLine("line " + std::to_string(i)));
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(m_seen, (std::vector<std::string>{"line 0", "line 1", "line 2", "during the box"}));
}

}  // namespace
