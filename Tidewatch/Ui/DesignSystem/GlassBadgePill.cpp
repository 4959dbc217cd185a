/*
 * Draws a capsule badge: a tinted fill and inner border, an optional symbol, and one line of text,
 * all in the tint colour. The size hint is the text's advance, plus the icon and its spacing, plus
 * the padding. When the widget is narrower than that, paint cuts the text with a trailing
 * ellipsis, and followElision() puts the whole text in a tooltip. The setters do nothing when the
 * value is unchanged. A change of text or symbol also calls updateGeometry(), because the width
 * depends on them; a tint change only repaints.
 */
#include "Ui/DesignSystem/GlassBadgePill.h"

#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/PlainText.h"
#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"
#include "Ui/DesignSystem/TextLabel.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tw {

namespace {
constexpr double iconPoints = 10.5;
constexpr double spacing = 5;
constexpr double horizontalPadding = 10;
constexpr double verticalPadding = 4.5;
} // namespace

GlassBadgePill::GlassBadgePill(const QString& text, std::optional<Symbol> systemImage, const QColor& tint,
                               QWidget* parent)
    : QWidget(parent), m_text(PlainText::shown(text)), m_systemImage(systemImage), m_tint(tint)
{
    // Maximum lets layouts shrink the badge below its hint, down to minimumSizeHint(), but never
    // widen it.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void GlassBadgePill::setText(const QString& outside)
{
    const QString text = PlainText::shown(outside);
    // The incoming text goes through the same PlainText::shown conversion as the constructor's, so
    // the comparison is made on the form that is actually shown.
    if (text == m_text)
        return;
    m_text = text;
    // The tooltip depends on whether the new text fits the current width, so it is refreshed
    // before the geometry changes.
    followElision();
    updateGeometry();
    update();
}

void GlassBadgePill::setSystemImage(std::optional<Symbol> symbol)
{
    if (symbol == m_systemImage)
        return;
    m_systemImage = symbol;
    updateGeometry();
    update();
}

void GlassBadgePill::setTint(const QColor& tint)
{
    if (tint == m_tint)
        return;
    m_tint = tint;
    update();
}

QFont GlassBadgePill::textFont() const
{
    return DarkLook::designFont(11, QFont::DemiBold, DarkLook::FontDesign::rounded);
}

QSize GlassBadgePill::sizeHint() const
{
    const QFontMetricsF metrics(textFont());
    double width = metrics.horizontalAdvance(m_text);
    if (m_systemImage)
        width += iconPoints + spacing;
    // The height is whichever is taller, the text line or the icon, so a symbol never gets clipped
    // by a small font.
    const double height = std::max(metrics.height(), iconPoints);
    return QSize(int(std::ceil(width + 2 * horizontalPadding)), int(std::ceil(height + 2 * verticalPadding)));
}

QSize GlassBadgePill::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    // Only the width can go below the hint, and only as far as TextLabel::maximumMinimumWidth; a
    // hint narrower than that stays as it is.
    return QSize(std::min(hint.width(), TextLabel::maximumMinimumWidth), hint.height());
}

double GlassBadgePill::textRoom() const
{
    // Example with an icon at width 100: 100 − 10 − 15.5 − 10 + 1 = 65.5 points for the text.
    return width() - horizontalPadding - (m_systemImage ? iconPoints + spacing : 0) - horizontalPadding + 1;
}

bool GlassBadgePill::isElided() const { return QFontMetricsF(textFont()).horizontalAdvance(m_text) > textRoom(); }

void GlassBadgePill::followElision() { PlainText::setToolTip(this, isElided() ? m_text : QString()); }

void GlassBadgePill::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    followElision();
}

void GlassBadgePill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule(rect());
    // A radius of −1 asks for a capsule, whose corner radius is half the height.
    Glass::fillShape(painter, capsule, -1, TWPalette::withOpacity(m_tint, 0.14));
    Glass::strokeInner(painter, capsule, -1, 0.75, TWPalette::withOpacity(m_tint, 0.32));
    double x = horizontalPadding;
    if (m_systemImage) {
        Symbols::draw(painter, QRectF(x, 0, iconPoints, height()), *m_systemImage, iconPoints, m_tint);
        x += iconPoints + spacing;
    }
    painter.setFont(textFont());
    painter.setPen(m_tint);
    const QFontMetricsF metrics(textFont());
    // This uses the same textRoom() as isElided(), so the text is cut exactly when the tooltip is
    // set.
    const QString shown = metrics.elidedText(m_text, Qt::ElideRight, textRoom());
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

} // namespace tw
