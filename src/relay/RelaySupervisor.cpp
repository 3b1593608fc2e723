#include "relay/RelaySupervisor.h"

#include <algorithm>
#include <utility>

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
    : m_first(first), m_cap(std::max(cap, first)), m_next(first) {}

std::chrono::milliseconds Backoff::Next() {
    const std::chrono::milliseconds pause = m_next;
    m_next = std::min(m_next * 2, m_cap);
    return pause;
}

void Backoff::Reset() { m_next = m_first; }

RelaySupervisor::RelaySupervisor(Hooks hooks, Backoff backoff)
    : m_hooks(std::move(hooks)), m_backoff(backoff) {}

void RelaySupervisor::OnRelayStateChanged() {
    // A try reports its own outcome; it is judged once the try has returned.
    if (m_trying) return;
    Decide();
}

void RelaySupervisor::OnPauseOver() {
    m_pause.reset();
    if (m_stopped) return;
    if (!m_hooks.relayUp()) {
        m_trying = true;
        m_hooks.connect();
        m_trying = false;
    }
    Decide();
}

void RelaySupervisor::Stop() {
    m_stopped = true;
    if (m_pause) m_hooks.stopTimer();
    m_pause.reset();
}

void RelaySupervisor::Decide() {
    if (m_stopped) return;
    if (m_hooks.relayUp()) {
        if (m_pause) m_hooks.stopTimer();
        m_pause.reset();
        m_backoff.Reset();
        return;
    }
    if (m_pause) return;  // already waiting for the next try
    m_pause = m_backoff.Next();
    m_hooks.startTimer(*m_pause);
}
