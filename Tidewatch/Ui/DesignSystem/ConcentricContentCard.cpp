#include "Ui/DesignSystem/ConcentricContentCard.h"

#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {
constexpr double shadowBlur = 14;
const QPointF shadowOffset(0, 5);
} // namespace

ConcentricContentCard::ConcentricContentCard(double cornerRadius, double padding, std::optional<QColor> tintOverlay,
                                             QWidget* parent)
    : QWidget(parent), m_cornerRadius(cornerRadius), m_padding(padding), m_tintOverlay(std::move(tintOverlay)),
      m_layout(new QVBoxLayout(this))
{
    const QMargins shadow = shadowMargins();
    const int pad = int(std::lround(padding));
    m_layout->setContentsMargins(shadow.left() + pad, shadow.top() + pad, shadow.right() + pad,
                                 shadow.bottom() + pad);
    m_layout->setSpacing(10);
}

void ConcentricContentCard::setTintOverlay(std::optional<QColor> tint)
{
    if (tint == m_tintOverlay)
        return;
    m_tintOverlay = std::move(tint);
    update();
}

QMargins ConcentricContentCard::shadowMargins() { return Glass::shadowMargins(shadowBlur, shadowOffset); }

QRectF ConcentricContentCard::glassRect() const { return QRectF(rect().marginsRemoved(shadowMargins())); }

void ConcentricContentCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF glass = glassRect();
    Glass::drawShadow(painter, glass, m_cornerRadius, QColor(0, 0, 0, 20), shadowBlur, shadowOffset);
    Glass::fillMaterial(painter, glass, m_cornerRadius, Glass::Material::regular);
    if (m_tintOverlay)
        Glass::fillShape(painter, glass, m_cornerRadius, TWPalette::withOpacity(*m_tintOverlay, 0.08));
    Glass::strokeInner(painter, glass, m_cornerRadius, 0.75,
                       Glass::diagonalGradient(QColor(255, 255, 255, 77), QColor(255, 255, 255, 20)));
}

} // namespace tw
