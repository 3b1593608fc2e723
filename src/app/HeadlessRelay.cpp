#include "app/HeadlessRelay.h"

#include "app/RelaySupervisor.h"
#include "app/StatusText.h"
#include "platform/ServiceNotify.h"
#include "platform/StandardError.h"
#include "platform/StopAwareWait.h"
#include "platform/SystemError.h"
#include "platform/Codepage.h"
#include "relay/Relay.h"
#include "settings/SaveLine.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::chrono::milliseconds kExitPause{500};

// Whether sockets can be made at all; says why on standard error when not.
void CheckSockets() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        close(fd);
        return;
    }
    SayOnStandardError(std::string("ソケット初期化エラー: ") + Cp932ToUtf8(SystemErrorText(errno)));
}

// The service manager's status line as things stand.
std::string StatusNow(const Relay& relay, const RelaySupervisor& supervisor) {
    return ServiceStatusText(relay.Status(), relay.Settings(), supervisor.Pause());
}

// Keeps the service manager's status line current without ever waiting for
// it: lines are sent a few a second at most, the latest state winning.
class StatusLine {
public:
    explicit StatusLine(std::function<std::string()> now) : m_now(std::move(now)) {
        m_flush.setSingleShot(true);
        QObject::connect(&m_flush, &QTimer::timeout, [this] { Schedule(m_notifier.Flush(Clock::now())); });
    }
    void Ready() { Schedule(m_notifier.Ready(m_now(), Clock::now())); }
    void Changed() {
        if (m_notifier.Active()) Schedule(m_notifier.Status(m_now(), Clock::now()));
    }
    void Stopping() { m_notifier.Stopping(); }

private:
    using Clock = ServiceNotifier::Clock;
    void Schedule(std::optional<Clock::time_point> at) {
        if (!at) return m_flush.stop();
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
        m_flush.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
    }

    std::function<std::string()> m_now;
    ServiceNotifier m_notifier;
    QTimer m_flush;
};

}  // namespace

int RunHeadless(int argc, char** argv, const HeadlessStart& start) {
    QCoreApplication app(argc, argv);
    RelaySettings loaded = LoadRelaySettings(start.iniPath);
    if (start.overrides) start.overrides(loaded);
    // The values a window would have made of the file: both save the same.
    const RelaySettings settings = AsShownInWindow(loaded);

    RelayPlaces places;
    places.logDir = start.logDir;
    places.copyLogToStdout = true;
    // A client connect gives up at once when a stop comes.
    const int stopFd = start.stopFd;
    if (stopFd >= 0) places.connectWait = [stopFd] { return std::make_unique<StopAwareWait>(stopFd); };
    Relay relay(std::move(places));
    relay.Apply(settings);
    CheckSockets();
    relay.Connect();

    QTimer retryTimer;
    retryTimer.setSingleShot(true);
    RelaySupervisor supervisor(RelaySupervisor::Hooks{
        [&relay] { return relay.Up(); },
        [&relay] { relay.Connect(); },
        [&retryTimer](std::chrono::milliseconds pause) { retryTimer.start(pause); },
        [&retryTimer] { retryTimer.stop(); },
    });
    StatusLine status([&] { return StatusNow(relay, supervisor); });
    // The supervisor decides on its next pause first; the status line then
    // tells it. A try's own state changes wait for its outcome and pause.
    QObject::connect(&retryTimer, &QTimer::timeout, &relay, [&] {
        supervisor.OnPauseOver();
        status.Changed();
    });
    QObject::connect(&relay, &Relay::stateChanged, &relay, [&] {
        supervisor.OnRelayStateChanged();
        if (!supervisor.Trying()) status.Changed();
    });
    supervisor.OnRelayStateChanged();
    status.Ready();

    bool stopping = false;
    const auto stop = [&] {
        if (stopping) return;
        stopping = true;
        supervisor.Stop();
        status.Stopping();
        if (start.beforeSave) start.beforeSave();
        const SaveOutcome outcome = SaveRelaySettings(start.iniPath, settings);
        const int err = errno;
        if (outcome != SaveOutcome::Saved) {
            SayOnStandardError(SettingsSaveLine(start.iniPath, outcome, err));
        }
        relay.Disconnect();
        std::this_thread::sleep_for(kExitPause);
        QCoreApplication::exit(outcome == SaveOutcome::Failed ? 1 : 0);
    };
    if (stopFd >= 0) {
        auto* notifier = new QSocketNotifier(stopFd, QSocketNotifier::Read, &relay);
        QObject::connect(notifier, &QSocketNotifier::activated, &relay, [stopFd, notifier, stop] {
            char buf[16];
            while (read(stopFd, buf, sizeof buf) > 0) {
            }
            notifier->setEnabled(false);
            stop();
        });
    }
    return QCoreApplication::exec();
}
