#include <gtest/gtest.h>

#include <QColor>

#include "design-system/CGTheme.hpp"
#include "design-system/tests/DesignSystemTestSupport.hpp"
#include "packaging/icon/AppIcon.hpp"

namespace corvagate {
namespace {

TEST(AppIcon, AWhiteShieldOnTheAccentSquareAtEverySize) {
    testing::ensureApplication();
    const QColor accent = cg::toQColor(Color::cgAccent().resolved(false));
    for (const int side : appIconSizes) {
        SCOPED_TRACE(side);
        const QImage icon = appIcon(side);
        ASSERT_EQ(icon.size(), QSize(side, side));
        EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0) << "the corner lies outside the rounded square";
        EXPECT_TRUE(testing::near(icon.pixelColor(side / 16 + 1, side / 2), accent));
        // Left of the middle lies the shield's filled half, whatever share of the square it takes.
        const QPoint filled(side / 2 - side / 10, side / 2);
        EXPECT_TRUE(testing::near(icon.pixelColor(filled), Qt::white, 12));
    }
}

}  // namespace
}  // namespace corvagate
