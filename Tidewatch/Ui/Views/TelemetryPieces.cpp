#include "Ui/Views/TelemetryPieces.h"

#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tw {

// --- SymbolView ----------------------------------------------------------------------

SymbolView::SymbolView(std::string symbol, double points, const QColor& color, QWidget* parent)
    : QWidget(parent), m_symbol(std::move(symbol)), m_points(points), m_color(color)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::setSymbol(const std::string& symbol)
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
    const int side = static_cast<int>(std::ceil(m_points * 1.25));
    return {side, side};
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    Symbols::draw(painter, QRectF(rect()), m_symbol, m_points, m_color);
}

// --- ElidedLabel -----------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QFont& font, const QColor& color, QWidget* parent) : QWidget(parent), m_color(color)
{
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(m_text))) + 1,
            static_cast<int>(std::ceil(metrics.height()))};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("…")))) + 1,
            static_cast<int>(std::ceil(metrics.height()))};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(m_color);
    const QFontMetricsF metrics(font());
    const QString shown = metrics.elidedText(m_text, Qt::ElideRight, width());
    painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// --- RoundedPanel -------------------------------------------------------------------------

RoundedPanel::RoundedPanel(double cornerRadius, QWidget* parent) : QWidget(parent), m_cornerRadius(cornerRadius) {}

void RoundedPanel::setColors(const QColor& fill, const QColor& border)
{
    if (fill == m_fill && border == m_border)
        return;
    m_fill = fill;
    m_border = border;
    update();
}

void RoundedPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF outline = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(outline, m_cornerRadius, m_cornerRadius);
    painter.fillPath(shape, m_fill);
    if (m_border.isValid() && m_border.alpha() > 0) {
        // Drawn inside the edge: the shape inset by half the line.
        const double inset = m_borderWidth / 2;
        painter.setPen(QPen(m_border, m_borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(outline.adjusted(inset, inset, -inset, -inset), m_cornerRadius - inset,
                                m_cornerRadius - inset);
    }
}

// --- HeroIconTile --------------------------------------------------------------------------

HeroIconTile::HeroIconTile(QWidget* parent) : QWidget(parent)
{
    setFixedSize(side, side);
}

void HeroIconTile::setContent(const std::string& symbol, const QColor& color, const QLinearGradient& gradient)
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
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    for (const auto& [at, colour] : m_stops)
        fill.setColorAt(at, TWPalette::withOpacity(colour, 0.2));
    QPainterPath shape;
    shape.addRoundedRect(box, 15, 15);
    painter.fillPath(shape, fill);
    Symbols::draw(painter, box, m_symbol, 24, m_color);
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
    painter.drawEllipse(QRectF(rect()));
}

} // namespace tw
