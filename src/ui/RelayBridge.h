#pragma once
// Where the relay's thread meets the window's. The relay tells what happened
// on its own thread (RelayObserver); the bridge queues it and hands it to the
// window's thread, in its order, as Qt signals. The relay never waits for the
// window: it only appends to a queue (a lock held for a push or a swap) and,
// when the queue was empty, posts one event that hands the whole queue over.
//
// A window that cannot keep up (a list filling at full speed, a box open, a
// window being dragged) costs the relay nothing, and what waits for it stays
// bounded: lines that the window's list and history would push out before
// showing them are dropped on the way, and of what stood between them the
// steps of the life cycle keep their order, the state and the input lines
// their newest, and the traffic the tray icon blinks with its count.
#include "log/LogLine.h"
#include "relay/Relay.h"

#include <QObject>
#include <cstdint>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

class RelayHost;

// The relay's state as the window shows it, taken on the relay's thread
// together with the report it came with.
struct RelayView {
    bool up = false;          // the serial side and the network side are up
    bool serialOpen = false;  // the serial side is open (or being reopened)
    bool networkUp = false;   // the server listens, or the client is connected
    bool connecting = false;  // a client connect is under way
    int links = 0;            // connections now
    std::uint32_t modemLines = 0;  // the input lines as last read (kModem* bits)
};

class RelayBridge : public QObject, public RelayObserver {
    Q_OBJECT
public:
    // Listens to the relay of `host` from now on (the window's thread).
    explicit RelayBridge(RelayHost& host, QObject* parent = nullptr);
    // Stops listening; once it returns the relay tells it nothing more.
    ~RelayBridge() override;
    RelayBridge(const RelayBridge&) = delete;
    RelayBridge& operator=(const RelayBridge&) = delete;

    // The relay's state when the bridge began to listen.
    const RelayView& StartState() const { return m_startState; }
    // Hands what the relay has told so far to the window now, as signals
    // (the window's thread); the queued hand-over does the same later.
    void Deliver();

    // ---- the relay's thread ----
    void OnLine(const LogLine& line) override;
    void OnStep(RelayStep step) override;
    void OnStateChanged() override;
    void OnActivity() override;
    void OnModemLines(std::uint32_t bits) override;

signals:
    // A line was logged.
    void lineLogged(const LogLine& line);
    // A step of the connect life cycle, with the state right after it.
    void stepped(RelayStep step, const RelayView& state);
    // The state changed.
    void stateChanged(const RelayView& state);
    // `blocks` blocks or reads were handled since the last time.
    void activity(int blocks);
    // The input lines changed (kModem* bits).
    void modemLines(std::uint32_t bits);

private:
    struct Activity {
        int blocks = 0;
    };
    struct ModemLines {
        std::uint32_t bits = 0;
    };
    struct StateChange {
        RelayView state;
    };
    struct Step {
        RelayStep step;
        RelayView state;
    };
    using Report = std::variant<LogLine, Step, StateChange, Activity, ModemLines>;

    // The relay's state now (the relay's thread).
    RelayView StateNow() const;
    // Queues `report` for the window, merging it into the last one where
    // that loses nothing, and posts the hand-over when the queue was empty.
    void Queue(Report report);
    // Merges `report` into `last` when they are of a kind where only the
    // newest counts (the state, the input lines) or where they add up (the
    // traffic); false when both must stay.
    static bool MergeInto(Report& last, Report& report);
    // Drops the lines of `reports` (`lines` of them) that the window would
    // push out unseen, and merges what stood between them.
    static void DropHidden(std::vector<Report>& reports, int& lines);
    // Signals one report (the window's thread).
    void Hand(const Report& report);

    RelayHost& m_host;
    const Relay* m_relay = nullptr;  // read on the relay's thread only
    RelayView m_startState;

    std::mutex m_mutex;            // guards the two below
    std::vector<Report> m_queued;  // told by the relay, not yet taken by the window
    int m_queuedLines = 0;         // lines in m_queued
    std::size_t m_compactAt;       // m_queued's size at which it is merged next

    // The window's thread: reports taken from the queue and not yet signalled
    // (a box opened by a signal's receiver runs the hand-over again inside).
    std::deque<Report> m_taken;
    int m_takenLines = 0;  // lines in m_taken
};
