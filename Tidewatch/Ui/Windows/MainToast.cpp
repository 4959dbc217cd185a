#include "Ui/Windows/MainToast.h"

#include "Ui/DesignSystem/DesignSystem.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace tw {

namespace {
constexpr double textPoints = 12.5;
constexpr double spacing = 8;
constexpr double horizontalPadding = 16;
constexpr double verticalPadding = 10;
constexpr int bottomGap = 18;
constexpr double shadowBlur = 14;
const QPointF shadowOffset(0, 6);
constexpr double response = 0.3;
constexpr double damping = 0.85;

QFont textFont() { return DarkLook::designFont(textPoints, QFont::DemiBold); }
} // namespace

MainToast::MainToast(QWidget* parent) : QWidget(parent), m_animation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_animation->setEasingCurve(springCurve(response, damping));
    m_animation->setDuration(springDurationMs(response, damping));
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_presence = value.toDouble();
        emit presenceChanged();
        update();
    });
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        if (!m_presented)
            hide();
    });
    hide();
}

const QColor& MainToast::tint() const
{
    return m_isError ? TWPalette::dangerPrimary() : TWPalette::connectedPrimary();
}

const char* MainToast::symbolName() const { return m_isError ? "xmark.octagon.fill" : "checkmark.circle.fill"; }

void MainToast::present(const QString& message, bool isError)
{
    const bool changed = message != m_message || isError != m_isError || !m_presented;
    if (message != m_message || m_size.isEmpty()) {
        m_message = message;
        m_size = measure();
    }
    m_isError = isError;
    m_presented = true;
    resize(sizeHint());
    show();
    raise();
    if (changed)
        animateTo(1);
    update();
}

void MainToast::dismiss()
{
    if (!m_presented)
        return;
    m_presented = false;
    animateTo(0);
}

void MainToast::animateTo(double target)
{
    m_animation->stop();
    // A replaced message comes in again from a little lower, so the change is seen.
    const double start = (target == 1 && m_presence >= 1) ? 0.6 : m_presence;
    m_animation->setStartValue(start);
    m_animation->setEndValue(target);
    m_animation->start();
}

// Measured once per message: the detail area places the toast on every frame of its spring.
QSize MainToast::measure() const
{
    const QFontMetricsF metrics(textFont());
    const double width = textPoints + spacing + metrics.horizontalAdvance(m_message) + 2 * horizontalPadding;
    const double height = std::max(metrics.height(), textPoints) + 2 * verticalPadding;
    const QMargins shadow = Glass::shadowMargins(shadowBlur, shadowOffset);
    return QSize(int(std::ceil(width)) + shadow.left() + shadow.right(),
                 int(std::ceil(height)) + shadow.top() + shadow.bottom());
}

QSize MainToast::sizeHint() const { return m_size.isEmpty() ? measure() : m_size; }

QPoint MainToast::positionIn(const QSize& area) const
{
    const QSize size = sizeHint();
    const QMargins shadow = Glass::shadowMargins(shadowBlur, shadowOffset);
    const int restingY = area.height() - bottomGap - (size.height() - shadow.bottom());
    const int hiddenY = area.height() + shadow.top();
    const int y = int(std::lround(hiddenY + (restingY - hiddenY) * m_presence));
    return QPoint((area.width() - size.width()) / 2, y);
}

void MainToast::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(std::clamp(m_presence, 0.0, 1.0));
    const QRectF capsule(rect().marginsRemoved(Glass::shadowMargins(shadowBlur, shadowOffset)));
    Glass::drawShadow(painter, capsule, -1, QColor(0, 0, 0, 46), shadowBlur, shadowOffset);
    Glass::fillMaterial(painter, capsule, -1, Glass::Material::regular);
    Glass::strokeInner(painter, capsule, -1, 0.85, TWPalette::withOpacity(tint(), 0.45));
    double x = capsule.left() + horizontalPadding;
    Symbols::draw(painter, QRectF(x, capsule.top(), textPoints, capsule.height()), symbolName(), textPoints, tint());
    x += textPoints + spacing;
    painter.setFont(textFont());
    painter.setPen(TWPalette::primary());
    painter.drawText(QRectF(x, capsule.top(), capsule.right() - x, capsule.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     m_message);
}

} // namespace tw
