#include "ui/RelayBridge.h"

#include "log/LogHistory.h"
#include "relay/RelayHost.h"

#include <QMetaObject>
#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace {

// Most lines the window keeps (its list and its history): older lines of one
// hand-over would be pushed out before anyone saw them.
constexpr int kShownLines = LogHistory::kMaxEntries;
// Lines the queue may hold before the hidden ones are dropped from it.
constexpr int kQueuedLinesBound = 2 * kShownLines;
// Reports the queue may hold before what can be merged is merged.
constexpr std::size_t kQueuedReportsBound = 4 * kShownLines;

}  // namespace

RelayBridge::RelayBridge(RelayHost& host, QObject* parent)
    : QObject(parent), m_host(host), m_compactAt(kQueuedReportsBound) {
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
        if (m_queued.empty() || !MergeInto(m_queued.back(), report)) {
            if (std::holds_alternative<LogLine>(report)) ++m_queuedLines;
            m_queued.push_back(std::move(report));
        }
        if (m_queuedLines > kQueuedLinesBound || m_queued.size() > m_compactAt) {
            DropHidden(m_queued, m_queuedLines);
            // Reports that cannot be merged away are let grow twofold before the next try.
            m_compactAt = std::max(kQueuedReportsBound, 2 * m_queued.size());
        }
    }
    if (post) QMetaObject::invokeMethod(this, &RelayBridge::Deliver, Qt::QueuedConnection);
}

bool RelayBridge::MergeInto(Report& last, Report& report) {
    if (last.index() != report.index()) return false;
    if (auto* blink = std::get_if<Activity>(&report)) {
        std::get<Activity>(last).blocks += blink->blocks;
        return true;
    }
    // Only the newest state and input lines are shown.
    if (std::holds_alternative<StateChange>(report) || std::holds_alternative<ModemLines>(report)) {
        last = std::move(report);
        return true;
    }
    return false;
}

void RelayBridge::DropHidden(std::vector<Report>& reports, int& lines) {
    // Before the first line that stays, the order of the steps and state
    // changes is kept; the traffic counts as one and the input lines as
    // their newest, after them.
    int hidden = std::max(lines - kShownLines, 0);
    std::vector<Report> kept;
    kept.reserve(reports.size());
    Activity traffic;
    std::optional<ModemLines> inputs;
    auto report = reports.begin();
    for (; report != reports.end(); ++report) {
        if (std::holds_alternative<LogLine>(*report)) {
            if (hidden-- == 0) break;
            continue;
        }
        if (auto* blink = std::get_if<Activity>(&*report)) traffic.blocks += blink->blocks;
        else if (auto* bits = std::get_if<ModemLines>(&*report)) inputs = *bits;
        else if (std::holds_alternative<Step>(*report) || kept.empty() || !MergeInto(kept.back(), *report))
            kept.push_back(std::move(*report));
    }
    if (traffic.blocks > 0) kept.push_back(traffic);
    if (inputs) kept.push_back(*inputs);
    std::move(report, reports.end(), std::back_inserter(kept));
    reports = std::move(kept);
    lines = std::min(lines, kShownLines);
}

void RelayBridge::Deliver() {
    std::vector<Report> queued;
    int lines = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queued.swap(m_queued);
        std::swap(lines, m_queuedLines);
        m_compactAt = kQueuedReportsBound;
    }
    if (lines > kShownLines) DropHidden(queued, lines);
    m_takenLines += lines;
    for (Report& report : queued) m_taken.push_back(std::move(report));
    // A receiver may run the event loop (a box): the hand-over that runs
    // inside goes on with this queue, so that the order holds.
    while (!m_taken.empty()) {
        const Report report = std::move(m_taken.front());
        m_taken.pop_front();
        // Lines of an earlier hand-over that newer ones push out before they were shown.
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
