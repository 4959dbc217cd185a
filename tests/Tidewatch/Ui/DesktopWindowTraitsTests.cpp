// Floating windows cut to their rounded outline exactly while no compositor
// can blend their transparent corners, following the window's size.

#include "Ui/Windows/DesktopWindowTraits.h"

#include "UiTestSupport.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace tw {
namespace {

QPainterPath roundedOutline(QSize size)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 14, 14);
    return path;
}

TEST(DesktopWindowTraitsTest, TheMaskFollowsTheCompositorAndTheSize)
{
    test::uiApplication();
    bool compositing = false;
    QWidget window(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    window.resize(200, 100);
    DesktopWindowTraits::keepOutlineMask(&window, roundedOutline, [&] { return compositing; });

    window.show();
    // Cut: the corner pixel is outside, the middle and the edges' centres inside.
    EXPECT_FALSE(window.mask().isEmpty());
    EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(window.mask().contains(QPoint(100, 50)));
    EXPECT_TRUE(window.mask().contains(QPoint(100, 1)));

    window.resize(300, 120);
    EXPECT_TRUE(window.mask().contains(QPoint(250, 60)));
    EXPECT_FALSE(window.mask().contains(QPoint(299, 119)));

    // A compositor started meanwhile: whole again at the next show.
    window.hide();
    compositing = true;
    window.show();
    EXPECT_TRUE(window.mask().isEmpty());
}

} // namespace
} // namespace tw
