#include "serial/CommBacklogGate.h"

#include "platform/Messages.h"
#include "platform/SerialPort.h"

#include <algorithm>

CommBacklogGate::CommBacklogGate(MessageWindow* wnd, std::size_t bound)
    : m_bound(bound), m_state(std::make_shared<State>()) {
    m_state->wnd = wnd;
}

bool CommBacklogGate::MayRead(CommPort* port, std::uintptr_t id) {
    std::lock_guard lock(m_state->mutex);
    if (!port->bOpen.load()) return true;  // its bytes are dropped, as for any closed port
    if (!m_state->watching) {
        bool above = false;
        auto state = m_state;
        // A port that cannot be asked (closed meanwhile, failed) holds nothing back.
        if (!SerialWatchDrain(port->hComm.load(), m_bound, [state] { Release(*state); }, &above) || !above)
            return true;
        m_state->watching = true;
    }
    auto& held = m_state->held;
    if (std::find(held.begin(), held.end(), id) == held.end()) held.push_back(id);
    return false;
}

std::deque<std::uintptr_t> CommBacklogGate::Held() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->held;
}

void CommBacklogGate::Release(State& state) {
    std::lock_guard lock(state.mutex);
    state.watching = false;
    // Posted under the lock, so that the messages of two releases never interleave.
    for (std::uintptr_t id : state.held) state.wnd->PostMessage(WM_SOCK_RECEIVE, id, 0);
    state.held.clear();
}
