/*
 * A small dot that, while animating, repeats a halo growing from the dot out to the widget's side
 * and fading away. The halo moves in haloSteps discrete steps timed on an ease-out curve over
 * periodMs. stepStarts() holds the millisecond each step begins. A precise timer is restarted for
 * the next step boundary, and each tick reads the step from the elapsed clock. The timer runs only
 * while animating, visible and not in a minimised window; every change to those goes through
 * followFlag(). Step pictures are cached for one colour and device pixel ratio at a time.
 */
#include "Ui/DesignSystem/LivePulseDot.h"

#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/TWPalette.h"
#include "Ui/DesignSystem/WindowStateWatch.h"

#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>

namespace tw {

LivePulseDot::LivePulseDot(const QColor& color, bool isAnimating, QWidget* parent)
    : QWidget(parent), m_color(color), m_isAnimating(isAnimating)
{
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

const std::array<int, LivePulseDot::haloSteps + 1>& LivePulseDot::stepStarts()
{
    // The table is built once, on the first call, and shared by every dot, since it depends only
    // on constants.
    static const std::array<int, haloSteps + 1> starts = [] {
        // The platform's ease-out: a cubic Bézier through (0.58, 1).
        QEasingCurve easing(QEasingCurve::BezierSpline);
        easing.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        std::array<int, haloSteps + 1> table{};
        // Step k shows the halo at k / haloSteps of its way: from the first
        // millisecond the curve is nearer that than the step before.
        for (int step = 1; step <= haloSteps; ++step) {
            const double reached = (step - 0.5) / haloSteps;
            // The search starts at the previous step's start because the curve never falls, so the
            // starts never decrease. A value never reached would land at periodMs.
            int low = table[step - 1], high = periodMs;
            // A binary search for the first millisecond whose eased value reaches the threshold.
            while (low < high) {
                const int middle = (low + high) / 2;
                if (easing.valueForProgress(double(middle) / periodMs) >= reached)
                    high = middle;
                else
                    low = middle + 1;
            }
            table[step] = low;
        }
        return table;
    }();
    return starts;
}

int LivePulseDot::stepAt(int phaseMs)
{
    const auto& starts = stepStarts();
    // upper_bound from index 1 finds the first start beyond the phase; one less is the step whose
    // start is at or before it. For example, with starts 0, 40, 90, phase 50 gives step 1.
    return int(std::upper_bound(starts.begin() + 1, starts.end(), phaseMs) - starts.begin()) - 1;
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
        // The clock is restarted with step 0, so each fresh run begins with the halo at the dot.
        m_step = 0;
        m_clock.start();
        scheduleNextStep();
    } else if (!run && isPulsing()) {
        m_frames.stop();
        m_step = 0;
    }
}

void LivePulseDot::scheduleNextStep()
{
    // The next step begins at its own moment, or the period starts again.
    const int phase = int(m_clock.elapsed() % periodMs);
    const auto& starts = stepStarts();
    // After the last step, the next boundary is the end of the period.
    const int next = m_step < haloSteps ? starts[m_step + 1] : periodMs;
    // If the clock has already passed the next start (a late timer), it waits for the period to
    // wrap instead. The wait is never less than 1 ms.
    m_frames.start(std::max(1, (next > phase ? next : periodMs) - phase), Qt::PreciseTimer, this);
}

void LivePulseDot::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_frames.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // The step comes from the clock, so a late timer shows where the pulse is.
    const int step = stepAt(int(m_clock.elapsed() % periodMs));
    // Repaints only when the step actually changes.
    if (step != m_step) {
        m_step = step;
        update();
    }
    scheduleNextStep();
}

bool LivePulseDot::eventFilter(QObject* watched, QEvent* event)
{
    // A WindowStateChange on the watched top-level window, such as minimising or restoring it,
    // re-decides whether the timer runs.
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

const QPixmap& LivePulseDot::picture(int step, qreal ratio)
{
    // A new colour or ratio drops every cached picture, since each was drawn with the old values.
    if (m_picturesColor != m_color || m_picturesRatio != ratio) {
        m_pictures = {};
        m_picturesColor = m_color;
        m_picturesRatio = ratio;
    }
    QPixmap& picture = m_pictures[std::size_t(step)];
    if (!picture.isNull())
        return picture;
    // The pixmap is sized in device pixels and tagged with the ratio, so it draws at side × side
    // logical pixels.
    picture = QPixmap(QSize(side, side) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(side / 2.0, side / 2.0);
    const double progress = double(step) / haloSteps;
    // The last step draws no halo: progress 1 would mean full size at opacity 0.
    if (step < haloSteps) {
        // The diameter grows linearly from dotDiameter to side while the opacity falls from 0.42
        // to 0.
        const double diameter = dotDiameter + (side - dotDiameter) * progress;
        painter.setPen(Qt::NoPen);
        painter.setBrush(TWPalette::withOpacity(m_color, 0.42 * (1 - progress)));
        painter.drawEllipse(centre, diameter / 2, diameter / 2);
    }
    const QRectF dot(centre.x() - dotDiameter / 2, centre.y() - dotDiameter / 2, dotDiameter, dotDiameter);
    const int pad = Glass::shadowPad(shadowBlur);
    painter.drawPixmap(dot.topLeft() - QPointF(pad, pad),
                       Glass::shadowPixmap(dot.size().toSize(), -1, TWPalette::withOpacity(m_color, 0.55), shadowBlur));
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(dot);
    return picture;
}

void LivePulseDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A still dot has no halo: the last step's halo is clear.
    painter.drawPixmap(0, 0, picture(m_isAnimating ? m_step : haloSteps, painter.device()->devicePixelRatio()));
}

} // namespace tw
