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
    if (!m_state->watching && !Watch(port)) return true;
    auto& held = m_state->held;
    if (std::find(held.begin(), held.end(), id) == held.end()) held.push_back(id);
    return false;
}

bool CommBacklogGate::Watch(CommPort* port) {
    auto state = m_state;
    auto release = [state] { Release(*state); };
    bool hold = false;
    if (CommWatchReopen(port, kInvalidComm, release)) {
        hold = true;  // the port is gone and being reopened
    } else if (port->bOpen.load()) {
        const CommHandle h = port->hComm.load();
        bool above = false;
        if (SerialWatchDrain(h, m_bound, release, &above)) hold = above;
        // The handle failed, and the reader is about to reopen the port (it
        // holds the reads back), or it was replaced just now (it does not).
        else hold = CommWatchReopen(port, h, release);
    }  // else closed: its bytes are dropped, as for any closed port
    m_state->watching = hold;
    return hold;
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
