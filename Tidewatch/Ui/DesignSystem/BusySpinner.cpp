/*
 * Draws an indeterminate spinner: a looping animation moves an angle from 0 to 360 once per
 * turnMs, and each new value stores the angle and repaints. The widget starts the animation when
 * it is shown and stops it when it is hidden. Each paint draws a faint full ring and a 100-degree
 * arc at the current angle.
 */
#include "Ui/DesignSystem/BusySpinner.h"

#include "Ui/DesignSystem/TWPalette.h"

#include <QPainter>
#include <QVariantAnimation>

namespace tw {

namespace {
constexpr int turnMs = 1000;
} // namespace

BusySpinner::BusySpinner(Size size, QWidget* parent)
    : QWidget(parent), m_size(size), m_color(TWPalette::secondary()), m_turn(new QVariantAnimation(this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    m_turn->setDuration(turnMs);
    // A count of -1 loops until hideEvent stops it.
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_angle = value.toDouble();
        update();
    });
}

void BusySpinner::setColor(const QColor& color)
{
    // An equal colour skips the repaint.
    if (color == m_color)
        return;
    m_color = color;
    update();
}

bool BusySpinner::isSpinning() const { return m_turn->state() == QAbstractAnimation::Running; }

QSize BusySpinner::sizeHint() const { return m_size == Size::mini ? QSize(12, 12) : QSize(16, 16); }

void BusySpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_turn->start();
}

void BusySpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_turn->stop();
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The ring uses the shorter side, so it stays circular and centred in a widget that is not
    // square.
    const double side = std::min(width(), height());
    const double pen = m_size == Size::mini ? 1.6 : 2.0;
    // Insets the ring by half the pen width so the stroke stays inside the widget.
    const QRectF ring(QRectF((width() - side) / 2, (height() - side) / 2, side, side)
                          .adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2));
    painter.setPen(QPen(TWPalette::withOpacity(m_color, 0.22), pen));
    painter.drawEllipse(ring);
    // At angle 0 the arc starts at twelve o'clock (90 degrees). At angle 90 it starts at three
    // o'clock. It always sweeps 100 degrees clockwise.
    painter.setPen(QPen(m_color, pen, Qt::SolidLine, Qt::RoundCap));
    // Angles in 1/16 degree, counter-clockwise from three o'clock: turn clockwise.
    painter.drawArc(ring, int((90 - m_angle) * 16), -100 * 16);
}

} // namespace tw
