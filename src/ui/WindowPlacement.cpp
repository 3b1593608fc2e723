#include "ui/WindowPlacement.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace {

// The client size that gives `outer` with `frame` around it.
QSize InnerSize(QSize outer, QMargins frame) {
    return QSize(std::max(outer.width() - frame.left() - frame.right(), 0),
                 std::max(outer.height() - frame.top() - frame.bottom(), 0));
}

}  // namespace

WindowPlacement::WindowPlacement(QWidget* window) : QObject(window), m_window(window) {
    m_window->installEventFilter(this);
    m_lastOuter = m_window->frameGeometry();
}

void WindowPlacement::Place(QPoint topLeft, std::optional<QSize> outerSize) {
    m_topLeft = topLeft;
    m_outerSize = outerSize;
    m_correctionDue = true;
    if (OnScreen()) {
        Correct();
        return;
    }
    // Before its first show the window has no frame yet, and its position is
    // taken as the frame's.
    m_window->move(topLeft);
    if (outerSize) m_window->resize(*outerSize);
    m_lastOuter = QRect(topLeft, outerSize.value_or(m_window->size()));
}

QRect WindowPlacement::OuterRect() const {
    if (OnScreen() && !m_correctionDue) return ScreenOuter();
    return m_lastOuter;
}

QRect WindowPlacement::ScreenOuter() const {
    return m_correctionPending ? m_corrected : m_window->windowHandle()->frameGeometry();
}

bool WindowPlacement::OnScreen() const {
    const QWindow* handle = m_window->windowHandle();
    return handle && handle->isExposed() && m_window->isVisible() && !m_window->isMinimized();
}

void WindowPlacement::Correct() {
    m_correctionDue = false;
    // The native window's own idea of the frame: the widget's copy of it is
    // brought up to date only by the next move or resize.
    const QMargins frame = m_window->windowHandle()->frameMargins();
    const QSize inner = m_outerSize ? InnerSize(*m_outerSize, frame) : m_window->size();
    const QRect client(m_topLeft + QPoint(frame.left(), frame.top()), inner);
    if (client == m_window->geometry()) return;
    m_beforeCorrection = m_window->windowHandle()->geometry();
    m_corrected = client.marginsAdded(frame);
    m_correctionPending = true;
    m_lastOuter = m_corrected;
    m_window->setGeometry(client);
}

void WindowPlacement::Remember() {
    if (OnScreen() && !m_correctionDue) m_lastOuter = ScreenOuter();
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window) {
        // The native window exists from the first show on: its exposure tells
        // when the window is on the screen, its moves where.
        QWindow* handle = m_window->windowHandle();
        if (event->type() == QEvent::Show && handle && handle != m_handle) {
            handle->installEventFilter(this);
            m_handle = handle;
        }
        return false;
    }
    switch (event->type()) {
    case QEvent::Expose:
        if (m_correctionDue && OnScreen()) Correct();
        Remember();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        // The window manager has carried the correction out (or decided
        // otherwise) once it reports a rectangle other than the old one.
        if (m_correctionPending && m_handle && m_handle->geometry() != m_beforeCorrection) m_correctionPending = false;
        Remember();
        break;
    default:
        break;
    }
    return false;
}
