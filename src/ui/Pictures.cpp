#include "ui/Pictures.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Sizes each picture is drawn at, in pixels.
constexpr int kAppIconSizes[] = {16, 32, 48};
constexpr int kTraySizes[] = {16, 32};
// The grids the pictures are designed on; they are scaled to each size.
constexpr qreal kAppGrid = 48.0;
constexpr qreal kTrayGrid = 32.0;

const QColor kNavy(0x1f, 0x4e, 0x79);
const QColor kPlugGrey(0xe6, 0xe9, 0xee);
const QColor kWaveYellow(0xff, 0xc8, 0x3d);
const QColor kTrayOrange(0xf0, 0x8a, 0x00);
const QColor kTrayOrangeEdge(0xa8, 0x50, 0x00);

// An empty, transparent square picture of `size` pixels.
QPixmap BlankPicture(int size) {
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    return picture;
}

// A mains plug seen from the side, prongs to the left.
void DrawPlug(QPainter& painter) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(kPlugGrey);
    painter.drawRect(QRectF(6, 16, 5, 4));    // upper prong
    painter.drawRect(QRectF(6, 28, 5, 4));    // lower prong
    painter.drawRoundedRect(QRectF(11, 12, 10, 24), 2, 2);
    painter.drawRect(QRectF(21, 22, 4, 4));   // cable
}

// One and a half periods of a wave: the serial line.
void DrawWave(QPainter& painter) {
    QPainterPath wave(QPointF(24, 24));
    wave.cubicTo(27, 12, 31, 12, 34, 24);
    wave.cubicTo(37, 36, 41, 36, 44, 24);
    painter.setPen(QPen(kWaveYellow, 4, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(wave);
}

// The application icon at `size` pixels: plug and wave on a navy tile.
QPixmap DrawAppPicture(int size) {
    QPixmap picture = BlankPicture(size);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / kAppGrid, size / kAppGrid);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kNavy);
    painter.drawRoundedRect(QRectF(1, 1, 46, 46), 8, 8);
    DrawPlug(painter);
    DrawWave(painter);
    return picture;
}

// Two arrows, one each way: traffic in both directions.
void DrawArrows(QPainter& painter, const QColor& colour) {
    painter.setPen(QPen(colour, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(9, 12), QPointF(23, 12));
    painter.drawPolyline(QPolygonF({QPointF(19, 8), QPointF(23, 12), QPointF(19, 16)}));
    painter.drawLine(QPointF(23, 20), QPointF(9, 20));
    painter.drawPolyline(QPolygonF({QPointF(13, 16), QPointF(9, 20), QPointF(13, 24)}));
}

// Picture A is a white ring with navy arrows, picture B an orange disk with
// white arrows.
QPixmap DrawTrayPicture(int size, bool filled) {
    QPixmap picture = BlankPicture(size);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / kTrayGrid, size / kTrayGrid);
    painter.setPen(QPen(filled ? kTrayOrangeEdge : kNavy, 2.5));
    painter.setBrush(filled ? kTrayOrange : QColor(Qt::white));
    painter.drawEllipse(QRectF(2, 2, 28, 28));
    DrawArrows(painter, filled ? QColor(Qt::white) : kNavy);
    return picture;
}

}  // namespace

QIcon AppIcon() {
    QIcon icon;
    for (int size : kAppIconSizes) icon.addPixmap(DrawAppPicture(size));
    return icon;
}

QIcon TrayPicture(int index) {
    if (index != 0 && index != 1) return {};
    QIcon icon;
    for (int size : kTraySizes) icon.addPixmap(DrawTrayPicture(size, index == 1));
    return icon;
}
