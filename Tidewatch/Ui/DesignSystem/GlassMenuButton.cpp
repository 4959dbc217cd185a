/*
 * Defines a menu button that opens its menu immediately and paints itself instead of using the
 * style. It draws an optional icon, the label, and a down chevron in room that is always kept free
 * for it. Its size hint adds the content, the chevron room, the padding for its look and, for the
 * bordered look only, the shadow margins. Its minimum size lets the label shrink to 28 points of
 * text. When the width falls below the hint, the label is elided and carried in a tooltip.
 * followElision() runs from resize and, when the elided state is stale, from paint.
 */
#include "Ui/DesignSystem/GlassMenuButton.h"

#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/KitPainting.h"
#include "Ui/DesignSystem/PlainText.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tw {

namespace {
constexpr double menuIconSpacing = 6;
constexpr double borderedPaddingX = 11;
constexpr double borderedPaddingY = 5.5;
constexpr double borderlessPaddingX = 2;
constexpr double borderlessPaddingY = 2;
constexpr double minimumTextWidth = 28;
} // namespace

GlassMenuButton::GlassMenuButton(const QString& text, Look look, QWidget* parent) : QToolButton(parent), m_look(look)
{
    setText(text);
    // InstantPopup opens the menu on a press anywhere on the button, with no separate arrow
    // section to click.
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void GlassMenuButton::setTextPoints(double points)
{
    if (points == m_textPoints)
        return;
    m_textPoints = points;
    updateGeometry();
    update();
}

QString GlassMenuButton::shownLabel() const { return PlainText::shownText(text()); }

QFont GlassMenuButton::labelFont() const { return DarkLook::designFont(m_textPoints, QFont::DemiBold); }

QMargins GlassMenuButton::shadow() const
{
    // Only the bordered look draws a shadow, so only it reserves margins for one; every body rect
    // and size in this file is measured inside those margins.
    return m_look == Look::bordered ? Glass::shadowMargins(4, QPointF(0, 2)) : QMargins();
}

double GlassMenuButton::contentWidth() const
{
    double width = text().isEmpty() ? 0 : QFontMetricsF(labelFont()).horizontalAdvance(shownLabel());
    if (!icon().isNull())
        width += m_textPoints + (text().isEmpty() ? 0 : menuIconSpacing);
    return width;
}

QSize GlassMenuButton::sizeHint() const
{
    const double paddingX = m_look == Look::bordered ? borderedPaddingX : borderlessPaddingX;
    const double paddingY = m_look == Look::bordered ? borderedPaddingY : borderlessPaddingY;
    const double height = std::max(QFontMetricsF(labelFont()).height(), m_textPoints) + 2 * paddingY;
    const double width = contentWidth() + KitPainting::chevronRoom + 2 * paddingX;
    const QMargins room = shadow();
    // Width and height are rounded up before the shadow margins are added, so the body is never
    // narrower than its content.
    return QSize(int(std::ceil(width)) + room.left() + room.right(), int(std::ceil(height)) + room.top() + room.bottom());
}

QSize GlassMenuButton::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    const double textWidth = text().isEmpty() ? 0 : QFontMetricsF(labelFont()).horizontalAdvance(shownLabel());
    // Only the label shrinks, and at least 28 points of it stay. A label 100 wide saves 72, and
    // the minimum becomes hint − 72. A label 20 wide saves nothing.
    const int saved = int(std::floor(std::max(0.0, textWidth - minimumTextWidth)));
    return QSize(hint.width() - saved, hint.height());
}

void GlassMenuButton::resizeEvent(QResizeEvent* event)
{
    QToolButton::resizeEvent(event);
    followElision();
}

void GlassMenuButton::actionEvent(QActionEvent* event)
{
    QToolButton::actionEvent(event);
    // When actions are added or removed, the button asks its layout to measure it again.
    updateGeometry();
}

void GlassMenuButton::followElision()
{
    // The tooltip is touched only when the elided state flips, not on every resize.
    const bool elided = !text().isEmpty() && width() < sizeHint().width();
    if (elided == m_elided)
        return;
    m_elided = elided;
    setToolTip(elided ? PlainText::toolTip(shownLabel()) : QString());
}

void GlassMenuButton::paintEvent(QPaintEvent*)
{
    // setTextPoints() and text changes never call followElision(), so paint checks again before
    // drawing with a state that may be stale.
    if (m_elided != (!text().isEmpty() && width() < sizeHint().width()))
        followElision();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (!isEnabled())
        painter.setOpacity(0.5);
    // The body is the button without its shadow margins; the shadow is drawn outside this rect.
    const QRectF body = QRectF(rect().marginsRemoved(shadow()));
    const bool pressed = isDown();
    if (m_look == Look::bordered) {
        Glass::drawShadow(painter, body, -1, QColor(0, 0, 0, 26), 4, QPointF(0, 2));
        Glass::fillMaterial(painter, body, -1, Glass::Material::ultraThin);
        // The white overlay's alpha is 20 at rest, 28 under the mouse, and 36 while pressed.
        Glass::fillShape(painter, body, -1, QColor(255, 255, 255, pressed ? 36 : underMouse() ? 28 : 20));
        Glass::strokeInner(painter, body, -1, 0.85,
                           Glass::verticalGradient(QColor(255, 255, 255, 87), QColor(255, 255, 255, 26)));
    } else if (pressed || underMouse()) {
        // The borderless look draws nothing at rest and a soft rounded highlight with corner
        // radius 6 on hover or press.
        Glass::fillShape(painter, body, 6, QColor(255, 255, 255, pressed ? 26 : 14));
    }

    const double paddingX = m_look == Look::bordered ? borderedPaddingX : borderlessPaddingX;
    const QColor colour = TWPalette::primary();
    double x = body.left() + paddingX;
    // The chevron's room is taken off the right before the label is placed, so a narrow button
    // elides the label and never covers the chevron.
    const double right = body.right() - paddingX - KitPainting::chevronRoom;
    if (!icon().isNull()) {
        const int side = int(std::ceil(m_textPoints));
        const QPixmap pixmap = icon().pixmap(QSize(side, side), devicePixelRatioF());
        painter.drawPixmap(QRectF(x, body.center().y() - side / 2.0, side, side), pixmap, QRectF(pixmap.rect()));
        x += m_textPoints + menuIconSpacing;
    }
    if (!text().isEmpty()) {
        const QFont font = labelFont();
        painter.setFont(font);
        painter.setPen(colour);
        // The width is clamped to zero, so when the icon already reaches the chevron the label
        // draws nothing instead of getting a negative rect.
        const QRectF textRect(x, body.top(), std::max(0.0, right - x), body.height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetricsF(font).elidedText(shownLabel(), Qt::ElideRight, textRect.width()));
    }
    // The chevron is drawn last, in the secondary colour, at the right end of the body.
    KitPainting::drawChevron(painter, QRectF(right, body.top(), KitPainting::chevronRoom, body.height()),
                             KitPainting::Chevron::down, TWPalette::secondary());
}

} // namespace tw
