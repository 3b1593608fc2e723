// Notifications to the service manager, received on a datagram socket of the
// test's that NOTIFY_SOCKET names, as systemd's would.
#include "platform/ServiceNotify.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class ServiceNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = m_dir.file("notify");
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        close(m_fd);
    }
    // The next datagram within `ms`, or "" when none came.
    std::string Receive(int ms = 2000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        char buf[4096];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    TempDir m_dir;
    int m_fd = -1;
};

TEST_F(ServiceNotifyTest, ReadyStatusAndStoppingReachTheManager) {
    NotifyServiceReady("down, 0 connections, next try in 1 s");
    EXPECT_EQ(Receive(), "READY=1\nSTATUS=down, 0 connections, next try in 1 s");
    NotifyServiceStatus("up, 1 connection");
    EXPECT_EQ(Receive(), "STATUS=up, 1 connection");
    // A line break would start a field of its own.
    NotifyServiceStatus("up\nREADY=1");
    EXPECT_EQ(Receive(), "STATUS=up READY=1");
    NotifyServiceStopping();
    EXPECT_EQ(Receive(), "STOPPING=1");
}

TEST_F(ServiceNotifyTest, WithoutNotifySocketNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    NotifyServiceReady("up, 0 connections");
    NotifyServiceStatus("up, 0 connections");
    EXPECT_EQ(Receive(200), "");
}

}  // namespace
