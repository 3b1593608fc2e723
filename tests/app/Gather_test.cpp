// Device data on time, through the real program: a device that never pauses
// is relayed while it talks, a burst stays one block, and GATHER shortens the
// pause that ends a block.
#include "support/Process.h"
#include "support/ProgramRun.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A relay without a window on a pty pair, with one client connected.
class GatherTest : public ::testing::Test {
protected:
    void StartRelay(const std::string& extraCom = {}) {
        m_tcp = FreeTcpPort();
        const std::string instance = UniqueInstance("g");
        WriteFileBytes(m_dir.file("Marlet" + instance + ".ini"), "[COM]\r\nPORT=" + m_pty.portPath() + "\r\n" + extraCom +
                                                                   "[TCPIP]\r\nPORT=" + std::to_string(m_tcp) + "\r\n");
        m_relay = std::make_unique<ChildProcess>(std::vector<std::string>{QuillonBinary(), "--headless", instance},
                                                 m_dir.path());
        ASSERT_TRUE(m_relay->WaitForOutput("接続 T=", 20000)) << m_relay->err();
        ASSERT_TRUE(m_client.Connect(m_tcp));
        ASSERT_TRUE(m_relay->WaitForOutput("接続 T=127.0.0.1", 20000)) << m_relay->out();
    }
    void TearDown() override {
        if (!m_relay) return;
        m_relay->Signal(SIGTERM);
        EXPECT_EQ(m_relay->Wait(20000), 0) << m_relay->err();
    }

    TempDir m_dir;
    PtyPair m_pty;
    TcpPeer m_client;
    int m_tcp = 0;
    std::unique_ptr<ChildProcess> m_relay;
};

TEST_F(GatherTest, ADeviceThatNeverPausesReachesTheClientWhileItTalks) {
    StartRelay();
    std::string stream;
    for (int i = 0; i < 150; ++i) stream += "reading " + std::to_string(1000 + i) + "\r\n";
    const std::size_t line = stream.size() / 150;
    const auto first = Clock::now();
    std::thread device([&] {
        // A line every 20 ms for 3 s: never a pause long enough to end a block.
        for (std::size_t at = 0; at < stream.size(); at += line) {
            m_pty.Write(stream.substr(at, line));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string got = m_client.Receive(1, 20000);
    const auto seen = Clock::now() - first;
    while (got.size() < stream.size()) {
        const std::string more = m_client.Receive(stream.size() - got.size(), 20000);
        if (more.empty()) break;
        got += more;
    }
    device.join();
    // Held until the device pauses, the first byte would come after 3 s; the
    // bound leaves room for a busy machine.
    EXPECT_LT(seen, std::chrono::seconds(2));
    EXPECT_EQ(got, stream);
}

TEST_F(GatherTest, ABurstShorterThanASecondIsOneBlock) {
    StartRelay();
    // On a busy machine the writer may sleep past the gather pause between
    // two parts: the burst holds when one of a few tries shows it whole.
    constexpr int kTries = 5;
    std::size_t blocks = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const std::size_t before = Count(m_relay->out(), "->受 C=");
        const std::string tag = "try" + std::to_string(attempt) + ":";
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(m_pty.Write(tag + "part" + std::to_string(i) + ";"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(m_relay->WaitForOutput(tag + "part9;", 10000)) << m_relay->out();
        blocks = Count(m_relay->out(), "->受 C=") - before;
        if (blocks == 1) break;
    }
    EXPECT_EQ(blocks, 1u) << m_relay->out();
}

TEST_F(GatherTest, GatherSetsThePauseThatEndsABlock) {
    const struct {
        const char* line;   // the COM line, or none
        std::size_t blocks;  // blocks for two writes 20 ms apart
        bool reported;      // the start says the value is not taken
    } rows[] = {
        {"", 1, false},              // 50 ms: one block
        {"GATHER=0\r\n", 2, false},  // each read is a block
        {"GATHER=5\r\n", 2, false},
        {"GATHER=fast\r\n", 1, true},  // not taken: the default
        {"GATHER=-1\r\n", 1, true},
        {"GATHER=51\r\n", 1, true},
    };
    // On a busy machine a write may come late or the reader wake late, which
    // can merge or split the two: a row holds when one of a few tries shows it.
    constexpr int kTries = 5;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        StartRelay(row.line);
        std::size_t blocks = 0;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            const std::size_t before = Count(m_relay->out(), "->受 C=");
            const std::string ask = "ask" + std::to_string(attempt), more = "more" + std::to_string(attempt);
            ASSERT_TRUE(m_pty.Write(ask));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(m_pty.Write(more));
            EXPECT_EQ(m_client.Receive(ask.size() + more.size(), 10000), ask + more);
            ASSERT_TRUE(m_relay->WaitForOutput(more + "\n", 10000)) << m_relay->out();
            blocks = Count(m_relay->out(), "->受 C=") - before;
            if (blocks == row.blocks) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(blocks, row.blocks) << m_relay->out();
        EXPECT_EQ(m_relay->err().find("GATHER=") != std::string::npos, row.reported) << m_relay->err();
        TearDown();
        m_relay.reset();
        m_client.Close();
    }
}

}  // namespace
