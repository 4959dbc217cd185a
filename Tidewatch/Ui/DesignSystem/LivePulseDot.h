#pragma once

// The live status dot: an 18 × 18 square with an 8-point dot of `color`
// glowing (colour 0.55, blur 3). While animating, a halo beneath it grows from
// 8 to 18 points and fades from 0.42 to 0, easing out over 1.8 s, forever.
//
// The dot follows its flag: setAnimating(true) on a dot already on screen starts
// the pulse, setAnimating(false) stops it. While hidden (or its window
// minimised) it runs no timer. The halo moves a fraction of a point per frame,
// so a modest frame rate looks the same and costs a fraction of the display's:
// each frame repaints the dot's own square only.

#include <QBasicTimer>
#include <QColor>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace tw {

class LivePulseDot : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 18;
    static constexpr double dotDiameter = 8;
    static constexpr int periodMs = 1800;
    static constexpr double shadowBlur = 3;
    static constexpr int frameMs = 66;

    LivePulseDot(const QColor& color, bool isAnimating, QWidget* parent = nullptr);

    const QColor& color() const { return m_color; }
    void setColor(const QColor& color);
    bool isAnimating() const { return m_isAnimating; }
    void setAnimating(bool animating);
    // True while the halo's animation runs (animating and on screen).
    bool isPulsing() const;
    // The halo's phase, 0 (small, opaque) to 1 (large, clear).
    double haloProgress() const { return m_progress; }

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

    QColor m_color;
    bool m_isAnimating;
    double m_progress = 0;
    QBasicTimer m_frames;
    QElapsedTimer m_clock;
    QEasingCurve m_easing;
    QPointer<QWidget> m_watchedWindow;
    QPixmap m_shadow;
    QColor m_shadowColor;
};

} // namespace tw
