#pragma once

// Drawing helpers shared by the design pieces and by views that paint their own
// glass: shapes, the two material fills, inner borders and cached shadows.
//
// An inner border is stroked on the shape inset by half the pen, so a border
// never grows its shape. Shadows are nine slices of one small blurred pixmap
// cached per corner radius, blur and colour: no QGraphicsEffect, which would
// repaint everything beneath the widget on every frame.

#include <QBrush>
#include <QColor>
#include <QMargins>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>

class QImage;
class QPainter;

namespace tw::Glass {

enum class Material { regular, ultraThin };

// The translucent dark fills that stand in for the blur materials.
const QColor& materialColor(Material material);

// A rounded rectangle; radius < 0 makes a capsule (half the shorter side).
QPainterPath roundedShape(const QRectF& rect, double radius);
void fillShape(QPainter& painter, const QRectF& rect, double radius, const QBrush& brush);
void fillMaterial(QPainter& painter, const QRectF& rect, double radius, Material material);
void strokeInner(QPainter& painter, const QRectF& rect, double radius, double width, const QBrush& brush);
// A vertical or diagonal two-stop gradient in object mode.
QLinearGradient verticalGradient(const QColor& top, const QColor& bottom);
QLinearGradient diagonalGradient(const QColor& topLeading, const QColor& bottomTrailing);

// Paints the shadow of the shape rect (radius as above) with the design's blur
// radius and offset, from the cache.
void drawShadow(QPainter& painter, const QRectF& rect, double radius, const QColor& colour, double blurRadius,
                QPointF offset);
// The blurred shadow of a shape of size (radius as above) and the room it has
// around the shape on every side, for painters that keep the pixmap themselves.
QPixmap shadowPixmap(QSize size, double radius, const QColor& colour, double blurRadius);
int shadowPad(double blurRadius);
// Three box passes of half-width radius over the alpha channel of an ARGB32
// image, standing in for a Gaussian of sigma ~ radius (a design blur radius is
// taken as two sigmas).
void blurAlpha(QImage& image, int radius);
// The room a shadow needs around its shape so that what is visible of it stays
// inside a widget: half the blur on every side, moved by the offset.
QMargins shadowMargins(double blurRadius, QPointF offset);

} // namespace tw::Glass
