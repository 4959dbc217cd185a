#pragma once

// The live status dot: an 18 × 18 square with an 8-point dot of `color`
// glowing (colour 0.55, blur 3). While animating, a halo beneath it grows from
// 8 to 18 points and fades from 0.42 to 0, easing out over 1.8 s, forever.
//
// The dot follows its flag: setAnimating(true) on a dot already on screen starts
// the pulse, setAnimating(false) stops it. While hidden (or its window
// minimised) it runs no timer. The halo takes haloSteps even steps of its
// growth and fade, each shown from the moment the eased curve reaches it, so
// the pulse repaints only when the screen changes: quickly while the halo
// spreads, seldom as it eases out. Each step repaints the dot's own square
// only, with a picture made once per step and colour.

#include <QBasicTimer>
#include <QColor>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <array>

namespace tw {

class LivePulseDot : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 18;
    static constexpr double dotDiameter = 8;
    static constexpr int periodMs = 1800;
    static constexpr double shadowBlur = 3;
    // Growth from 8 to 18 points in 12 steps: under a point of diameter and
    // 0.035 of opacity a step.
    static constexpr int haloSteps = 12;

    LivePulseDot(const QColor& color, bool isAnimating, QWidget* parent = nullptr);

    const QColor& color() const { return m_color; }
    void setColor(const QColor& color);
    bool isAnimating() const { return m_isAnimating; }
    void setAnimating(bool animating);
    // True while the halo's animation runs (animating and on screen).
    bool isPulsing() const;
    // The halo's phase, 0 (small, opaque) to 1 (large, clear), in steps of 1 / haloSteps.
    double haloProgress() const { return double(m_step) / haloSteps; }
    // Where in the 1.8 s period each step begins, in milliseconds (step 0 at 0).
    static const std::array<int, haloSteps + 1>& stepStarts();
    // The step shown at a moment of the period.
    static int stepAt(int phaseMs);

    QSize sizeHint() const override { return QSize(side, side); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followFlag();
    bool windowMinimised() const;
    void scheduleNextStep();
    const QPixmap& picture(int step, qreal ratio);

    QColor m_color;
    bool m_isAnimating;
    int m_step = 0;
    QBasicTimer m_frames;
    QElapsedTimer m_clock;
    QPointer<QWidget> m_watchedWindow;
    // One picture per step (the last also the still dot), for one colour and pixel ratio.
    std::array<QPixmap, haloSteps + 1> m_pictures;
    QColor m_picturesColor;
    qreal m_picturesRatio = 0;
};

} // namespace tw
