// A full house of clients that keeps changing while bytes flow both ways: the
// relay drops no byte and mixes up none, for the clients that stay as for
// those that come late, and frees every slot a leaving client held.
#include "robustness/RelayHarness.h"

#include <poll.h>

namespace {

using namespace robust;

// One client of the swarm.
struct Member {
    TcpPeer peer;
    int id = 0;
    bool fromStart = false;  // connected before the first serial byte was written
    bool reset = false;      // left with a reset instead of an orderly close
    bool dropped = false;    // the relay closed it
    std::string got;         // bytes from the relay
    int sent = 0;            // records sent
    Clock::time_point nextSend;
};

// The clients, run on a thread of their own: they join, leave, read all the
// relay sends them and send records of their own, while the test's main
// thread runs the relay. `held` is the relay's count of held
// connections, published by the main thread.
class Swarm {
public:
    Swarm(int tcp, const std::atomic<int>& held) : m_tcp(tcp), m_held(held) {}

    // Connects `n` clients, at most four at a time, and waits until the relay
    // holds each group, so that joins mix with the relay's other work.
    void Join(int n, bool fromStart) {
        for (int i = 0; i < n && Fine(); i += 4) {
            for (int k = 0; k < std::min(4, n - i); ++k) {
                auto m = std::make_unique<Member>();
                m->id = m_nextId++;
                m->fromStart = fromStart;
                m->nextSend = Clock::now() + std::chrono::milliseconds(Pick(0, 300));
                if (!m->peer.Connect(m_tcp)) Problem("client " + std::to_string(m->id) + " could not connect");
                m_live.push_back(std::move(m));
            }
            const int want = static_cast<int>(m_live.size());
            if (!ServiceUntil([&] { return m_held.load() == want; }, 10000))
                Problem("the relay holds " + std::to_string(m_held.load()) + " connections, not " + std::to_string(want));
        }
    }
    // `n` random clients leave, every other one with a reset; waits until the
    // relay has let them go, so that it never holds more than 100.
    void Leave(int n) {
        for (int i = 0; i < n && !m_live.empty(); ++i) {
            const std::size_t at = static_cast<std::size_t>(Pick(0, static_cast<int>(m_live.size()) - 1));
            std::unique_ptr<Member> m = std::move(m_live[at]);
            m_live.erase(m_live.begin() + static_cast<std::ptrdiff_t>(at));
            m->reset = i % 2 == 1;
            if (m->reset) m->peer.Reset();
            else m->peer.Close();
            m_gone.push_back(std::move(m));
        }
        const int want = static_cast<int>(m_live.size());
        if (!ServiceUntil([&] { return m_held.load() == want; }, 15000))
            Problem("the relay still holds " + std::to_string(m_held.load()) + " connections, not " + std::to_string(want));
    }
    // Reads and sends for `ms`.
    void Service(int ms) {
        ServiceUntil([] { return false; }, ms);
    }
    // Reads and sends until every client holds the serial stream up to `total`.
    bool WaitForStreamEnd(std::uint64_t total, int ms) {
        return ServiceUntil([&] {
            for (auto& m : m_live) {
                std::uint64_t start = 0;
                if (m->got.size() < 2 * kCounterRecord) return false;
                // A client whose bytes do not fit fails the test anyway.
                if (!CounterProblem(m->got.substr(0, 2 * kCounterRecord), &start).empty()) return true;
                if (start + m->got.size() < total) return false;
            }
            return true;
        }, ms);
    }
    void StopSending() { m_sending = false; }

    // Every client that ever joined.
    std::vector<const Member*> Everyone() const {
        std::vector<const Member*> all;
        for (auto& m : m_live) all.push_back(m.get());
        for (auto& m : m_gone) all.push_back(m.get());
        return all;
    }
    bool Stays(const Member* m) const {
        return std::any_of(m_live.begin(), m_live.end(), [&](auto& l) { return l.get() == m; });
    }
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    template <class Pred>
    bool ServiceUntil(Pred done, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            Poll();
        }
        return true;
    }
    // One round of reading what arrived and sending the records that are due.
    void Poll() {
        std::vector<pollfd> fds;
        std::vector<Member*> who;
        for (auto& m : m_live) {
            if (m->dropped) continue;
            fds.push_back({m->peer.fd(), POLLIN, 0});
            who.push_back(m.get());
        }
        if (poll(fds.data(), fds.size(), 5) < 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (!ReadAvailable(fds[i].fd, &who[i]->got)) {
                who[i]->dropped = true;
                Problem("client " + std::to_string(who[i]->id) + " was disconnected by the relay");
            }
        }
        if (!m_sending) return;
        const auto now = Clock::now();
        for (Member* m : who) {
            if (m->dropped || now < m->nextSend) continue;
            // Sometimes two records in one send, so that blocks of either size cross.
            const int k = Pick(1, 2);
            std::string bytes;
            for (int j = 0; j < k; ++j) bytes += ClientRecord(m->id, m->sent + j);
            if (!m->peer.SendAll(bytes)) {
                Problem("client " + std::to_string(m->id) + " could not send");
                m->dropped = true;
                continue;
            }
            m->sent += k;
            m->nextSend = now + std::chrono::milliseconds(Pick(250, 450));
        }
    }
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_random); }
    bool Fine() const { return m_problems.empty(); }
    void Problem(const std::string& text) {
        if (m_problems.size() < 20) m_problems.push_back(text);
    }

    const int m_tcp;
    const std::atomic<int>& m_held;
    std::mt19937 m_random{20240611};
    int m_nextId = 0;
    bool m_sending = true;
    std::vector<std::unique_ptr<Member>> m_live;
    std::vector<std::unique_ptr<Member>> m_gone;
    std::vector<std::string> m_problems;
};

class RobustLoad : public RobustRelayTest {};

TEST_F(RobustLoad, HundredClientsComeAndGoWhileBytesFlowBothWays) {
    constexpr int kClients = 100;
    constexpr int kRounds = 10;
    constexpr int kChurn = 30;
    StartRelay();
    PtyDrain drain(m_pty);
    CounterFeeder feeder(m_pty);
    std::atomic<int> held{0};
    std::atomic<bool> finished{false};
    std::uint64_t total = 0;
    Swarm swarm(m_tcp, held);

    std::thread clients([&] {
        swarm.Join(kClients, true);
        feeder.Start(100, 1200);  // small bursts: each goes to a hundred clients and into the log
        swarm.Service(300);
        for (int round = 0; round < kRounds && swarm.problems().empty(); ++round) {
            swarm.Leave(kChurn);
            swarm.Join(kChurn, false);
            swarm.Service(300);
        }
        swarm.StopSending();
        feeder.Stop();
        total = feeder.total();
        swarm.WaitForStreamEnd(total, 20000);
        finished = true;
    });
    // The clients' own waits are bounded too: the join ends either way.
    RunUntil([&] {
        held = Slots();
        return finished.load();
    }, 90000);
    clients.join();
    for (const auto& p : swarm.problems()) ADD_FAILURE() << p;
    ASSERT_TRUE(swarm.problems().empty());
    ASSERT_FALSE(feeder.failed());
    ASSERT_GT(total, 0u);

    // The serial stream, checked for each client from its first byte on.
    int lateWithBytes = 0;
    for (const Member* m : swarm.Everyone()) {
        const bool stays = swarm.Stays(m);
        std::uint64_t start = 0;
        if (m->fromStart) {
            EXPECT_TRUE(m->got == CounterBytes(0, m->got.size())) << "client " << m->id << ": " << CounterProblem(m->got, &start);
        } else if (m->got.size() < 2 * kCounterRecord && !stays) {
            continue;  // it left too soon for its bytes to be placed in the stream
        } else {
            EXPECT_EQ(CounterProblem(m->got, &start), "") << "client " << m->id;
            lateWithBytes += stays;
        }
        if (stays) {
            EXPECT_EQ(start + m->got.size(), total) << "client " << m->id;
        }
    }
    EXPECT_GT(lateWithBytes, 0);

    // The clients' records on the serial line: each client's in order, all of
    // them from every client that did not reset its connection.
    std::map<int, int> counts;
    std::string problem;
    RunUntil([&] {
        problem = CountClientRecords(drain.bytes(), &counts);
        if (!problem.empty()) return false;
        for (const Member* m : swarm.Everyone())
            if (!m->reset && counts[m->id] != m->sent) return false;
        return true;
    }, 20000);
    EXPECT_EQ(problem, "");
    for (const Member* m : swarm.Everyone()) {
        if (m->reset) {
            EXPECT_LE(counts[m->id], m->sent) << "client " << m->id;
        } else {
            EXPECT_EQ(counts[m->id], m->sent) << "client " << m->id;
        }
    }

    // Every arrival and every departure is in the log, and no refusal.
    const auto lines = DailyLogStartingWith({"接続 T=127.0.0.1", "切断 T=", "*ER* T="});
    auto count = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(count("接続 T="), kClients + kRounds * kChurn);
    EXPECT_EQ(count("切断 T="), kRounds * kChurn);
    for (const auto& line : lines) EXPECT_EQ(line.find("Connection refused"), std::string::npos) << line;
    EXPECT_EQ(Slots(), kClients);
}

}  // namespace
