// The kit's shadows: the blur against a plain box filter written out, and the
// sliced shadow against blurring the whole shape, pixel for pixel.

#include "Ui/DesignSystem/GlassPainting.h"

#include "UiTestSupport.h"

#include <QImage>
#include <QPainter>
#include <QPen>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tw {
namespace {

class GlassPaintingTest : public ::testing::Test {
protected:
    void SetUp() override { test::uiApplication(); }
};

// Three horizontal-then-vertical box passes of half-width radius, zero outside
// the image, each output the truncated mean of its window.
QImage referenceBlur(const QImage& input, int radius)
{
    const int w = input.width();
    const int h = input.height();
    std::vector<int> alpha(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            alpha[std::size_t(y * w + x)] = qAlpha(input.pixel(x, y));
    auto pass = [&](bool horizontal) {
        std::vector<int> out(alpha.size());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int sum = 0;
                for (int d = -radius; d <= radius; ++d) {
                    const int sx = horizontal ? x + d : x;
                    const int sy = horizontal ? y : y + d;
                    if (sx >= 0 && sx < w && sy >= 0 && sy < h)
                        sum += alpha[std::size_t(sy * w + sx)];
                }
                out[std::size_t(y * w + x)] = sum / (2 * radius + 1);
            }
        }
        alpha = out;
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
    QImage output = input;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QRgb pixel = input.pixel(x, y);
            output.setPixel(x, y, qRgba(qRed(pixel), qGreen(pixel), qBlue(pixel), alpha[std::size_t(y * w + x)]));
        }
    return output;
}

TEST_F(GlassPaintingTest, BlurGivesTheBoxPassesPixels)
{
    struct Case {
        int width, height, radius;
    } cases[] = {
        {1, 1, 1}, {7, 3, 1}, {3, 9, 2}, {40, 25, 3}, {64, 64, 7},
        // A blur wider than the image in one direction or both.
        {5, 30, 9}, {4, 4, 12},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        QImage image(c.width, c.height, QImage::Format_ARGB32);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                image.setPixel(x, y, qRgba(int(random() % 256), 20, 30, int(random() % 256)));
        const QImage expected = referenceBlur(image, c.radius);
        Glass::blurAlpha(image, c.radius);
        EXPECT_EQ(image, expected) << c.width << "x" << c.height << " radius " << c.radius;
    }
}

// The shadow as drawn against the whole shape blurred in one piece, at the same place.
TEST_F(GlassPaintingTest, SlicedShadowIsTheWholeShapeBlurred)
{
    struct Case {
        QSizeF size;
        double radius;
        double blur;
        QPointF offset;
        QColor colour;
        QPointF at = {31.25, 40};
        QPointF painterShift = {};
    } cases[] = {
        {{809, 214}, 20, 14, {0, 5}, QColor(0, 0, 0, 20)},       // a wide card
        {{320, 52}, -1, 14, {0, 6}, QColor(0, 0, 0, 61)},        // the HUD's capsule: slices along its length
        {{96, 28}, -1, 8, {0, 2}, QColor(46, 194, 250, 71)},     // a button, in its tint
        {{40, 24}, -1, 4, {0, 2}, QColor(0, 0, 0, 26)},          // too small to slice: drawn whole
        {{120, 600}, 18, 22, {0, 10}, QColor(0, 0, 0, 71)},      // tall and narrow
        {{300, 300}, 200, 14, {0, 5}, QColor(0, 0, 0, 255)},     // a radius larger than half the side
        {{8, 8}, -1, 3, {0, 0}, QColor(26, 219, 163, 140)},      // the status dot's glow
        {{255.5, 80.25}, 16, 14, {0, 5}, QColor(0, 0, 0, 20)},   // fractional size and place
        // Half a pixel left of the origin inside a widget placed further on: rounded on the device.
        {{8, 8}, -1, 3, {0, 0}, QColor(26, 219, 163, 140), {4.5, 5.5}, {37, 11}},
        {{200, 90}, 14, 14, {0, 5}, QColor(0, 0, 0, 20), {9.5, 20.5}, {20, 7}},
    };
    for (const auto& c : cases) {
        const QRectF rect(c.at, c.size);
        const QSize whole(int(std::lround(c.size.width())), int(std::lround(c.size.height())));
        const int pad = Glass::shadowPad(c.blur);
        const QSize canvas(whole.width() + 2 * pad + 120, whole.height() + 2 * pad + 120);
        QImage sliced(canvas, QImage::Format_ARGB32_Premultiplied);
        sliced.fill(Qt::transparent);
        QImage reference = sliced;
        {
            QPainter painter(&sliced);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.translate(c.painterShift);
            Glass::drawShadow(painter, rect, c.radius, c.colour, c.blur, c.offset);
        }
        {
            QPainter painter(&reference);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(c.painterShift);
            painter.drawPixmap(rect.topLeft() + c.offset - QPointF(pad, pad),
                               Glass::shadowPixmap(whole, c.radius, c.colour, c.blur));
        }
        EXPECT_EQ(sliced, reference) << c.size.width() << "x" << c.size.height() << " radius " << c.radius
                                     << " blur " << c.blur;
    }
}

// Solid fills and borders are sliced from a small shape: the same pixels as the
// whole shape painted once and blitted.
TEST_F(GlassPaintingTest, SlicedFillsAndBordersAreTheWholeShape)
{
    struct Case {
        QSize size;
        double radius;
        double border; // 0: a fill
        QPointF at;
        QPointF painterShift = {};
    } cases[] = {
        {{809, 214}, 20, 0, {10, 12}},
        {{809, 214}, 20, 0.75, {10, 12}},
        {{320, 52}, -1, 0, {4, 4}},        // a capsule slices along its length only
        {{320, 52}, -1, 0.9, {4, 4}},
        {{245, 71}, 15, 0.75, {0, 0}},     // a metric tile
        {{30, 30}, 15, 0, {3, 3}},         // too small to slice
        {{400, 40}, 200, 0.75, {3, 3}},    // a radius larger than half the height
        {{300, 120}, 11, 0, {2.5, 7.5}, {19, 4}},
    };
    const QColor colour(255, 255, 255, 26);
    for (const auto& c : cases) {
        const QRectF rect(c.at, QSizeF(c.size));
        const QSize canvas(c.size.width() + 40, c.size.height() + 40);
        QImage sliced(canvas, QImage::Format_ARGB32_Premultiplied);
        sliced.fill(Qt::transparent);
        QImage reference = sliced;
        {
            QPainter painter(&sliced);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(c.painterShift);
            if (c.border > 0)
                Glass::strokeInner(painter, rect, c.radius, c.border, colour);
            else
                Glass::fillShape(painter, rect, c.radius, colour);
        }
        {
            QImage whole(c.size, QImage::Format_ARGB32_Premultiplied);
            whole.fill(Qt::transparent);
            QPainter shape(&whole);
            shape.setRenderHint(QPainter::Antialiasing);
            const QRectF local(QPointF(0, 0), QSizeF(c.size));
            if (c.border > 0) {
                const double half = c.border / 2;
                shape.setPen(QPen(colour, c.border));
                shape.drawPath(Glass::roundedShape(local.adjusted(half, half, -half, -half),
                                                   c.radius < 0 ? c.radius : std::max(0.0, c.radius - half)));
            } else {
                shape.fillPath(Glass::roundedShape(local, c.radius), colour);
            }
            shape.end();
            QPainter painter(&reference);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(c.painterShift);
            painter.drawPixmap(rect.topLeft(), QPixmap::fromImage(whole));
        }
        EXPECT_EQ(sliced, reference) << c.size.width() << "x" << c.size.height() << " radius " << c.radius
                                     << " border " << c.border;
    }
}

} // namespace
} // namespace tw
