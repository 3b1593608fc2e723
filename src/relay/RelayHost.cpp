#include "relay/RelayHost.h"

RelayHost::RelayHost(RelayRunStart start, RelayObserver* observer)
    : m_work(asio::make_work_guard(m_io)),
      m_run(std::make_unique<RelayRun>(m_io, std::move(start), observer)),
      m_thread([this] { m_io.run(); }) {}

RelayHost::~RelayHost() {
    // The relay goes on its own thread, then the thread ends.
    asio::post(m_io, [this] {
        m_run.reset();
        m_work.reset();
    });
    m_thread.join();
}

void RelayHost::Post(std::function<void(RelayRun&)> task) {
    asio::post(m_io, [this, task = std::move(task)] {
        if (m_run) task(*m_run);
    });
}
