// The drawn pictures: every size present, and the two tray pictures unlike.
#include "ui/Pictures.h"

#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The icon drawn at `size` pixels, as plain 32-bit colour.
QImage ImageAt(const QIcon& icon, int size) {
    return icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Number of pixels that differ between two images of the same size.
int DifferentPixels(const QImage& a, const QImage& b) {
    int differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) differing += a.pixel(x, y) != b.pixel(x, y);
    }
    return differing;
}

// True when some pixel of the image is not fully transparent.
bool HasInk(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0) return true;
        }
    }
    return false;
}

TEST(Pictures, EverySizeIsDrawn) {
    struct Case {
        QIcon icon;
        std::vector<int> sizes;
    };
    const std::vector<Case> cases = {
        {AppIcon(), {16, 32, 48}}, {TrayPicture(0), {16, 32}}, {TrayPicture(1), {16, 32}}};
    for (const Case& c : cases) {
        for (int size : c.sizes) {
            EXPECT_TRUE(c.icon.availableSizes().contains(QSize(size, size))) << size;
            const QImage image = ImageAt(c.icon, size);
            EXPECT_EQ(image.size(), QSize(size, size));
            EXPECT_TRUE(HasInk(image)) << size;
        }
    }
}

TEST(Pictures, TrayPicturesAreToldApartAtAGlance) {
    for (int size : {16, 32}) {
        const QImage a = ImageAt(TrayPicture(0), size);
        const QImage b = ImageAt(TrayPicture(1), size);
        ASSERT_EQ(a.size(), b.size());
        // Not a detail: a large part of the picture changes.
        EXPECT_GT(DifferentPixels(a, b), size * size / 4) << size;
    }
}

TEST(Pictures, OnlyTwoTrayPicturesExist) {
    EXPECT_TRUE(TrayPicture(-1).isNull());
    EXPECT_TRUE(TrayPicture(2).isNull());
}

}  // namespace
