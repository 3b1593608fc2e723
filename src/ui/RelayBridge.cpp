#include "ui/RelayBridge.h"

#include "log/LogHistory.h"
#include "relay/RelayHost.h"

#include <QMetaObject>
#include <type_traits>
#include <utility>

namespace {

// Most lines the window keeps (its list and its history): older lines of one
// hand-over would be pushed out before anyone saw them.
constexpr int kShownLines = LogHistory::kMaxEntries;
// Lines the queue may hold before the hidden ones are dropped from it.
constexpr int kQueuedLinesBound = 2 * kShownLines;

}  // namespace

RelayBridge::RelayBridge(RelayHost& host, QObject* parent) : QObject(parent), m_host(host) {
    m_startState = m_host.Call([this](RelayRun& run) {
        m_relay = &run.Core();
        run.Core().SetObserver(this);
        return StateNow();
    });
}

RelayBridge::~RelayBridge() {
    // Once the relay has let go, nothing of it runs here any more; a
    // hand-over still posted goes with this object.
    m_host.Call([](RelayRun& run) { run.Core().SetObserver(nullptr); });
}

RelayView RelayBridge::StateNow() const {
    const Relay& relay = *m_relay;
    RelayView state;
    state.up = relay.Up();
    state.serialOpen = relay.SerialOpen();
    state.networkUp = relay.NetworkUp();
    state.connecting = relay.Connecting();
    state.links = relay.LinkCount();
    state.modemLines = relay.ModemLines();
    return state;
}

void RelayBridge::OnLine(const LogLine& line) { Queue(line); }

void RelayBridge::OnStep(RelayStep step) { Queue(Step{step, StateNow()}); }

// A window's relay is not kept up (the person presses 接続): no try of the
// relay's life needs to hear of the change.
void RelayBridge::OnStateChanged() { Queue(StateChange{StateNow()}); }

void RelayBridge::OnActivity() { Queue(Activity{1}); }

void RelayBridge::OnModemLines(std::uint32_t bits) { Queue(ModemLines{bits}); }

void RelayBridge::Queue(Report report) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        post = m_queued.empty();
        Report* last = m_queued.empty() ? nullptr : &m_queued.back();
        if (auto* blink = std::get_if<Activity>(&report); blink && last && std::holds_alternative<Activity>(*last)) {
            std::get<Activity>(*last).blocks += blink->blocks;
        } else if (std::holds_alternative<StateChange>(report) && last && std::holds_alternative<StateChange>(*last)) {
            *last = std::move(report);
        } else if (std::holds_alternative<ModemLines>(report) && last && std::holds_alternative<ModemLines>(*last)) {
            *last = std::move(report);
        } else {
            if (std::holds_alternative<LogLine>(report)) ++m_queuedLines;
            m_queued.push_back(std::move(report));
            if (m_queuedLines > kQueuedLinesBound) DropHiddenLines();
        }
    }
    if (post) QMetaObject::invokeMethod(this, &RelayBridge::Deliver, Qt::QueuedConnection);
}

void RelayBridge::DropHiddenLines() {
    // Keeps the newest kShownLines lines and merges what the dropped lines
    // stood between, as Queue would have.
    std::vector<Report> kept;
    kept.reserve(m_queued.size());
    int linesLeft = m_queuedLines;
    for (Report& report : m_queued) {
        if (std::holds_alternative<LogLine>(report) && linesLeft-- > kShownLines) continue;
        Report* last = kept.empty() ? nullptr : &kept.back();
        if (last && last->index() == report.index() && !std::holds_alternative<LogLine>(report) &&
            !std::holds_alternative<Step>(report)) {
            if (auto* blink = std::get_if<Activity>(&report)) std::get<Activity>(*last).blocks += blink->blocks;
            else *last = std::move(report);
            continue;
        }
        kept.push_back(std::move(report));
    }
    m_queued = std::move(kept);
    m_queuedLines = kShownLines;
}

void RelayBridge::Deliver() {
    std::vector<Report> queued;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queued.swap(m_queued);
        m_takenLines += m_queuedLines;
        m_queuedLines = 0;
    }
    for (Report& report : queued) m_taken.push_back(std::move(report));
    // A receiver may run the event loop (a box): the hand-over that runs
    // inside goes on with this queue, so that the order holds.
    while (!m_taken.empty()) {
        const Report report = std::move(m_taken.front());
        m_taken.pop_front();
        if (std::holds_alternative<LogLine>(report) && m_takenLines-- > kShownLines) continue;
        Hand(report);
    }
}

void RelayBridge::Hand(const Report& report) {
    std::visit(
        [this](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, LogLine>) emit lineLogged(r);
            else if constexpr (std::is_same_v<T, Step>) emit stepped(r.step, r.state);
            else if constexpr (std::is_same_v<T, StateChange>) emit stateChanged(r.state);
            else if constexpr (std::is_same_v<T, Activity>) emit activity(r.blocks);
            else emit modemLines(r.bits);
        },
        report);
}
