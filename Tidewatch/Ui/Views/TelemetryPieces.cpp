/*
 * Paints two small fixed-size widgets: a rounded tile that fills a faded diagonal gradient under
 * an optional symbol, and a solid circle. Both keep the values their setters receive and call
 * update() only when a value differs, so repeating the same content causes no repaint.
 */
#include "Ui/Views/TelemetryPieces.h"

#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tw {

// --- HeroIconTile --------------------------------------------------------------------------

HeroIconTile::HeroIconTile(QWidget* parent) : QWidget(parent)
{
    setFixedSize(side, side);
}

// Only the gradient's stops are compared and kept. Its start and end points are dropped, because
// the paint event builds its own gradient from the widget's rect.
void HeroIconTile::setContent(Symbol symbol, const QColor& color, const QLinearGradient& gradient)
{
    if (symbol == m_symbol && color == m_color && gradient.stops() == m_stops)
        return;
    m_symbol = symbol;
    m_color = color;
    m_stops = gradient.stops();
    update();
}

void HeroIconTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box(rect());
    // The fill runs from the top-left to the bottom-right corner: a stop at 0 colours the top-left
    // and a stop at 1 the bottom-right, each at 0.2 opacity.
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    for (const auto& [at, colour] : m_stops)
        fill.setColorAt(at, TWPalette::withOpacity(colour, 0.2));
    QPainterPath shape;
    shape.addRoundedRect(box, 15, 15);
    painter.fillPath(shape, fill);
    // The symbol is empty until the first setContent, so before that only the background is
    // painted.
    if (m_symbol)
        Symbols::draw(painter, box, *m_symbol, 24, m_color);
}

// --- ColorDot --------------------------------------------------------------------------------

ColorDot::ColorDot(const QColor& color, QWidget* parent) : QWidget(parent), m_color(color)
{
    setFixedSize(side, side);
}

void ColorDot::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void ColorDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    // With no pen, the ellipse fills exactly the 8-point square and draws no outline.
    painter.drawEllipse(QRectF(rect()));
}

} // namespace tw
