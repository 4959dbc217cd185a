/*
 * A QCheckBox drawn as a capsule switch with a sliding knob and an optional label. checkStateSet
 * (setChecked and the like) and nextCheckState (a click) both go through slideKnob, which animates
 * m_knob between 0 and 1. paintEvent mixes the track colour and places the knob from m_knob. The
 * size hints add the shown label's width after the track. Resizes and font changes run
 * followElision, which sets the whole label as the tooltip while it is cut short and puts back the
 * widget's own tooltip once the label fits again.
 */
#include "Ui/DesignSystem/ToggleSwitch.h"

#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/PlainText.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace tw {

namespace {
constexpr double labelSpacing = 8;
constexpr double knobInset = 2;
constexpr int slideMs = 140;
// Room for a few characters and the "…" before the label gives up.
constexpr double minimumLabelWidth = 36;
} // namespace

// Delegates with the regular track size.
ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : ToggleSwitch(text, Size::regular, parent) {}

ToggleSwitch::ToggleSwitch(const QString& text, Size size, QWidget* parent)
    : QCheckBox(text, parent), m_size(size), m_animation(new QVariantAnimation(this))
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_animation->setDuration(slideMs);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step moves the knob and repaints, so the knob and the colour blend follow the
    // eased value over slideMs.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_knob = value.toDouble();
        update();
    });
}

QSizeF ToggleSwitch::trackSize() const { return m_size == Size::small ? QSizeF(28, 16) : QSizeF(34, 20); }

QRectF ToggleSwitch::trackRect() const
{
    const QSizeF track = trackSize();
    // The track starts half a pixel in and is centred vertically; the extra pixel in sizeHint
    // leaves room for it. For a regular switch in a 24-high widget the top is (24 - 20) / 2 = 2.
    return QRectF(QPointF(0.5, (height() - track.height()) / 2), track);
}

QSize ToggleSwitch::sizeHint() const
{
    const QSizeF track = trackSize();
    double width = track.width() + 1;
    double height = track.height() + 1;
    if (!text().isEmpty()) {
        const QFontMetricsF metrics(font());
        // Measures shownLabel, the label as drawn, not the raw mnemonic text, so the hint matches
        // what paintEvent draws.
        width += labelSpacing + metrics.horizontalAdvance(shownLabel());
        height = std::max(height, metrics.height());
    }
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

QSize ToggleSwitch::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    if (text().isEmpty())
        return hint;
    // Track, its spare pixel, the spacing and room for a few characters: for a regular switch 34 +
    // 1 + 8 + 36 = 79. The min keeps a short label from asking for more than its full width.
    const int shortest = int(std::ceil(trackSize().width() + 1 + labelSpacing + minimumLabelWidth));
    return QSize(std::min(hint.width(), shortest), hint.height());
}

QString ToggleSwitch::shownLabel() const { return PlainText::shownText(text()); }

// The whole widget takes clicks, label included, not only the indicator QCheckBox would hit-test.
bool ToggleSwitch::hitButton(const QPoint& position) const { return rect().contains(position); }

void ToggleSwitch::checkStateSet()
{
    QCheckBox::checkStateSet();
    slideKnob();
}

void ToggleSwitch::nextCheckState()
{
    QCheckBox::nextCheckState();
    slideKnob();
}

void ToggleSwitch::slideKnob()
{
    const double target = isChecked() ? 1.0 : 0.0;
    // While hidden there is no slide to show, so the knob jumps and any running slide stops.
    if (!isVisible()) {
        // Nothing to watch: be there at once.
        m_animation->stop();
        m_knob = target;
        update();
        return;
    }
    // A slide already heading to this state is left alone, so a repeated call does not restart it
    // from its current point.
    if (m_animation->state() == QAbstractAnimation::Running && m_animation->endValue().toDouble() == target)
        return;
    m_animation->stop();
    // Starting from the current m_knob lets a reversal mid-slide turn back from where the knob is,
    // not from an end.
    m_animation->setStartValue(m_knob);
    m_animation->setEndValue(target);
    m_animation->start();
}

void ToggleSwitch::resizeEvent(QResizeEvent* event)
{
    QCheckBox::resizeEvent(event);
    followElision();
}

void ToggleSwitch::changeEvent(QEvent* event)
{
    QCheckBox::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        followElision();
}

void ToggleSwitch::followElision()
{
    // The label is cut once the widget is narrower than its full-label hint.
    const bool elided = !text().isEmpty() && width() < sizeHint().width();
    // Returns when nothing changed, but still refreshes the tooltip when the label stays cut while
    // its text has changed.
    if (elided == m_elided && (!elided || toolTip() == PlainText::toolTip(shownLabel())))
        return;
    // The widget's own tooltip is saved only on entering the cut state, so the label tooltip set
    // below is never saved in its place.
    if (elided && !m_elided)
        m_ownToolTip = toolTip();
    m_elided = elided;
    setToolTip(elided ? PlainText::toolTip(shownLabel()) : m_ownToolTip);
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    // A label change since the last resize shows up here first.
    if (m_elided != (!text().isEmpty() && width() < sizeHint().width()))
        followElision();
    // With no slide running, the knob snaps to the check state, covering state changes that came
    // without an animation.
    if (m_animation->state() != QAbstractAnimation::Running)
        m_knob = isChecked() ? 1.0 : 0.0;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (!isEnabled())
        painter.setOpacity(0.5);

    const QRectF track = trackRect();
    const QColor off(255, 255, 255, 36);
    const QColor on = TWPalette::accentCyan();
    QColor fill;
    // Linear blend per channel: at m_knob 0.5 each channel lies halfway between the faint white
    // and the accent.
    fill.setRgbF(off.redF() + (on.redF() - off.redF()) * m_knob, off.greenF() + (on.greenF() - off.greenF()) * m_knob,
                 off.blueF() + (on.blueF() - off.blueF()) * m_knob,
                 off.alphaF() + (on.alphaF() - off.alphaF()) * m_knob);
    Glass::fillShape(painter, track, -1, fill);
    Glass::strokeInner(painter, track, -1, 0.75, QColor(255, 255, 255, underMouse() ? 70 : 44));

    const double knobSide = track.height() - 2 * knobInset;
    const double travel = track.width() - 2 * knobInset - knobSide;
    // For a regular track, knobSide is 20 - 4 = 16 and travel is 34 - 4 - 16 = 14, so the knob's
    // left edge goes from 2.5 off to 16.5 on.
    const QRectF knob(track.left() + knobInset + travel * m_knob, track.top() + knobInset, knobSide, knobSide);
    Glass::drawShadow(painter, knob, -1, QColor(0, 0, 0, 60), 3, QPointF(0, 1));
    Glass::fillShape(painter, knob, -1, QColor(255, 255, 255, 240));

    if (text().isEmpty())
        return;
    // For a regular switch the label starts at 0.5 + 34 + 0.5 + 8 = 43.
    const double x = track.right() + 0.5 + labelSpacing;
    const QRectF labelRect(x, 0, width() - x, height());
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetricsF metrics(font());
    // Cut here to the space left at draw time, so the label shortens with "…" rather than being
    // clipped.
    painter.drawText(labelRect, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(shownLabel(), Qt::ElideRight, labelRect.width()));
}

} // namespace tw
