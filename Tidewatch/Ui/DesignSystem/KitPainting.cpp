/*
 * Draws the kit's dark rounded field and its chevrons as vector paths through the Glass helpers
 * and QPainter, on the caller's painter and rectangle. drawChevron saves and restores the painter,
 * so its pen, brush and antialiasing hint end with the call.
 */
#include "Ui/DesignSystem/KitPainting.h"

#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QPainter>
#include <QPainterPath>

namespace tw::KitPainting {

void drawField(QPainter& painter, const QRectF& rect, double radius, FieldState state)
{
    // The fill is black at alpha 56 (56/255 ≈ 0.22) in every state. Only the border colour depends
    // on the state.
    Glass::fillShape(painter, rect, radius, QColor(0, 0, 0, 56));
    const QColor border = state == FieldState::focused   ? TWPalette::withOpacity(TWPalette::accentCyan(), 0.55)
                          : state == FieldState::hovered ? QColor(255, 255, 255, 46)
                                                         : QColor(255, 255, 255, 28);
    Glass::strokeInner(painter, rect, radius, 0.85, border);
}

void drawChevron(QPainter& painter, const QRectF& rect, Chevron chevron, const QColor& colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF c = rect.center();
    constexpr double halfWidth = 3.5;
    constexpr double depth = 2.2;
    QPainterPath path;
    // The down chevron is one stroke. Its ends sit 3.5 to each side of the centre and 1.1 above
    // it, and its tip is 1.7 below, so it is 7 wide.
    if (chevron == Chevron::down) {
        path.moveTo(c.x() - halfWidth, c.y() - depth / 2);
        path.lineTo(c.x(), c.y() + depth / 2 + 0.6);
        path.lineTo(c.x() + halfWidth, c.y() - depth / 2);
    } else {
        // The up-down chevron is two strokes mirrored about the centre, each 6 wide (3.5 − 0.5 per
        // side). Each starts 1.6 from the centre and has its tip 4.2 out (1.6 + 2.2 + 0.4).
        constexpr double gap = 1.6;
        path.moveTo(c.x() - halfWidth + 0.5, c.y() - gap);
        path.lineTo(c.x(), c.y() - gap - depth - 0.4);
        path.lineTo(c.x() + halfWidth - 0.5, c.y() - gap);
        path.moveTo(c.x() - halfWidth + 0.5, c.y() + gap);
        path.lineTo(c.x(), c.y() + gap + depth + 0.4);
        path.lineTo(c.x() + halfWidth - 0.5, c.y() + gap);
    }
    painter.drawPath(path);
    painter.restore();
}

} // namespace tw::KitPainting
