/*
 * Shows one message at a time as a glass capsule that slides up and fades in. present and dismiss
 * set the message and tint, then animate m_presence toward 1 or 0; the widget hides itself once a
 * dismissal finishes. Each frame emits presenceChanged; positionIn turns presence into a vertical
 * position, and paintEvent turns it into opacity. measure() computes the size only when the
 * message or the width limit changes, and caches it in m_size for sizeHint. The widget ignores the
 * mouse, so clicks reach what lies beneath it.
 */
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
constexpr double toastHorizontalPadding = 16;
constexpr double toastVerticalPadding = 10;
constexpr int bottomGap = 18;
constexpr double toastShadowBlur = 14;
const QPointF toastShadowOffset(0, 6);
constexpr double response = 0.3;
constexpr double damping = 0.85;

QFont textFont() { return DarkLook::designFont(textPoints, QFont::DemiBold); }

// Words wrap where they may; a run without a break (a long path) wraps anywhere.
int wrapFlags(const QFontMetricsF& metrics, const QString& message, double width)
{
    // The huge height leaves only the width to constrain the measured text.
    const QRectF bound(0, 0, width, 1e6);
    // If word wrapping fits the width, allowing half a point for rounding, words break at spaces;
    // otherwise some single word is wider than the width, so breaks may fall anywhere.
    if (metrics.boundingRect(bound, Qt::TextWordWrap, message).width() <= width + 0.5)
        return Qt::TextWordWrap;
    return Qt::TextWrapAnywhere;
}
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
    // Measures the empty message so the widget has a one-line chrome size before the first
    // present.
    m_size = measure();
    hide();
}

const QColor& MainToast::tint() const
{
    return m_isError ? TWPalette::dangerPrimary() : TWPalette::connectedPrimary();
}

Symbol MainToast::symbol() const { return m_isError ? Symbol::xmarkOctagonFill : Symbol::checkmarkCircleFill; }

void MainToast::present(const QString& outside, bool isError)
{
    // A toast wraps its words itself: a line end from outside is a blank.
    const QString message = PlainText::shown(outside);
    // A toast that is being dismissed counts as changed, so presenting it again brings it back in
    // even with the same text.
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
    // Presenting the same message again while it is shown only raises it; the spring does not
    // restart.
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

void MainToast::setWidthLimit(int width)
{
    if (width == m_widthLimit)
        return;
    m_widthLimit = width;
    // With no message the size waits for present, which measures again when the text differs.
    if (!m_message.isEmpty()) {
        m_size = measure();
        resize(m_size);
        update();
    }
}

// Measured once per message and limit: the detail area places the toast on every frame of its spring.
QSize MainToast::measure()
{
    const QFontMetricsF metrics(textFont());
    const QMargins shadow = Glass::shadowMargins(toastShadowBlur, toastShadowOffset);
    // Symbol slot, gap and both paddings: 12.5 + 8 + 32 = 52.5 points around the text.
    const double chrome = textPoints + spacing + 2 * toastHorizontalPadding;
    const double lineHeight = std::max(metrics.height(), textPoints);
    double textWidth = metrics.horizontalAdvance(m_message);
    double textHeight = lineHeight;
    m_lines = 1;
    if (m_widthLimit > 0) {
        // Text room is the limit less the shadows and chrome, but never below four symbol widths
        // (50 points), so a tiny limit still leaves readable lines.
        const double room = std::max(textPoints * 4, m_widthLimit - shadow.left() - shadow.right() - chrome);
        if (textWidth > room) {
            const QRectF wrapped =
                metrics.boundingRect(QRectF(0, 0, room, 1e6), wrapFlags(metrics, m_message, room), m_message);
            textWidth = std::min(room, wrapped.width());
            textHeight = std::max(lineHeight, wrapped.height());
            // Line count is the wrapped height over the line spacing, rounded and at least 1; a
            // wrapped height of three spacings gives 3.
            m_lines = std::max(1, int(std::lround(textHeight / metrics.lineSpacing())));
        }
    }
    return QSize(int(std::ceil(textWidth + chrome)) + shadow.left() + shadow.right(),
                 int(std::ceil(textHeight + 2 * toastVerticalPadding)) + shadow.top() + shadow.bottom());
}

QSize MainToast::sizeHint() const { return m_size; }

QRectF MainToast::textRect(const QRectF& body) const
{
    const double x = body.left() + toastHorizontalPadding + textPoints + spacing;
    return QRectF(x, body.top() + toastVerticalPadding, body.right() - toastHorizontalPadding - x,
                  body.height() - 2 * toastVerticalPadding);
}

QPoint MainToast::positionIn(const QSize& area) const
{
    const QSize size = sizeHint();
    const QMargins shadow = Glass::shadowMargins(toastShadowBlur, toastShadowOffset);
    // At rest, the capsule's bottom edge (shadow excluded) sits 18 points above the area's bottom.
    // When hidden, the top shadow starts just below the area. Presence 0.5 lands midway between
    // the two.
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
    // Opacity follows presence; the clamp keeps an overshooting spring value inside 0 to 1.
    painter.setOpacity(std::clamp(m_presence, 0.0, 1.0));
    const QRectF capsule(rect().marginsRemoved(Glass::shadowMargins(toastShadowBlur, toastShadowOffset)));
    const QFontMetricsF metrics(textFont());
    // One line is a capsule; more keep the capsule's ends as corners.
    const double radius = (std::max(metrics.height(), textPoints) + 2 * toastVerticalPadding) / 2;
    Glass::drawShadow(painter, capsule, radius, QColor(0, 0, 0, 46), toastShadowBlur, toastShadowOffset);
    Glass::fillMaterial(painter, capsule, radius, Glass::Material::regular);
    Glass::strokeInner(painter, capsule, radius, 0.85, TWPalette::withOpacity(tint(), 0.45));
    const QRectF text = textRect(capsule);
    // The symbol sits beside the first line.
    const QRectF firstLine(capsule.left() + toastHorizontalPadding, text.top(), textPoints,
                           std::max(metrics.height(), textPoints));
    Symbols::draw(painter, firstLine, symbol(), textPoints, tint());
    painter.setFont(textFont());
    painter.setPen(TWPalette::primary());
    // Multi-line text is wrapped again by the rule measure used, at the drawn width, so the lines
    // match the measured height.
    const int flags = m_lines > 1 ? wrapFlags(metrics, m_message, text.width()) : Qt::TextSingleLine;
    painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | flags, m_message);
}

} // namespace tw
