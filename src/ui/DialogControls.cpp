#include "ui/DialogControls.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <algorithm>

namespace {

// Size of a check box's box and the gap to its text, in pixels at 96 dpi.
constexpr int kBoxPixels = 13;
constexpr int kTextGapPixels = 3;
// Where a group box's title starts, and the room either side of it, in pixels.
constexpr int kTitleIndentPixels = 6;
constexpr int kTitlePaddingPixels = 2;
// The dots per inch the pixel sizes above are given for.
constexpr double kDesignDpi = 96.0;

// A size given in pixels at 96 dpi, for the dpi the widget is shown at.
int Scaled(const QWidget* widget, int pixelsAt96Dpi) {
    return qRound(pixelsAt96Dpi * widget->logicalDpiY() / kDesignDpi);
}

}  // namespace

CDialogCheckBox::CDialogCheckBox(const QString& text, bool textLeft, QWidget* parent)
    : QCheckBox(text, parent), m_textLeft(textLeft) {}

QRect CDialogCheckBox::BoxRect() const {
    const int side = std::min(Scaled(this, kBoxPixels), height());
    const int x = m_textLeft ? width() - side : 0;
    return QRect(x, (height() - side) / 2, side, side);
}

QRect CDialogCheckBox::TextRect(const QRect& box) const {
    const int gap = Scaled(this, kTextGapPixels);
    if (m_textLeft) return QRect(0, 0, std::max(0, box.left() - gap), height());
    const int left = box.right() + 1 + gap;
    return QRect(left, 0, std::max(0, width() - left), height());
}

void CDialogCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect box = BoxRect();
    QStyleOptionButton boxOption = option;
    boxOption.rect = box;
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, boxOption);

    const QRect textArea = TextRect(box);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic;
    painter.drawItemText(textArea, flags, palette(), isEnabled(), text(), QPalette::WindowText);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = fontMetrics().boundingRect(textArea, flags, text()).intersected(rect());
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

bool CDialogCheckBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

CDialogGroupBox::CDialogGroupBox(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

void CDialogGroupBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    // An etched frame whose top line runs through the middle of the title.
    const QRect frame = rect().adjusted(0, metrics.height() / 2, -1, -1);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(frame.adjusted(1, 1, 0, 0));

    const int padding = Scaled(this, kTitlePaddingPixels);
    const QRect titleArea(Scaled(this, kTitleIndentPixels), 0,
                          metrics.horizontalAdvance(title()) + 2 * padding, metrics.height());
    painter.fillRect(titleArea, palette().color(QPalette::Window));
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                   QPalette::WindowText));
    painter.drawText(titleArea, Qt::AlignCenter | Qt::TextShowMnemonic, title());
}
