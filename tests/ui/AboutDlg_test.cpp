// The About box: caption, version, size, and the ways it closes.
#include "ui/AboutDlg.h"
#include "ui/DialogTemplate.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Hang guard for waiting on the offscreen window to show.
constexpr int kAboutShowMs = 5000;

TEST(AboutDlg, ShowsCaptionVersionAndTemplateSize) {
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), QString::fromUtf8("Quillonのﾊﾞｰｼﾞｮﾝ情報"));
    QStringList texts;
    for (QLabel* label : about.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Quillon Version " QUILLON_VERSION)));
    const DialogBaseUnits units = BaseUnitsOf(DialogTemplateFont(), &about);
    EXPECT_EQ(about.size(), DluToPixels(QRect(0, 0, 235, 55), units).size());
    EXPECT_TRUE(about.OkButton()->isDefault());
}

TEST(AboutDlg, ClosesAcceptedByOkAndByEnter) {
    const std::vector<std::function<void(CAboutDlg&)>> closers = {
        [](CAboutDlg& about) { QTest::mouseClick(about.OkButton(), Qt::LeftButton); },
        [](CAboutDlg& about) { QTest::keyClick(&about, Qt::Key_Return); },
    };
    for (const auto& close : closers) {
        CAboutDlg about;
        about.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&about, kAboutShowMs));
        close(about);
        EXPECT_FALSE(about.isVisible());
        EXPECT_EQ(about.result(), QDialog::Accepted);
    }
}

}  // namespace
