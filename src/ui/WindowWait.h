#pragma once
// How the window's thread waits for work that another thread carries out (a
// client connect) without freezing the window: it runs the event loop, so the
// window draws itself and timers fire, while
//   - every private message posted to the window or to the relay it shows is
//     held back and posted again, in its order and ahead of later ones, once
//     the wait has ended, so that no relay handler runs in between;
//   - the person's clicks and key presses on the window are dropped, so that
//     nothing is acted on during the wait or replayed after it;
//   - a close request (the close box, or Esc, which closes the window as the
//     close box does) gives the wait up at once, and is told once the wait
//     has ended, so that the exit question follows.
// Socket notifications go on: they only post private messages, which are held.
#include "platform/CompletionWait.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QEvent;
class QEventLoop;
class QWidget;

class WindowWait : public QObject, public CompletionWait {
public:
    // A wait for `window`, whose private messages and those of `messages`
    // (events of the user types, which must copy themselves through
    // QEvent::clone) are held back.
    explicit WindowWait(QWidget* window, QObject* messages = nullptr);
    ~WindowWait() override;
    WindowWait(const WindowWait&) = delete;
    WindowWait& operator=(const WindowWait&) = delete;

    // Window thread: runs the window's events until Wake or `deadline`; true when woken.
    bool Wait(Clock::time_point deadline) override;
    // Ends the wait; safe from any thread, also before Wait.
    void Wake() override;
    // Gives the wait up unwoken (the work is cancelled); window thread only.
    void Cancel();
    // Called once the wait has ended when a close request came during it.
    void SetCloseRequested(std::function<void()> onClose) { m_onClose = std::move(onClose); }

    // The wait under way on the window's thread, or null: lets a test act
    // while a wait runs (click, draw, then Wake or let the deadline pass).
    static WindowWait* Current();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether `object` is the window or lies inside it (its popups included).
    bool InWindow(const QObject* object) const;
    // Gives the wait up for a close request, to be told once it has ended.
    void RequestClose();
    // Posts the held messages again, ahead of every message posted later.
    void PostHeld();

    QWidget* m_window;
    QObject* m_messages;
    std::atomic<bool> m_woken{false};
    bool m_cancelled = false;
    bool m_closeRequested = false;
    std::function<void()> m_onClose;
    QEventLoop* m_loop = nullptr;  // the loop of the wait under way
    std::vector<std::pair<QObject*, std::unique_ptr<QEvent>>> m_held;  // receiver and message
};
