/*
 * Shows a scrolling list of text lines, painted from kept row images. Calls that add, remove or
 * select lines change the data at once and leave the rest to ScheduleUpdate, whose single-shot
 * timer runs UpdateNow: scroll bar ranges first, then a pending scroll to the selected line, then
 * a repaint. Mouse and selection keys go through SelectByUser, which scrolls and repaints without
 * the timer. The vertical scroll bar counts lines and the horizontal one pixels, so the vertical
 * value is the index of the top line.
 */
#include "ui/MyListBox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QtMath>
#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Blank pixels above and below the text of a row.
constexpr int kRowPadding = 1;

// Shortest time between two updates of the list: about one frame of a 60 Hz
// screen. More often would cost the window's thread time and show nothing more.
constexpr std::chrono::milliseconds kUpdateInterval{16};

}  // namespace

CMyListBox::CMyListBox(QWidget* parent) : QAbstractScrollArea(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_updateTimer.setSingleShot(true);
    connect(&m_updateTimer, &QTimer::timeout, this, [this] { UpdateNow(); });
    UpdateRowMetrics();
}

int CMyListBox::AddString(std::string_view cp932) {
    // The list holds text lines: a line ends at its first NUL byte.
    const int index = m_lines.Add(cp932.substr(0, cp932.find('\0')));
    ScheduleUpdate();
    return index;
}

int CMyListBox::DeleteString(int index) {
    if (!m_lines.Remove(index)) return -1;
    if (m_current == index) m_current = -1;
    else if (m_current > index) --m_current;
    ScheduleUpdate();
    return GetCount();
}

int CMyListBox::GetCount() const { return m_lines.Count(); }

int CMyListBox::SetCurSel(int index) {
    if (index == -1) {
        m_current = -1;
        ScheduleUpdate();
        return -1;
    }
    if (!m_lines.Has(index)) return -1;
    m_current = index;
    // Only noted here: the scroll bar's range may not include a line just added, and a value set
    // now would be clamped short of it. UpdateNow widens the range first.
    m_scrollToCurrent = true;
    ScheduleUpdate();
    return index;
}

int CMyListBox::GetCurSel() const { return m_current; }

int CMyListBox::GetTopIndex() const { return verticalScrollBar()->value(); }

void CMyListBox::ResetContent() {
    // The kept pictures need no clearing: the ids do not start again, so a later line cannot match
    // an old picture, and the next paint drops those left over.
    m_lines.Clear();
    m_current = -1;
    ScheduleUpdate();
}

std::string CMyListBox::GetText(int index) const {
    return m_lines.Has(index) ? m_lines.Bytes(index) : std::string();
}

QString CMyListBox::DisplayText(int index) const {
    return m_lines.Has(index) ? m_lines.Text(index) : QString();
}

void CMyListBox::ScheduleUpdate() {
    // A hidden list does nothing for its lines: it catches up when shown.
    if (m_updateTimer.isActive() || !isVisible()) return;
    // Before the first update the clock is not valid, which counts as a full interval passed. When
    // 5 ms have passed the timer waits the other 11; from 16 ms on it waits 0 and fires from the
    // event loop.
    const auto since = std::chrono::milliseconds(m_sinceUpdate.isValid() ? m_sinceUpdate.elapsed() : kUpdateInterval.count());
    m_updateTimer.start(since < kUpdateInterval ? kUpdateInterval - since : std::chrono::milliseconds(0));
}

void CMyListBox::UpdateNow() {
    m_updateTimer.stop();
    if (!isVisible()) return;
    m_sinceUpdate.start();
    UpdateScrollBars();
    // The scroll area shows or hides a scroll bar whose range changed by a
    // queued call: take it now, so that the window has its final size before
    // the selected line is scrolled into view and this update is painted.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (m_scrollToCurrent) {
        m_scrollToCurrent = false;
        EnsureVisible(m_current);
    }
    viewport()->update();
}

void CMyListBox::UpdateScrollBars() {
    const int rows = WholeRows();
    QScrollBar* vertical = verticalScrollBar();
    vertical->setRange(0, std::max(0, GetCount() - rows));
    vertical->setPageStep(rows);
    vertical->setSingleStep(1);

    const qreal widest = m_lines.Widest([this](const QString& text) { return m_advances.Width(text); });
    // Rounded up, with a margin on both sides: a widest line of 300.2 pixels and a margin of 3
    // need 307, so a window 250 wide scrolls from 0 to 57.
    const int contentWidth = widest > 0 ? qCeil(widest) + 2 * m_textMargin : 0;
    const int windowWidth = viewport()->width();
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, contentWidth - windowWidth));
    horizontal->setPageStep(std::max(1, windowWidth));
    horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
}

void CMyListBox::EnsureVisible(int index) {
    if (!m_lines.Has(index)) return;
    QScrollBar* vertical = verticalScrollBar();
    const int rows = WholeRows();
    if (index < vertical->value()) vertical->setValue(index);
    else if (index >= vertical->value() + rows) vertical->setValue(index - rows + 1);
}

void CMyListBox::UpdateRowMetrics() {
    const QFontMetrics metrics = fontMetrics();
    m_rowHeight = std::max(1, metrics.height() + 2 * kRowPadding);
    m_baseline = kRowPadding + metrics.ascent();
    // Where an item view of the style puts its text.
    m_textMargin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    m_advances.SetFont(font());
    // Widths and pictures made with the old font no longer hold. RowLook does not contain the
    // font, so paintEvent would not notice the change by itself.
    m_lines.ForgetWidths();
    m_rowPictures.clear();
}

int CMyListBox::WholeRows() const { return std::max(1, viewport()->height() / m_rowHeight); }

QRect CMyListBox::RowRect(int index) const {
    return QRect(0, (index - GetTopIndex()) * m_rowHeight, viewport()->width(), m_rowHeight);
}

int CMyListBox::LineAt(int y) const {
    // Division rounds towards zero, so without this test a y just above the window would give the
    // top line.
    if (y < 0) return -1;
    const int index = GetTopIndex() + y / m_rowHeight;
    return m_lines.Has(index) ? index : -1;
}

void CMyListBox::SelectByUser(int index) {
    if (!m_lines.Has(index)) return;
    if (index != m_current) {
        UpdateRow(m_current);
        m_current = index;
    }
    EnsureVisible(index);
    UpdateRow(index);
}

void CMyListBox::UpdateRow(int index) {
    if (m_lines.Has(index)) viewport()->update(RowRect(index));
}

QPalette::ColorGroup CMyListBox::ColorGroup() const {
    if (!isEnabled()) return QPalette::Disabled;
    return isActiveWindow() ? QPalette::Active : QPalette::Inactive;
}

CMyListBox::RowLook CMyListBox::CurrentLook() const {
    return RowLook{horizontalScrollBar()->value(), viewport()->width(), viewport()->devicePixelRatio(),
                   palette().cacheKey(), ColorGroup()};
}

void CMyListBox::paintEvent(QPaintEvent* event) {
    const RowLook look = CurrentLook();
    // These values are drawn into every picture, so a change in one of them drops all pictures.
    // The vertical position is not among them: scrolling up or down reuses the pictures of rows
    // still in view.
    if (!(look == m_picturesLook)) {
        m_rowPictures.clear();
        m_picturesLook = look;
    }
    QPainter painter(viewport());
    const QRect dirty = event->rect();
    const int top = GetTopIndex();
    const int first = top + std::max(0, dirty.top()) / m_rowHeight;
    const int last = std::min(GetCount() - 1, top + std::max(0, dirty.bottom()) / m_rowHeight);
    for (int index = first; index <= last; ++index) {
        const QRect rect = RowRect(index);
        const bool selected = index == m_current;
        painter.drawImage(rect.topLeft(), RowPicture(index, selected));
        // The frame goes onto the window and not into the picture, so a change of focus needs no
        // new picture.
        if (selected && hasFocus()) DrawFocusFrame(painter, rect);
    }
    ForgetHiddenPictures();
}

void CMyListBox::DrawFocusFrame(QPainter& painter, const QRect& rect) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect;
    focus.backgroundColor = palette().color(m_picturesLook.group, QPalette::Highlight);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
}

void CMyListBox::ForgetHiddenPictures() {
    std::vector<std::uint64_t> shown;
    const int top = GetTopIndex();
    for (int index = top; index < std::min(GetCount(), top + viewport()->height() / m_rowHeight + 1); ++index)
        shown.push_back(m_lines.Id(index));
    // The shift takes the selected bit off the key, so both looks of a line in view are kept.
    std::erase_if(m_rowPictures, [&](const auto& entry) {
        return std::find(shown.begin(), shown.end(), entry.first >> 1) == shown.end();
    });
}

const QImage& CMyListBox::RowPicture(int index, bool selected) {
    // Made from the id and not the index, which shifts when an earlier line is removed. Id 5 gives
    // key 10, or 11 when selected.
    const std::uint64_t key = m_lines.Id(index) << 1 | (selected ? 1 : 0);
    // A new key gets a null image, which marks it as not drawn yet. The reference returned holds
    // until the entry is erased, so paintEvent forgets pictures only after its drawing loop.
    QImage& picture = m_rowPictures[key];
    if (picture.isNull()) {
        const qreal ratio = m_picturesLook.pixelRatio;
        const QSize size(viewport()->width(), m_rowHeight);
        picture = QImage(size * ratio, QImage::Format_RGB32);
        picture.setDevicePixelRatio(ratio);
        QPainter painter(&picture);
        painter.setFont(font());
        DrawRow(painter, QRect(QPoint(0, 0), size), index, selected);
    }
    return picture;
}

void CMyListBox::DrawRow(QPainter& painter, const QRect& rect, int index, bool selected) {
    const QPalette::ColorGroup group = m_picturesLook.group;
    painter.fillRect(rect, palette().brush(group, selected ? QPalette::Highlight : QPalette::Base));
    painter.setPen(palette().color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    // Only the characters that reach into the row are drawn.
    const QString& text = m_lines.Text(index);
    // Where the text begins in the row, negative once scrolled past the margin: margin 3 and
    // scroll 50 give -47, so a row 200 wide asks for the text from 47 to 247.
    const qreal start = m_textMargin - m_picturesLook.scrollX;
    const TextAdvances::Span span = m_advances.VisibleSpan(text, -start, rect.width() - start);
    if (span.end <= span.begin) return;
    painter.drawText(QPointF(rect.left() + start + span.x, rect.top() + m_baseline),
                     text.mid(span.begin, span.end - span.begin));
}

void CMyListBox::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (!isVisible()) return;
    // The selected line stays whole in view when it was (a scroll bar that
    // comes or goes resizes the window too).
    const int top = GetTopIndex();
    // The viewport already has its new height here, so the earlier number of rows comes from the
    // event.
    const int rowsBefore = std::max(1, event->oldSize().height() / m_rowHeight);
    const bool currentWasWhole = m_current >= top && m_current < top + rowsBefore;
    UpdateScrollBars();
    if (currentWasWhole) EnsureVisible(m_current);
}

void CMyListBox::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    m_scrollToCurrent = true;
    ScheduleUpdate();
}

void CMyListBox::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
        UpdateRowMetrics();
        ScheduleUpdate();
        break;
    case QEvent::ActivationChange:
        // The selected line's colours follow the window's activation.
        viewport()->update();
        break;
    default:
        break;
    }
}

void CMyListBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    SelectByUser(LineAt(qFloor(event->position().y())));
    event->accept();
}

void CMyListBox::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(event);
    // Dragging selects the line under the mouse, the first or last one when
    // it is above or below the lines.
    const int y = std::clamp(qFloor(event->position().y()), 0, std::max(0, viewport()->height() - 1));
    const int index = LineAt(y);
    // As y is inside the window, -1 means below the last line. In an empty list GetCount() - 1 is
    // -1 too, and SelectByUser ignores it.
    SelectByUser(index >= 0 ? index : GetCount() - 1);
    event->accept();
}

void CMyListBox::keyPressEvent(QKeyEvent* event) {
    const int last = GetCount() - 1;
    // With 10 whole rows a page key moves the selection by 9, from the top row to the bottom one.
    // The std::max below keeps it moving when just one row fits.
    const int page = WholeRows() - 1;
    int target = -1;
    switch (event->key()) {
    case Qt::Key_Up: target = m_current - 1; break;
    case Qt::Key_Down: target = m_current + 1; break;
    case Qt::Key_PageUp: target = m_current - std::max(1, page); break;
    case Qt::Key_PageDown: target = m_current + std::max(1, page); break;
    case Qt::Key_Home: target = 0; break;
    case Qt::Key_End: target = last; break;
    case Qt::Key_Left:
        horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return event->accept();
    case Qt::Key_Right:
        horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return event->accept();
    default:
        return QAbstractScrollArea::keyPressEvent(event);
    }
    // With nothing selected, Up gives -2 and Down gives 0; after the clamp both select the first
    // line.
    if (last >= 0) SelectByUser(std::clamp(target, 0, last));
    event->accept();
}

void CMyListBox::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    UpdateRow(m_current);
}

void CMyListBox::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    UpdateRow(m_current);
}
