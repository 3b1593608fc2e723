#include "ui/AboutDlg.h"

#include "ui/DialogTemplate.h"
#include "ui/Pictures.h"

#include <QLabel>
#include <QPushButton>

namespace {

// Client area of the box, in dialog units.
constexpr QSize kAboutDlu{235, 55};
// Places of its controls, in dialog units.
constexpr QRect kIconDlu{11, 14, 21, 21};
constexpr QRect kVersionDlu{40, 10, 130, 10};
constexpr QRect kDescriptionDlu{40, 25, 130, 10};
constexpr QRect kOkDlu{178, 7, 50, 14};
// Size the icon is shown at, in pixels.
constexpr int kIconPixels = 32;

constexpr char kCaption[] = "Quillonのﾊﾞｰｼﾞｮﾝ情報";
constexpr char kVersionText[] = "Quillon Version " QUILLON_VERSION;
constexpr char kDescription[] = "TCP/IP と RS-232C シリアルポートの中継";

// A plain text line at its place in dialog units.
QLabel* MakeText(QWidget* parent, const char* text, const QRect& dlu, DialogBaseUnits units) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(DluToPixels(dlu, units));
    return label;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    // A fixed frame with a caption and a close box; no sizing, no minimizing.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(kCaption));
    setFont(DialogTemplateFont());
    const DialogBaseUnits units = BaseUnitsOf(font(), this);

    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(kIconPixels, kIconPixels));
    icon->setAlignment(Qt::AlignCenter);
    icon->setGeometry(DluToPixels(kIconDlu, units));
    MakeText(this, kVersionText, kVersionDlu, units);
    MakeText(this, kDescription, kDescriptionDlu, units);

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    m_ok->setGeometry(DluToPixels(kOkDlu, units));
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(DluToPixels(QRect(QPoint(0, 0), kAboutDlu), units).size());
}
