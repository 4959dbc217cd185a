/*
 * Paints the widget's rectangle as a rounded shape with the shared Glass helpers: the fill first,
 * then the border stroked inside it, so the border lies over the fill. setColors repaints only
 * when a colour changes.
 */
#include "Ui/DesignSystem/RoundedPanel.h"

#include "Ui/DesignSystem/GlassPainting.h"

#include <QPainter>

namespace tw {

RoundedPanel::RoundedPanel(double cornerRadius, const QColor& fill, const QColor& border, QWidget* parent)
    : QWidget(parent), m_cornerRadius(cornerRadius), m_fill(fill), m_border(border)
{
}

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
    const QRectF shape(rect());
    // An invalid or fully transparent colour is skipped, so a default QColor() means no fill or no
    // border at all.
    if (m_fill.isValid() && m_fill.alpha() > 0)
        Glass::fillShape(painter, shape, m_cornerRadius, m_fill);
    if (m_border.isValid() && m_border.alpha() > 0)
        Glass::strokeInner(painter, shape, m_cornerRadius, borderWidth, m_border);
}

} // namespace tw
