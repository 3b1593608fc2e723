// The supervisor of a relay without a window, against a fake relay and a fake
// timer: which pauses it asks for, and when it runs the connect.
#include "relay/RelaySupervisor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, DoublesFromTheFirstPauseUpToTheCapAndStartsAgainAfterAReset) {
    struct Case {
        milliseconds first, cap;
        std::vector<milliseconds> expected;
    } cases[] = {
        {kFirstRetryPause, kLongestRetryPause,
         {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)}},
        {milliseconds(10), milliseconds(25), {milliseconds(10), milliseconds(20), milliseconds(25), milliseconds(25)}},
        // A cap below the first pause never shortens it.
        {milliseconds(50), milliseconds(5), {milliseconds(50), milliseconds(50)}},
    };
    for (const auto& c : cases) {
        Backoff backoff(c.first, c.cap);
        std::vector<milliseconds> got;
        for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(backoff.Next());
        EXPECT_EQ(got, c.expected) << c.first.count();
        backoff.Reset();
        EXPECT_EQ(backoff.Next(), c.first);
    }
}

// A relay whose connect succeeds when told to, and which reports its state
// change from inside the connect, as the window does.
class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest()
        : m_supervisor(RelaySupervisor::Hooks{
              [this] { return m_up; },
              [this] {
                  ++m_connects;
                  m_up = m_connectWorks;
                  m_supervisor.OnRelayStateChanged();
              },
              [this](milliseconds pause) { m_pauses.push_back(pause); },
              [this] { ++m_timerStops; },
          }) {}

    // Lets the pause asked for run out, as the timer would.
    void PauseOver() { m_supervisor.OnPauseOver(); }
    // The relay changes by itself (a client-mode server went away, ...).
    void RelayBecomes(bool up) {
        m_up = up;
        m_supervisor.OnRelayStateChanged();
    }

    bool m_up = false;
    bool m_connectWorks = false;
    int m_connects = 0;
    int m_timerStops = 0;
    std::vector<milliseconds> m_pauses;
    RelaySupervisor m_supervisor;
};

TEST_F(SupervisorTest, WhileDownEachPauseEndsInOneConnectAndTheNextPauseDoubles) {
    RelayBecomes(false);  // the connect at start failed
    for (int i = 0; i < 7; ++i) PauseOver();
    EXPECT_EQ(m_connects, 7);
    EXPECT_EQ(m_pauses, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                    seconds(30), seconds(30), seconds(30)}));
    EXPECT_EQ(m_supervisor.Pause(), seconds(30));
}

TEST_F(SupervisorTest, OnceUpTheNextFallStartsAgainFromOneSecond) {
    RelayBecomes(false);
    PauseOver();
    PauseOver();
    m_connectWorks = true;
    PauseOver();
    EXPECT_EQ(m_connects, 3);
    EXPECT_EQ(m_supervisor.Pause(), std::nullopt);
    EXPECT_EQ(m_pauses.size(), 3u);  // 1 s, 2 s, 4 s: none after the connect that worked
    // A connection coming or going while up asks for nothing.
    RelayBecomes(true);
    EXPECT_EQ(m_pauses.size(), 3u);
    RelayBecomes(false);
    EXPECT_EQ(m_pauses.back(), seconds(1));
    EXPECT_EQ(m_supervisor.Pause(), seconds(1));
}

TEST_F(SupervisorTest, StateChangesWhileWaitingKeepOnePauseAndAnUpRelayEndsIt) {
    RelayBecomes(false);
    RelayBecomes(false);  // a second report while waiting starts no second pause
    EXPECT_EQ(m_pauses.size(), 1u);
    RelayBecomes(true);   // up by other means (a person's 接続)
    EXPECT_EQ(m_timerStops, 1);
    EXPECT_EQ(m_supervisor.Pause(), std::nullopt);
    PauseOver();          // a stale timeout: the relay is up, nothing to do
    EXPECT_EQ(m_connects, 0);
}

TEST_F(SupervisorTest, AfterStopNothingIsTriedAgain) {
    RelayBecomes(false);
    m_supervisor.Stop();
    EXPECT_EQ(m_timerStops, 1);
    EXPECT_EQ(m_supervisor.Pause(), std::nullopt);
    PauseOver();
    RelayBecomes(false);  // the exit's own disconnect
    EXPECT_EQ(m_connects, 0);
    EXPECT_EQ(m_pauses.size(), 1u);
}

}  // namespace
