#include "ui/WindowWait.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <climits>

namespace {

// The wait under way on the window's thread (only that thread reads or writes it).
WindowWait* s_current = nullptr;

// Events by which a person acts on a window: dropped while a wait runs.
constexpr QEvent::Type kInputEvents[] = {
    QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
    QEvent::KeyPress,         QEvent::KeyRelease,         QEvent::ShortcutOverride,
    QEvent::Shortcut,         QEvent::Wheel,              QEvent::ContextMenu,
    QEvent::TouchBegin,       QEvent::TouchUpdate,        QEvent::TouchEnd,
    QEvent::TabletPress,      QEvent::TabletRelease,      QEvent::Drop,
};

bool IsInput(QEvent::Type type) {
    return std::find(std::begin(kInputEvents), std::end(kInputEvents), type) != std::end(kInputEvents);
}

// The relay's private messages are events of the user types.
bool IsPrivateMessage(QEvent::Type type) { return type >= QEvent::User && type <= QEvent::MaxUser; }

// The key that closes a dialog, as the close box does (Esc).
bool IsCancelKey(QEvent* event) {
    return event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel);
}

}  // namespace

WindowWait::WindowWait(QWidget* window, QObject* messages) : m_window(window), m_messages(messages) {}

WindowWait::~WindowWait() = default;

bool WindowWait::Wait(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (m_woken || m_cancelled || left <= 0) return m_woken;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(static_cast<int>(std::min<long long>(left, INT_MAX)));

    m_loop = &loop;
    WindowWait* outer = s_current;
    s_current = this;
    QCoreApplication::instance()->installEventFilter(this);
    // A Wake from now on reaches the loop through its queued quit.
    if (!m_woken) loop.exec();
    QCoreApplication::instance()->removeEventFilter(this);
    s_current = outer;
    m_loop = nullptr;
    PostHeld();
    if (m_closeRequested && m_onClose) m_onClose();
    return m_woken && !m_cancelled;
}

void WindowWait::Cancel() {
    m_cancelled = true;
    if (m_loop) m_loop->quit();
}

void WindowWait::Wake() {
    m_woken = true;
    QMetaObject::invokeMethod(this, [this] {
        if (m_loop) m_loop->quit();
    }, Qt::QueuedConnection);
}

WindowWait* WindowWait::Current() { return s_current; }

bool WindowWait::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == m_window || (m_messages && watched == m_messages)) && IsPrivateMessage(event->type())) {
        m_held.emplace_back(watched, event->clone());
        return true;
    }
    if (event->type() == QEvent::Close && watched == m_window) {
        // Refused for now: the wait gives up, and the question follows it.
        event->ignore();
        RequestClose();
        return true;
    }
    if (IsCancelKey(event) && InWindow(watched)) {
        RequestClose();
        return true;
    }
    if (IsInput(event->type()) && InWindow(watched)) return true;
    return false;
}

void WindowWait::RequestClose() {
    m_closeRequested = true;
    Cancel();
}

bool WindowWait::InWindow(const QObject* object) const {
    for (; object; object = object->parent())
        if (object == m_window) return true;
    return false;
}

void WindowWait::PostHeld() {
    // High priority puts them ahead of what was posted after them and is still queued.
    for (auto& [receiver, event] : m_held) QCoreApplication::postEvent(receiver, event.release(), Qt::HighEventPriority);
    m_held.clear();
}
