#pragma once
// A listener on 127.0.0.1 that never accepts, its backlog filled by other
// connects: the kernel drops the SYNs of a new connect, which then hangs
// until its own bound, as a connect to a server that does not answer.
#include "platform/Socket.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

class FullListener {
public:
    FullListener() {
        m_listener.Create(0, true);
        m_listener.Listen(0);
        m_listener.GetSockName(nullptr, &m_port);
        for (int i = 0; i < kMostFillers && !m_full; ++i) {
            m_fillers.push_back(std::make_unique<TcpSocket>());
            TcpSocket& filler = *m_fillers.back();
            if (!filler.Create(0, false)) break;
            m_full = !filler.Connect("127.0.0.1", m_port, kFillerPatience) && errno == ETIMEDOUT;
        }
    }
    // Whether a new connect now hangs.
    bool Full() const { return m_full; }
    int Port() const { return static_cast<int>(m_port); }

private:
    // Most connects made to fill the backlog, and how long each may take.
    static constexpr int kMostFillers = 16;
    static constexpr std::chrono::milliseconds kFillerPatience{300};

    TcpSocket m_listener;
    std::vector<std::unique_ptr<TcpSocket>> m_fillers;
    unsigned m_port = 0;
    bool m_full = false;
};
