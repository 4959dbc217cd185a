/*
 * A fixed-size widget that paints one symbol glyph through Symbols::draw, using the point size and
 * colour it holds. The setters repaint only when the value changes.
 */
#include "Ui/DesignSystem/SymbolView.h"

#include "Ui/DesignSystem/Symbols.h"

#include <QPainter>

#include <cmath>

namespace tw {

SymbolView::SymbolView(Symbol symbol, double points, const QColor& color, QWidget* parent)
    : QWidget(parent), m_symbol(symbol), m_points(points), m_color(color)
{
    // Fixed both ways, so a layout keeps the widget at sizeHint and never stretches the glyph's
    // box.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::setSymbol(Symbol symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

void SymbolView::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

QSize SymbolView::sizeHint() const
{
    // A square a quarter larger than the design size, rounded up: 12 points give 15, and 12.5 give
    // ceil(15.625) = 16.
    const int side = static_cast<int>(std::ceil(m_points * 1.25));
    return {side, side};
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    Symbols::draw(painter, QRectF(rect()), m_symbol, m_points, m_color);
}

} // namespace tw
