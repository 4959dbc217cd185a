#include "Ui/DesignSystem/GlassPainting.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tw::Glass {

namespace {

// Three box passes of half-width r approximate a Gaussian of sigma ~ r, on the
// alpha channel only. A design blur radius is taken as two sigmas.
void boxBlurAlpha(QImage& image, int radius)
{
    if (radius <= 0)
        return;
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(std::max(w, h));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto pixel = [&](int i) -> uchar& {
                const int x = horizontal ? i : o;
                const int y = horizontal ? o : i;
                return image.scanLine(y)[x * 4 + 3];
            };
            for (int i = 0; i < inner; ++i)
                line[i] = pixel(i);
            int sum = 0;
            const int span = 2 * radius + 1;
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < inner) ? line[i] : 0;
            for (int i = 0; i < inner; ++i) {
                pixel(i) = uchar(sum / span);
                const int add = i + radius + 1;
                const int sub = i - radius;
                sum += (add < inner ? line[add] : 0) - (sub >= 0 ? line[sub] : 0);
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

} // namespace

QPixmap shadowPixmap(QSize size, double radius, const QColor& colour, double blurRadius)
{
    const QString key = QStringLiteral("tw-shadow:%1x%2:%3:%4:%5")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(radius)
                            .arg(blurRadius)
                            .arg(colour.rgba(), 0, 16);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    const int pad = shadowPad(blurRadius);
    QImage image(size.width() + 2 * pad, size.height() + 2 * pad, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(roundedShape(QRectF(pad, pad, size.width(), size.height()), radius), QColor(0, 0, 0, 255));
    }
    boxBlurAlpha(image, std::max(1, int(std::lround(blurRadius / 2.0))));
    {
        QPainter p(&image);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), colour);
    }
    cached = QPixmap::fromImage(image);
    QPixmapCache::insert(key, cached);
    return cached;
}

const QColor& materialColor(Material material)
{
    static const QColor regular(38, 42, 52, 199);
    static const QColor ultraThin(30, 34, 44, 128);
    return material == Material::regular ? regular : ultraThin;
}

QPainterPath roundedShape(const QRectF& rect, double radius)
{
    const double r = radius < 0 ? std::min(rect.width(), rect.height()) / 2 : std::min(
        radius, std::min(rect.width(), rect.height()) / 2);
    QPainterPath path;
    path.addRoundedRect(rect, r, r);
    return path;
}

namespace {

// A key for the brushes the kit fills with: solid colours and object-mode gradients.
bool brushKey(const QBrush& brush, QString& key)
{
    if (brush.style() == Qt::SolidPattern) {
        key += QString::number(brush.color().rgba(), 16);
        return true;
    }
    const QGradient* gradient = brush.gradient();
    if (brush.style() != Qt::LinearGradientPattern || !gradient || gradient->coordinateMode() != QGradient::ObjectMode)
        return false;
    const auto* linear = static_cast<const QLinearGradient*>(gradient);
    key += QStringLiteral("lg%1,%2,%3,%4").arg(linear->start().x()).arg(linear->start().y())
               .arg(linear->finalStop().x()).arg(linear->finalStop().y());
    for (const auto& stop : gradient->stops())
        key += QStringLiteral(":%1@%2").arg(stop.second.rgba(), 0, 16).arg(stop.first);
    return true;
}

} // namespace

// Qt's raster engine blends translucent spans slowly (it hands them to a thread
// pool), so each translucent shape or border is painted once into a cached
// pixmap and blitted afterwards. Rects of fractional size are painted directly.
template <typename Paint>
void paintCached(QPainter& painter, const QRectF& rect, QString key, const QBrush& brush, Paint paint)
{
    const QSize size(int(std::lround(rect.width())), int(std::lround(rect.height())));
    key += QStringLiteral(":%1x%2:").arg(size.width()).arg(size.height());
    const bool integral = std::abs(rect.width() - size.width()) < 1e-6 && std::abs(rect.height() - size.height()) < 1e-6;
    if (size.isEmpty() || !integral || !brushKey(brush, key)) {
        paint(painter, rect);
        return;
    }
    QPixmap cached;
    if (!QPixmapCache::find(key, &cached)) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p, QRectF(QPointF(0, 0), QSizeF(size)));
        p.end();
        cached = QPixmap::fromImage(image);
        QPixmapCache::insert(key, cached);
    }
    painter.drawPixmap(rect.topLeft(), cached);
}

void fillShape(QPainter& painter, const QRectF& rect, double radius, const QBrush& brush)
{
    paintCached(painter, rect, QStringLiteral("tw-fill:%1").arg(radius), brush,
                [&](QPainter& p, const QRectF& r) { p.fillPath(roundedShape(r, radius), brush); });
}

void fillMaterial(QPainter& painter, const QRectF& rect, double radius, Material material)
{
    fillShape(painter, rect, radius, materialColor(material));
}

void strokeInner(QPainter& painter, const QRectF& rect, double radius, double width, const QBrush& brush)
{
    paintCached(painter, rect, QStringLiteral("tw-stroke:%1:%2").arg(radius).arg(width), brush,
                [&](QPainter& p, const QRectF& r) {
                    const double half = width / 2;
                    const QRectF inset = r.adjusted(half, half, -half, -half);
                    const double inner = radius < 0 ? radius : std::max(0.0, radius - half);
                    p.save();
                    p.setBrush(Qt::NoBrush);
                    p.setPen(QPen(brush, width));
                    p.drawPath(roundedShape(inset, inner));
                    p.restore();
                });
}

QLinearGradient verticalGradient(const QColor& top, const QColor& bottom)
{
    QLinearGradient g(0, 0, 0, 1);
    g.setCoordinateMode(QGradient::ObjectMode);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

QLinearGradient diagonalGradient(const QColor& topLeading, const QColor& bottomTrailing)
{
    QLinearGradient g(0, 0, 1, 1);
    g.setCoordinateMode(QGradient::ObjectMode);
    g.setColorAt(0, topLeading);
    g.setColorAt(1, bottomTrailing);
    return g;
}

void drawShadow(QPainter& painter, const QRectF& rect, double radius, const QColor& colour, double blurRadius,
                QPointF offset)
{
    const QSize size(int(std::lround(rect.width())), int(std::lround(rect.height())));
    if (size.isEmpty())
        return;
    const int pad = shadowPad(blurRadius);
    painter.drawPixmap(rect.topLeft() + offset - QPointF(pad, pad), shadowPixmap(size, radius, colour, blurRadius));
}

int shadowPad(double blurRadius) { return int(std::ceil(blurRadius * 1.5)); }

QMargins shadowMargins(double blurRadius, QPointF offset)
{
    const int half = int(std::ceil(blurRadius / 2));
    const int dx = int(std::lround(offset.x()));
    const int dy = int(std::lround(offset.y()));
    return QMargins(std::max(0, half - dx), std::max(0, half - dy), std::max(0, half + dx), std::max(0, half + dy));
}

} // namespace tw::Glass
