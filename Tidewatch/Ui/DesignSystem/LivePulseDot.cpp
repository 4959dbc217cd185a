#include "Ui/DesignSystem/LivePulseDot.h"

#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/TWPalette.h"
#include "Ui/DesignSystem/WindowStateWatch.h"

#include <QEvent>
#include <QPainter>
#include <QTimerEvent>

namespace tw {

LivePulseDot::LivePulseDot(const QColor& color, bool isAnimating, QWidget* parent)
    : QWidget(parent), m_color(color), m_isAnimating(isAnimating), m_easing(QEasingCurve::BezierSpline)
{
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    // The platform's ease-out: a cubic Bézier through (0.58, 1).
    m_easing.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
}

void LivePulseDot::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void LivePulseDot::setAnimating(bool animating)
{
    if (animating == m_isAnimating)
        return;
    m_isAnimating = animating;
    followFlag();
    update();
}

bool LivePulseDot::isPulsing() const { return m_frames.isActive(); }

bool LivePulseDot::windowMinimised() const
{
    const QWidget* top = window();
    return top && top->isMinimized();
}

void LivePulseDot::followFlag()
{
    const bool run = m_isAnimating && isVisible() && !windowMinimised();
    if (run && !isPulsing()) {
        m_progress = 0;
        m_clock.start();
        m_frames.start(frameMs, Qt::CoarseTimer, this);
    } else if (!run && isPulsing()) {
        m_frames.stop();
        m_progress = 0;
    }
}

void LivePulseDot::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_frames.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    const double phase = double(m_clock.elapsed() % periodMs) / periodMs;
    m_progress = m_easing.valueForProgress(phase);
    update();
}

bool LivePulseDot::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::WindowStateChange)
        followFlag();
    return QWidget::eventFilter(watched, event);
}

void LivePulseDot::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    watchTopLevelWindow(this, m_watchedWindow);
    followFlag();
}

void LivePulseDot::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    followFlag();
}

void LivePulseDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(side / 2.0, side / 2.0);
    if (m_isAnimating) {
        const double diameter = dotDiameter + (side - dotDiameter) * m_progress;
        painter.setPen(Qt::NoPen);
        painter.setBrush(TWPalette::withOpacity(m_color, 0.42 * (1 - m_progress)));
        painter.drawEllipse(centre, diameter / 2, diameter / 2);
    }
    const QRectF dot(centre.x() - dotDiameter / 2, centre.y() - dotDiameter / 2, dotDiameter, dotDiameter);
    if (m_shadow.isNull() || m_shadowColor != m_color) {
        // Kept here: looking the glow up in the shared cache costs a key string on every frame.
        m_shadow = Glass::shadowPixmap(dot.size().toSize(), -1, TWPalette::withOpacity(m_color, 0.55), shadowBlur);
        m_shadowColor = m_color;
    }
    const int pad = Glass::shadowPad(shadowBlur);
    painter.drawPixmap(dot.topLeft() - QPointF(pad, pad), m_shadow);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(dot);
}

} // namespace tw
