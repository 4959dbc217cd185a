#include "Ui/DesignSystem/ElidedLabel.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tw {

ElidedLabel::ElidedLabel(const QFont& font, const QColor& color, QWidget* parent) : QWidget(parent), m_color(color)
{
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text)
{
    if (text == m_text)
        return;
    // A text of another width asks its layout again; one as wide (a figure
    // that changes every probe) only repaints the label.
    const QSize before = sizeHint();
    m_text = text;
    followElision();
    if (sizeHint() != before)
        updateGeometry();
    update();
}

bool ElidedLabel::isElided() const
{
    return QFontMetricsF(font()).horizontalAdvance(m_text) > width() + 0.5;
}

// A cut text shows whole in its tooltip; a whole one needs none.
void ElidedLabel::followElision()
{
    const QString wanted = isElided() ? m_text : QString();
    if (toolTip() != wanted)
        setToolTip(wanted);
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    followElision();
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

} // namespace tw
