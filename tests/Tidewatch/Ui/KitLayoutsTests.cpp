// The kit's two layouts: a row of buttons that wraps instead of clipping, and
// a tile grid whose column count follows the width it gets on every resize.

#include "Ui/DesignSystem/AdaptiveGridLayout.h"
#include "Ui/DesignSystem/FlowLayout.h"

#include "UiTestSupport.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

// A widget that wants a fixed size.
class Block final : public QWidget {
public:
    Block(QSize hint, QWidget* parent) : QWidget(parent), m_hint(hint) {}
    QSize sizeHint() const override { return m_hint; }
    QSize minimumSizeHint() const override { return QSize(20, m_hint.height()); }

private:
    QSize m_hint;
};

TEST(FlowLayoutTest, WrapsAtTheWidthAndKeepsEveryItemInside)
{
    test::uiApplication();
    QWidget host;
    auto* flow = new FlowLayout(8, 6, &host);
    for (int i = 0; i < 5; ++i)
        flow->addWidget(new Block(QSize(100, 30), &host));
    const struct {
        int width;
        int lines;
    } cases[] = {{532, 1}, {531, 2}, {316, 2}, {315, 3}, {150, 5}, {100, 5}, {60, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const int height = flow->heightForWidth(c.width);
        host.resize(c.width, height);
        flow->setGeometry(QRect(0, 0, c.width, height));
        EXPECT_EQ(flow->lineCount(), c.lines);
        EXPECT_EQ(height, c.lines * 30 + (c.lines - 1) * 6);
        for (QWidget* block : host.findChildren<QWidget*>()) {
            EXPECT_GE(block->geometry().left(), 0);
            EXPECT_LE(block->geometry().right(), c.width - 1);
        }
    }
    // A hidden item takes no room.
    host.findChildren<QWidget*>().front()->hide();
    EXPECT_EQ(flow->heightForWidth(432), 30);
}

TEST(AdaptiveGridLayoutTest, ColumnsFollowTheWidthOnEveryResize)
{
    test::uiApplication();
    QWidget host;
    auto* grid = new AdaptiveGridLayout(210, 10, 10, &host);
    for (int i = 0; i < 6; ++i)
        grid->addWidget(new Block(QSize(150, 40), &host));
    const struct {
        int width;
        int columns;
    } cases[] = {{1200, 5}, {650, 3}, {649, 2}, {430, 2}, {429, 1}, {150, 1}, {1200, 5}};
    // Widening and narrowing in turn: a maximise and restore must not keep the wide count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        host.resize(c.width, grid->heightForWidth(c.width));
        grid->setGeometry(QRect(0, 0, c.width, grid->heightForWidth(c.width)));
        EXPECT_EQ(grid->columnCount(), c.columns);
        const int rows = (6 + c.columns - 1) / c.columns;
        EXPECT_EQ(grid->heightForWidth(c.width), rows * 40 + (rows - 1) * 10);
        const int columnWidth = (c.width - (c.columns - 1) * 10) / c.columns;
        for (QWidget* block : host.findChildren<QWidget*>()) {
            EXPECT_EQ(block->width(), columnWidth);
            EXPECT_LE(block->geometry().right(), c.width - 1);
        }
    }
}

} // namespace
} // namespace tw
