#pragma once
// Tells the service manager (systemd, through the datagram socket named by
// NOTIFY_SOCKET) how the program is doing, without ever waiting on it: every
// notification is sent without blocking, and one that finds the manager's
// socket full is dropped (a later one carries the state). Without
// NOTIFY_SOCKET, as on a desktop or in a terminal, nothing is sent.
#include <chrono>
#include <optional>
#include <string>

// Decides when a status line goes out: at most one every `gap`, the latest
// text winning; a text that comes sooner waits until the gap has passed and
// is replaced by any newer one meanwhile. A text the manager already shows
// is not sent again. Its owner drives it with its own timer: Update for each
// new text, TakeDue when the time Update or Due gave has come.
class StatusCoalescer {
public:
    using Clock = std::chrono::steady_clock;

    // Shortest time between two status lines: a few a second at most.
    static constexpr std::chrono::milliseconds kDefaultGap{250};

    // What to do after an Update.
    struct Step {
        bool sendNow = false;                  // send the text just given, now
        std::optional<Clock::time_point> due;  // a text waits: call TakeDue at this time
    };

    explicit StatusCoalescer(std::chrono::milliseconds gap = kDefaultGap) : m_gap(gap) {}

    // A new status `text` at `now`. sendNow: the gap since the last line has
    // passed and the text is new: the caller sends it now (it counts as sent).
    // Otherwise the text waits (due says until when; a text waiting before is
    // dropped) or, when it is what the manager shows, nothing waits any more.
    Step Update(const std::string& text, Clock::time_point now);

    // The waiting text when its time has come at `now` (the caller sends it,
    // and it counts as sent at `now`); nothing when no text waits or it is too early.
    std::optional<std::string> TakeDue(Clock::time_point now);

    // When the waiting text is due; nothing when no text waits.
    std::optional<Clock::time_point> Due() const;

    // `text` went out at `now` by another way (with READY=1): the gap counts
    // from it, and a text waiting before it is dropped.
    void Sent(const std::string& text, Clock::time_point now);

    // The last text handed out at `now` could not be sent (the manager's
    // socket was full): it waits for the next turn, unless a newer one does.
    void SendFailed(Clock::time_point now);

private:
    std::chrono::milliseconds m_gap;
    std::optional<std::string> m_shown;      // what the manager shows, when known
    std::optional<std::string> m_waiting;    // the text that waits for its turn
    std::string m_handedOut;                 // the text sent last, for SendFailed
    std::optional<Clock::time_point> m_lastAt;  // when the last text was sent or tried
};

// The program's line to the service manager: READY=1, STATUS=... and
// STOPPING=1 in datagrams sent by a non-blocking socket of its own, the status
// lines coalesced by a StatusCoalescer. The owner calls Flush at the time that
// Status (or Ready, or Flush itself) gave, with its own timer.
class ServiceNotifier {
public:
    using Clock = StatusCoalescer::Clock;

    // Notifies the manager that NOTIFY_SOCKET names at this moment: a path,
    // or '@' and a name in the abstract namespace. Unset, empty or of another
    // form (such as vsock:): every call does nothing.
    ServiceNotifier();
    // Notifies the manager at `address`, given as NOTIFY_SOCKET gives it, with
    // at most one status line every `gap`.
    explicit ServiceNotifier(const std::string& address,
                             std::chrono::milliseconds gap = StatusCoalescer::kDefaultGap);
    // Closes its socket.
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // True when there is a manager to notify and the socket could be made.
    bool Active() const { return m_fd >= 0; }

    // READY=1 with the first status line, at once. When the manager's socket is
    // full, READY=1 goes with the next status line sent: the result is then
    // when to call Flush (nothing: it went out).
    std::optional<Clock::time_point> Ready(const std::string& status, Clock::time_point now);

    // A new status line at `now`: sent at once when its turn has come, else it
    // waits. Gives when to call Flush; nothing when no line waits.
    std::optional<Clock::time_point> Status(const std::string& status, Clock::time_point now);

    // Sends the waiting line when its turn has come at `now` (a line that
    // found the socket full is tried again on the next turn). Gives when to
    // call again; nothing when no line waits.
    std::optional<Clock::time_point> Flush(Clock::time_point now);

    // STOPPING=1, at once (a line still waiting goes out if Flush is called after).
    void Stopping();

private:
    // How one datagram went.
    enum class SendResult { Sent, Full, Failed };

    // Sends `message` as one datagram without waiting.
    SendResult Send(const std::string& message);
    // Sends the status line `text`, with READY=1 when that is still owed, and
    // tells the coalescer when the socket was full.
    void SendStatus(const std::string& text, Clock::time_point now);

    int m_fd = -1;
    std::string m_address;  // the socket address's bytes: sun_path as the manager's socket has it
    bool m_readyOwed = false;
    StatusCoalescer m_status;
};

// The notifications without coalescing, each sent at once and without
// blocking to the manager that NOTIFY_SOCKET names at the call; a line that
// found the socket full goes with the next one. For one thread. For a status
// line that may change often, use a ServiceNotifier and its timer instead.

// The program has started; `status` is its first status line.
void NotifyServiceReady(const std::string& status);

// The program's status line changed (shown by systemctl status).
void NotifyServiceStatus(const std::string& status);

// The program is ending.
void NotifyServiceStopping();
