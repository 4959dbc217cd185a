#include "Ui/DesignSystem/GlassPainting.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tw::Glass {

void blurAlpha(QImage& image, int radius)
{
    if (radius <= 0 || image.isNull())
        return;
    const int w = image.width();
    const int h = image.height();
    const int span = 2 * radius + 1;
    // The alpha plane, row after row: the passes never call scanLine per pixel.
    std::vector<int> plane(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        const uchar* row = image.constScanLine(y);
        int* out = plane.data() + std::size_t(y) * std::size_t(w);
        for (int x = 0; x < w; ++x)
            out[x] = row[x * 4 + 3];
    }
    std::vector<int> line(static_cast<std::size_t>(w));
    auto horizontal = [&] {
        for (int y = 0; y < h; ++y) {
            int* row = plane.data() + std::size_t(y) * std::size_t(w);
            std::copy(row, row + w, line.begin());
            int sum = 0;
            for (int i = 0; i <= radius && i < w; ++i)
                sum += line[std::size_t(i)];
            for (int x = 0; x < w; ++x) {
                row[x] = sum / span;
                const int add = x + radius + 1;
                const int sub = x - radius;
                sum += (add < w ? line[std::size_t(add)] : 0) - (sub >= 0 ? line[std::size_t(sub)] : 0);
            }
        }
    };
    // The vertical pass walks rows too, with one running sum per column.
    std::vector<int> source(plane.size());
    std::vector<int> sums(static_cast<std::size_t>(w));
    auto vertical = [&] {
        std::copy(plane.begin(), plane.end(), source.begin());
        std::fill(sums.begin(), sums.end(), 0);
        for (int i = 0; i <= radius && i < h; ++i) {
            const int* row = source.data() + std::size_t(i) * std::size_t(w);
            for (int x = 0; x < w; ++x)
                sums[std::size_t(x)] += row[x];
        }
        for (int y = 0; y < h; ++y) {
            int* out = plane.data() + std::size_t(y) * std::size_t(w);
            const int add = y + radius + 1;
            const int sub = y - radius;
            const int* added = add < h ? source.data() + std::size_t(add) * std::size_t(w) : nullptr;
            const int* removed = sub >= 0 ? source.data() + std::size_t(sub) * std::size_t(w) : nullptr;
            for (int x = 0; x < w; ++x) {
                int& sum = sums[std::size_t(x)];
                out[x] = sum / span;
                sum += (added ? added[x] : 0) - (removed ? removed[x] : 0);
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        horizontal();
        vertical();
    }
    for (int y = 0; y < h; ++y) {
        uchar* row = image.scanLine(y);
        const int* in = plane.data() + std::size_t(y) * std::size_t(w);
        for (int x = 0; x < w; ++x)
            row[x * 4 + 3] = uchar(in[x]);
    }
}

namespace {

int blurBoxRadius(double blurRadius) { return std::max(1, int(std::lround(blurRadius / 2.0))); }

// The shape's corner radius as roundedShape draws it at this size.
double effectiveRadius(QSize size, double radius)
{
    const double half = std::min(size.width(), size.height()) / 2.0;
    return radius < 0 ? half : std::min(radius, half);
}

// The blurred shape of size, padded, in colour (not cached).
QImage blurredShape(QSize size, double radius, const QColor& colour, double blurRadius)
{
    const int pad = shadowPad(blurRadius);
    QImage image(size.width() + 2 * pad, size.height() + 2 * pad, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(roundedShape(QRectF(pad, pad, size.width(), size.height()), radius), QColor(0, 0, 0, 255));
    }
    blurAlpha(image, blurBoxRadius(blurRadius));
    {
        QPainter p(&image);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), colour);
    }
    return image;
}

QString shadowKey(const char* kind, QSize size, double radius, const QColor& colour, double blurRadius)
{
    return QStringLiteral("tw-%1:%2x%3:%4:%5:%6")
        .arg(QLatin1String(kind))
        .arg(size.width())
        .arg(size.height())
        .arg(radius)
        .arg(blurRadius)
        .arg(colour.rgba(), 0, 16);
}

// How far from a straight edge the blurred shadow still changes along it: the
// corner's arc, the blur's reach and a pixel of antialiasing. Beyond that every
// row (or column) of the shadow repeats the one before, so one is enough.
int sliceReach(double cornerRadius, double blurRadius)
{
    return int(std::ceil(cornerRadius)) + 3 * blurBoxRadius(blurRadius) + 1;
}

// Draws pieces over a target of size target at origin, placed on the device's
// pixel grid as Qt places an unscaled pixmap: along an axis where pieces is
// smaller than the target, its first and last edge pixels as they are and the
// one between them stretched over the rest (nearest sampling repeats it
// exactly); along the others, whole.
void drawSlices(QPainter& painter, QPointF origin, QSize target, const QPixmap& pieces, int edge)
{
    QPointF shift;
    if (const QTransform device = painter.deviceTransform(); device.type() <= QTransform::TxTranslate) {
        shift = QPointF(device.dx(), device.dy());
        origin = QPointF(qRound(origin.x() + shift.x()), qRound(origin.y() + shift.y()));
    }
    const QRect to(origin.toPoint(), target);
    const bool slicedX = pieces.width() < target.width();
    const bool slicedY = pieces.height() < target.height();
    const int left = slicedX ? edge : pieces.width();
    const int right = slicedX ? edge : 0;
    const int top = slicedY ? edge : pieces.height();
    const int bottom = slicedY ? edge : 0;
    const int xs[] = {0, left, pieces.width() - right, pieces.width()};
    const int ys[] = {0, top, pieces.height() - bottom, pieces.height()};
    const int txs[] = {to.left(), to.left() + left, to.left() + to.width() - right, to.left() + to.width()};
    const int tys[] = {to.top(), to.top() + top, to.top() + to.height() - bottom, to.top() + to.height()};
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const QRect source(QPoint(xs[column], ys[row]), QPoint(xs[column + 1] - 1, ys[row + 1] - 1));
            const QRect piece(QPoint(txs[column], tys[row]), QPoint(txs[column + 1] - 1, tys[row + 1] - 1));
            if (!source.isEmpty() && !piece.isEmpty())
                painter.drawPixmap(QRectF(piece).translated(-shift), pieces, QRectF(source));
        }
    }
    painter.restore();
}

} // namespace

QPixmap shadowPixmap(QSize size, double radius, const QColor& colour, double blurRadius)
{
    const QString key = shadowKey("shadow", size, radius, colour, blurRadius);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    cached = QPixmap::fromImage(blurredShape(size, radius, colour, blurRadius));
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
// Qt's raster engine blends translucent spans slowly (it hands them to a thread
// pool), so each translucent shape or border is painted once into a cached
// pixmap and blitted afterwards. In a solid colour, only a small shape with
// the same corners is painted, and sliced over the whole (reach: how far from
// an edge the corners and their antialiasing go), so a card's background costs
// the same few kilobytes whatever its size. Rects of fractional size are
// painted directly.
template <typename Paint>
void paintCached(QPainter& painter, const QRectF& rect, QString key, const QBrush& brush, int reach, Paint paint)
{
    QSize size(int(std::lround(rect.width())), int(std::lround(rect.height())));
    const bool integral = std::abs(rect.width() - size.width()) < 1e-6 && std::abs(rect.height() - size.height()) < 1e-6;
    const QSize whole = size;
    if (brush.style() == Qt::SolidPattern)
        size = QSize(std::min(size.width(), 2 * reach + 1), std::min(size.height(), 2 * reach + 1));
    key += QStringLiteral(":%1x%2:").arg(size.width()).arg(size.height());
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
    if (size == whole)
        painter.drawPixmap(rect.topLeft(), cached);
    else
        drawSlices(painter, rect.topLeft(), whole, cached, reach);
}

void fillShape(QPainter& painter, const QRectF& rect, double radius, const QBrush& brush)
{
    const QSize size(int(std::lround(rect.width())), int(std::lround(rect.height())));
    const int reach = int(std::ceil(effectiveRadius(size, radius))) + 2;
    paintCached(painter, rect, QStringLiteral("tw-fill:%1").arg(radius), brush, reach,
                [&](QPainter& p, const QRectF& r) { p.fillPath(roundedShape(r, radius), brush); });
}

void fillMaterial(QPainter& painter, const QRectF& rect, double radius, Material material)
{
    fillShape(painter, rect, radius, materialColor(material));
}

void strokeInner(QPainter& painter, const QRectF& rect, double radius, double width, const QBrush& brush)
{
    const QSize size(int(std::lround(rect.width())), int(std::lround(rect.height())));
    const int reach = int(std::ceil(effectiveRadius(size, radius))) + int(std::ceil(width)) + 2;
    paintCached(painter, rect, QStringLiteral("tw-stroke:%1:%2").arg(radius).arg(width), brush, reach,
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
    // Nine slices of the shadow of a small shape with the same corners, the
    // middle rows and columns stretched: the same picture as blurring the
    // whole shape, at the same cost (and a few kilobytes) for every size.
    const double corner = effectiveRadius(size, radius);
    const int reach = sliceReach(corner, blurRadius);
    const int small = 2 * reach + 1;
    const QSize sliced(std::min(size.width(), small), std::min(size.height(), small));
    const QString key = shadowKey("slices", sliced, corner, colour, blurRadius);
    QPixmap pieces;
    if (!QPixmapCache::find(key, &pieces)) {
        pieces = QPixmap::fromImage(blurredShape(sliced, corner, colour, blurRadius));
        QPixmapCache::insert(key, pieces);
    }
    const int pad = shadowPad(blurRadius);
    drawSlices(painter, rect.topLeft() + offset - QPointF(pad, pad),
               QSize(size.width() + 2 * pad, size.height() + 2 * pad), pieces, pad + reach);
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
