#pragma once
// How the window's thread waits for work that another thread carries out (a
// client connect) without freezing the window: it runs the event loop, so the
// window draws itself and timers fire, while
//   - every private message posted to the window is held back and posted
//     again, in its order and ahead of later ones, once the wait has ended,
//     so that no relay handler runs in between;
//   - the person's clicks, key presses and close requests on the window are
//     dropped, so that nothing is acted on during the wait or replayed after it.
// Socket notifications go on: they only post private messages, which are held.
#include "platform/CompletionWait.h"

#include <QObject>
#include <atomic>
#include <memory>
#include <vector>

class QEvent;
class QEventLoop;
class QWidget;

class WindowWait : public QObject, public CompletionWait {
public:
    // A wait for `window`, whose private messages (events of the user types,
    // which must copy themselves through QEvent::clone) are held back.
    explicit WindowWait(QWidget* window);
    ~WindowWait() override;
    WindowWait(const WindowWait&) = delete;
    WindowWait& operator=(const WindowWait&) = delete;

    // Window thread: runs the window's events until Wake or `deadline`; true when woken.
    bool Wait(Clock::time_point deadline) override;
    // Ends the wait; safe from any thread, also before Wait.
    void Wake() override;

    // The wait under way on the window's thread, or null: lets a test act
    // while a wait runs (click, draw, then Wake or let the deadline pass).
    static WindowWait* Current();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether `object` is the window or lies inside it (its popups included).
    bool InWindow(const QObject* object) const;
    // Posts the held messages again, ahead of every message posted later.
    void PostHeld();

    QWidget* m_window;
    std::atomic<bool> m_woken{false};
    QEventLoop* m_loop = nullptr;  // the loop of the wait under way
    std::vector<std::unique_ptr<QEvent>> m_held;
};
