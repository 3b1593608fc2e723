#include "ui/BoxCaption.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <algorithm>

namespace {

// Room a title bar takes beside its text: the window icon and the minimize,
// maximize and close buttons with their margins, as common themes draw them.
constexpr int kTitleBarExtra = 128;

}  // namespace

int CaptionWidth(const QString& caption) {
    const QFontMetrics metrics(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    return metrics.horizontalAdvance(caption) + kTitleBarExtra;
}

void FitCaption(QMessageBox& box) {
    // QMessageBox sets its own size from its text when shown and ignores a
    // minimum width; a spacer across its layout is what it cannot shrink.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    const int frame = box.contentsMargins().left() + box.contentsMargins().right() + grid->contentsMargins().left() +
                      grid->contentsMargins().right();
    const int width = std::max(CaptionWidth(box.windowTitle()) - frame, 0);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}
