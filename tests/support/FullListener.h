#pragma once
// A listener on 127.0.0.1 that never accepts, its backlog filled by other
// connects: the kernel drops the SYNs of a new connect, which then hangs
// until its own bound, as a connect to a server that does not answer.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class FullListener {
public:
    FullListener() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listener, 0) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        for (int i = 0; i < kMostFillers && !m_full; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            m_fillers.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno != EINPROGRESS) continue;
            pollfd p{fd, POLLOUT, 0};
            m_full = poll(&p, 1, kFillerPatienceMs) == 0;  // the connect hangs: the backlog is full
        }
    }
    ~FullListener() {
        for (int fd : m_fillers) close(fd);
        if (m_listener >= 0) close(m_listener);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    // Whether a new connect now hangs.
    bool Full() const { return m_full; }
    int Port() const { return static_cast<int>(m_port); }

private:
    // Most connects made to fill the backlog, and how long each may take.
    static constexpr int kMostFillers = 16;
    static constexpr int kFillerPatienceMs = 300;

    int m_listener = -1;
    std::vector<int> m_fillers;
    unsigned m_port = 0;
    bool m_full = false;
};
