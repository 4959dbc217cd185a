/*
 * Draws a frosted-glass card and holds its content in a vertical layout whose margins are the
 * shadow room plus the padding. The background (shadow, material, optional tint, inner border) is
 * painted into a pixmap once. Each paint event copies only the exposed part of that pixmap, until
 * the size, tint or device pixel ratio changes. The static helpers subtract the shadow room from
 * design gaps and insets, so the visible glass of neighbouring cards keeps the intended distance.
 * placeholderOrContentColumn builds a tab body out of these cards.
 */
#include "Ui/DesignSystem/ConcentricContentCard.h"

#include <algorithm>

#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {
// shadowMargins() and drawShadow share these values, so the room reserved matches the shadow
// drawn.
constexpr double shadowBlur = 14;
const QPointF shadowOffset(0, 5);
} // namespace

ConcentricContentCard::ConcentricContentCard(double cornerRadius, double padding, std::optional<QColor> tintOverlay,
                                             QWidget* parent)
    : QWidget(parent), m_cornerRadius(cornerRadius), m_padding(padding), m_tintOverlay(std::move(tintOverlay)),
      m_layout(new QVBoxLayout(this))
{
    const QMargins shadow = shadowMargins();
    // The padding is rounded to whole pixels for the layout margins; 14.5 becomes 15.
    const int pad = int(std::lround(padding));
    m_layout->setContentsMargins(shadow.left() + pad, shadow.top() + pad, shadow.right() + pad,
                                 shadow.bottom() + pad);
    m_layout->setSpacing(Spacing::regular);
}

void ConcentricContentCard::setTintOverlay(std::optional<QColor> tint)
{
    // An equal tint, including two empty ones, skips the repaint. A change reaches the cache
    // through the m_backgroundTint comparison in paintEvent.
    if (tint == m_tintOverlay)
        return;
    m_tintOverlay = std::move(tint);
    update();
}

QMargins ConcentricContentCard::shadowMargins() { return Glass::shadowMargins(shadowBlur, shadowOffset); }

int ConcentricContentCard::stackedSpacing(int gap)
{
    const QMargins shadow = shadowMargins();
    // Each card's shadow room already separates the glass. For example, with 9 above and 19 below,
    // a gap of 32 gives spacing 4, and a gap of 20 clamps to 0.
    return std::max(0, gap - shadow.top() - shadow.bottom());
}

int ConcentricContentCard::besideSpacing(int gap)
{
    const QMargins shadow = shadowMargins();
    return std::max(0, gap - shadow.left() - shadow.right());
}

QMargins ConcentricContentCard::insetMargins(int inset)
{
    const QMargins shadow = shadowMargins();
    // Each side is reduced and clamped on its own, because the shadow room differs per side.
    return QMargins(std::max(0, inset - shadow.left()), std::max(0, inset - shadow.top()),
                    std::max(0, inset - shadow.right()), std::max(0, inset - shadow.bottom()));
}

QRectF ConcentricContentCard::glassRect() const { return QRectF(rect().marginsRemoved(shadowMargins())); }

void ConcentricContentCard::paintBackground(QPainter& painter) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF glass = glassRect();
    // Order matters: the shadow goes first so the material covers it, and the border goes last so
    // it sits on top.
    Glass::drawShadow(painter, glass, m_cornerRadius, QColor(0, 0, 0, 20), shadowBlur, shadowOffset);
    Glass::fillMaterial(painter, glass, m_cornerRadius, Glass::Material::regular);
    if (m_tintOverlay)
        Glass::fillShape(painter, glass, m_cornerRadius, TWPalette::withOpacity(*m_tintOverlay, 0.08));
    Glass::strokeInner(painter, glass, m_cornerRadius, 0.75,
                       Glass::diagonalGradient(QColor(255, 255, 255, 77), QColor(255, 255, 255, 20)));
}

void ConcentricContentCard::paintEvent(QPaintEvent* event)
{
    // The glass is drawn once per size and tint; a child that repaints (a
    // figure rolling in) then only costs a copy of the part behind it.
    const qreal ratio = devicePixelRatioF();
    // Including the ratio in the check means moving to a screen with another scale repaints the
    // cache sharp, instead of reusing a pixmap of the wrong resolution.
    if (m_background.isNull() || m_backgroundSize != size() || m_backgroundTint != m_tintOverlay
        || m_background.devicePixelRatio() != ratio) {
        // The pixmap is sized in device pixels: a 300x200 card at ratio 2 becomes 600x400.
        m_background = QPixmap(size() * ratio);
        m_background.setDevicePixelRatio(ratio);
        // A transparent fill keeps the shadow-margin corners outside the glass see-through.
        m_background.fill(Qt::transparent);
        QPainter backgroundPainter(&m_background);
        paintBackground(backgroundPainter);
        m_backgroundSize = size();
        m_backgroundTint = m_tintOverlay;
    }
    QPainter painter(this);
    const QRect area = event->rect();
    // The source rectangle is the exposed area scaled into the pixmap's device pixels, so only
    // that part is copied.
    painter.drawPixmap(area, m_background,
                       QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio).toAlignedRect());
}

QVBoxLayout* placeholderOrContentColumn(QWidget* view, QWidget* placeholder, QWidget* content)
{
    auto* root = new QVBoxLayout(view);
    root->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    // Both layouts use stackedSpacing, so the card shadows' room counts toward the card gap.
    root->setSpacing(ConcentricContentCard::stackedSpacing(Spacing::cards));
    root->addWidget(placeholder);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    column->setSpacing(ConcentricContentCard::stackedSpacing(Spacing::cards));
    root->addWidget(content);
    // The stretch keeps whichever child is shown at the top.
    root->addStretch(1);
    // The returned column belongs to content; the caller adds its cards there.
    return column;
}

} // namespace tw
