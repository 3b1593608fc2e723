/*
 * Loads the settings, connects the relay and keeps it up through a supervisor that works by hooks:
 * it asks whether the relay is up or connecting, calls for a connect, and sets or cancels one
 * retry timer. State changes and the timer's end drive it until the stop, which saves first and
 * disconnects last.
 */
#include "relay/RelayRun.h"

#include "settings/SaveLine.h"

#include <cerrno>

RelayRun::RelayRun(asio::io_context& io, RelayRunStart start, RelayObserver* observer)
    : m_start(std::move(start)),
      m_loaded([this] {
          // Reads m_start, which is declared before m_loaded and so is already filled.
          RelaySettings loaded = LoadRelaySettings(m_start.iniPath);
          if (m_start.overrides) m_start.overrides(loaded);
          // The values a window would have made of the file: both save the same.
          return AsShownInWindow(loaded);
      }()),
      m_relay(io, RelayPlaces{m_start.logDir, m_start.copyLogToStdout, m_start.connectTimeout}, observer),
      m_retry(io),
      m_supervisor(RelaySupervisor::Hooks{
          // A connect under way is no reason for another try.
          [this] { return m_relay.Up() || m_relay.Connecting(); },
          [this] { m_relay.Connect(); },
          [this](std::chrono::milliseconds pause) {
              m_retry.expires_after(pause);
              m_retry.async_wait([this](const std::error_code& ec) {
                  // A cancelled or re-armed timer ends its old wait with an error, which must not
                  // count as a pause over.
                  if (ec) return;
                  m_supervisor.OnPauseOver();
                  if (m_onRetry) m_onRetry();
              });
          },
          [this] { m_retry.cancel(); },
      }) {}

void RelayRun::Start(bool connectNow) {
    m_relay.Apply(m_loaded);
    if (!m_start.keepUp) m_supervisor.Stop();
    if (m_start.keepUp || connectNow) m_relay.Connect();
    if (m_start.keepUp) m_supervisor.OnRelayStateChanged();
}

void RelayRun::OnStateChanged() {
    if (!m_stopped) m_supervisor.OnRelayStateChanged();
}

RelayStopOutcome RelayRun::Stop(const RelaySettings& settings) {
    // Set before Disconnect, so that a state change it causes cannot wake the supervisor again.
    m_stopped = true;
    m_supervisor.Stop();
    m_retry.cancel();
    if (m_start.beforeSave) m_start.beforeSave();
    RelayStopOutcome outcome;
    const SaveOutcome saved = SaveRelaySettings(m_start.iniPath, settings);
    // Taken at once, before another call can overwrite errno.
    const int err = errno;
    if (saved != SaveOutcome::Saved) outcome.saveLine = SettingsSaveLine(m_start.iniPath, saved, err);
    // Other unsaved outcomes give a line but leave the exit code 0.
    if (saved == SaveOutcome::Failed) {
        outcome.exitCode = 1;
        outcome.saveError = err;
    }
    m_relay.Disconnect();
    return outcome;
}
