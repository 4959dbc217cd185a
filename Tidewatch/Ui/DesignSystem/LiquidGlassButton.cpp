/*
 * The kit's capsule button. sizeHint() and paintEvent() lay out the same row, an optional symbol
 * then the text, so the size asked for fits what is drawn. A spring-eased QVariantAnimation moves
 * m_pressProgress between 0 and 1 on pressed and released, and paintEvent scales and fades the
 * capsule from that value. Room for the drawn shadow is kept inside the widget through
 * shadowRoom(), which both sizeHint() and capsuleRect() use.
 */
#include "Ui/DesignSystem/LiquidGlassButton.h"

#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/PlainText.h"
#include "Ui/DesignSystem/SpringAnimation.h"
#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace tw {

namespace {
constexpr double iconSpacing = 6;
constexpr double pressResponse = 0.22;
constexpr double pressDamping = 0.78;

// Blur is 8 when prominent and 4 otherwise. These are the same numbers paintEvent passes to
// drawShadow, so the margins match the shadow drawn.
double shadowBlur(const LiquidGlassButtonStyle& style) { return style.prominent ? 8 : 4; }
} // namespace

QMargins LiquidGlassButtonStyle::shadowMargins() const
{
    return Glass::shadowMargins(shadowBlur(*this), QPointF(0, 2));
}

LiquidGlassButton::LiquidGlassButton(const QString& text, std::optional<Symbol> systemImage,
                                     LiquidGlassButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), m_systemImage(systemImage), m_style(style)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    // A fixed policy, together with minimumSizeHint returning sizeHint, keeps the button at
    // exactly its hint size.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    m_pressAnimation = new QVariantAnimation(this);
    m_pressAnimation->setEasingCurve(springCurve(pressResponse, pressDamping));
    m_pressAnimation->setDuration(springDurationMs(pressResponse, pressDamping));
    // Each animation tick stores the value and repaints. No other code writes m_pressProgress.
    connect(m_pressAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_pressProgress = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { animatePress(true); });
    connect(this, &QAbstractButton::released, this, [this] { animatePress(false); });
}

LiquidGlassButton::LiquidGlassButton(const QString& text, LiquidGlassButtonStyle style, QWidget* parent)
    : LiquidGlassButton(text, std::nullopt, style, parent)
{
}

void LiquidGlassButton::setButtonStyle(const LiquidGlassButtonStyle& style)
{
    if (style == m_style)
        return;
    m_style = style;
    updateGeometry();
    update();
}

void LiquidGlassButton::setDisabledLook(DisabledLook look)
{
    if (look == m_disabledLook)
        return;
    m_disabledLook = look;
    update();
}

void LiquidGlassButton::setSystemImage(std::optional<Symbol> symbol)
{
    if (symbol == m_systemImage)
        return;
    m_systemImage = symbol;
    updateGeometry();
    update();
}

void LiquidGlassButton::animatePress(bool down)
{
    // The animation restarts from the current progress, not from 0 or 1. A release in the middle
    // of a press therefore springs back from where the capsule is, without a jump.
    m_pressAnimation->stop();
    m_pressAnimation->setStartValue(m_pressProgress);
    m_pressAnimation->setEndValue(down ? 1.0 : 0.0);
    m_pressAnimation->start();
}

QString LiquidGlassButton::shownLabel() const { return PlainText::shownText(text()); }

QFont LiquidGlassButton::labelFont() const { return DarkLook::designFont(m_style.fontPoints(), QFont::DemiBold); }

QColor LiquidGlassButton::labelColor() const
{
    return m_style.prominent ? QColor(Qt::white) : TWPalette::primary();
}

QSize LiquidGlassButton::sizeHint() const
{
    const QFontMetricsF metrics(labelFont());
    // Measures shownLabel(), the label as drawn, not the raw mnemonic text.
    double width = text().isEmpty() ? 0 : metrics.horizontalAdvance(shownLabel());
    const double points = m_style.fontPoints();
    // The symbol is a square the size of the font's point size. The 6 of spacing is added only
    // when text follows.
    if (m_systemImage)
        width += points + (text().isEmpty() ? 0 : iconSpacing);
    // The height is at least the symbol's size. For example, a non-compact button with text 50
    // wide and a symbol is 50 + 12.5 + 6 + 2·14 = 96.5, rounded up to 97, plus the shadow margins.
    const double height = std::max(metrics.height(), points);
    const QMargins shadow = shadowRoom();
    return QSize(int(std::ceil(width + 2 * m_style.horizontalPadding())) + shadow.left() + shadow.right(),
                 int(std::ceil(height + 2 * m_style.verticalPadding())) + shadow.top() + shadow.bottom());
}

QRectF LiquidGlassButton::capsuleRect() const { return QRectF(rect().marginsRemoved(shadowRoom())); }

void LiquidGlassButton::setRoomForProminentLook(bool keep)
{
    if (keep == m_roomForProminentLook)
        return;
    m_roomForProminentLook = keep;
    updateGeometry();
    update();
}

QMargins LiquidGlassButton::shadowRoom() const
{
    const QMargins own = m_style.shadowMargins();
    // Without the flag, or when already prominent, the button's own margins are enough.
    if (!m_roomForProminentLook || m_style.prominent)
        return own;
    LiquidGlassButtonStyle prominent = m_style;
    prominent.prominent = true;
    const QMargins wide = prominent.shadowMargins();
    // The per-side maximum of the own and prominent margins, so switching looks never changes the
    // size.
    return QMargins(std::max(own.left(), wide.left()), std::max(own.top(), wide.top()),
                    std::max(own.right(), wide.right()), std::max(own.bottom(), wide.bottom()));
}

void LiquidGlassButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The disabled dimming applies first; the press fade on the next lines multiplies onto it.
    painter.setOpacity(drawnOpacity());
    const QRectF capsule = capsuleRect();
    // Fully pressed gives scale 0.965 and opacity × 0.9.
    const double scale = 1 - 0.035 * m_pressProgress;
    painter.setOpacity(painter.opacity() * (1 - 0.1 * m_pressProgress));
    const QPointF centre = capsule.center();
    // Translating to the centre, scaling and translating back shrinks the capsule in place, not
    // toward its top-left corner.
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);

    if (m_style.prominent) {
        Glass::drawShadow(painter, capsule, -1, TWPalette::withOpacity(m_style.tint, 0.28), 8, QPointF(0, 2));
        Glass::fillShape(painter, capsule, -1,
                         Glass::diagonalGradient(m_style.tint, TWPalette::withOpacity(m_style.tint, 0.8)));
        Glass::strokeInner(painter, capsule, -1, 0.85,
                           Glass::verticalGradient(QColor(255, 255, 255, 140), QColor(255, 255, 255, 41)));
    } else {
        Glass::drawShadow(painter, capsule, -1, QColor(0, 0, 0, 26), 4, QPointF(0, 2));
        Glass::fillMaterial(painter, capsule, -1, Glass::Material::ultraThin);
        Glass::fillShape(painter, capsule, -1, QColor(255, 255, 255, 20));
        Glass::strokeInner(painter, capsule, -1, 0.85,
                           Glass::verticalGradient(QColor(255, 255, 255, 87), QColor(255, 255, 255, 26)));
    }

    const QFont font = labelFont();
    const QFontMetricsF metrics(font);
    const double points = m_style.fontPoints();
    const QString shown = shownLabel();
    const double textWidth = shown.isEmpty() ? 0 : metrics.horizontalAdvance(shown);
    // The spacing test uses text().isEmpty(), as sizeHint does, so painting and sizing agree.
    const double iconWidth = !m_systemImage ? 0 : points + (text().isEmpty() ? 0 : iconSpacing);
    // Symbol and text are centred together as one run: x starts half their combined width left of
    // centre.
    double x = capsule.center().x() - (textWidth + iconWidth) / 2;
    const QColor colour = labelColor();
    if (m_systemImage) {
        Symbols::draw(painter, QRectF(x, capsule.top(), points, capsule.height()), *m_systemImage, points, colour);
        x += iconWidth;
    }
    if (!text().isEmpty()) {
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QRectF(x, capsule.top(), textWidth + 1, capsule.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         shown);
    }
}

} // namespace tw
