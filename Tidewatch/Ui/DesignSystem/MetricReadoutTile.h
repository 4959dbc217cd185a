#pragma once

// A metric tile: header (symbol 11.5 pt semibold in `accent`, 6 points, title
// 11.5 pt medium, secondary), 7 points, the value (22 pt bold, equal-width
// digits, primary), 7 points, the subtitle (11 pt medium, secondary); 14 points
// around; a rounded rectangle of radius 15, primary foreground at 0.045 with a
// white 0.10 inner border. It takes all the width it is given. A value too wide
// for the tile shrinks down to 0.8 of its size, and only then is cut. A new value
// rolls in from below. A first value, one that replaces the dash of no figure
// ("--") and the dash itself just appear: there is nothing to count from.
// Each text is shaped once per value and width; a still tile paints nothing. A
// rolling value repaints only the part of its row its texts cover, at most
// every rollFrameMs and only when the frame differs on screen (the texts move by
// whole device pixels); a new title or subtitle repaints only its own row. The
// value is drawn once into an image per value, and the glass once per size, so
// a frame copies two small images.
//
//   auto* cpu = new MetricReadoutTile(QStringLiteral("CPU"), QStringLiteral("23.4%"),
//                                     QStringLiteral("8 核"), Symbol::cpu, TWPalette::accentCyan());
//   cpu->setValue(QStringLiteral("25.0%"));  // in place, on every store change

#include "TidewatchCore/Model/Symbol.h"

#include <QBasicTimer>
#include <QColor>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QPixmap>
#include <QWidget>

#include <memory>
#include <string>

namespace tw {

class MetricReadoutTile : public QWidget {
    Q_OBJECT

public:
    static constexpr double valuePoints = 22;
    static constexpr double minimumValueScale = 0.8;
    // The roll moves a value less than a line in a quarter of a second: thirty
    // frames a second look as smooth as the display's rate, for half its cost.
    static constexpr int rollFrameMs = 33;
    // What the views show for a figure they don't have yet.
    static constexpr const char* noFigure = "--";

    MetricReadoutTile(const QString& title, const QString& value, const QString& subtitle, Symbol systemImage,
                      const QColor& accent, QWidget* parent = nullptr);
    ~MetricReadoutTile() override;

    const QString& title() const { return m_title; }
    void setTitle(const QString& title);
    const QString& value() const { return m_value; }
    void setValue(const QString& value);
    const QString& subtitle() const { return m_subtitle; }
    void setSubtitle(const QString& subtitle);
    Symbol systemImage() const { return m_systemImage; }
    void setSystemImage(Symbol symbol);
    const QColor& accent() const { return m_accent; }
    void setAccent(const QColor& accent);

    // True while a new value rolls in.
    bool isRolling() const { return m_rollFrames.isActive(); }
    // The scale the value is drawn at in the current width, 0.8 to 1.
    double valueScale() const;
    // The value font at a scale of 1.
    QFont valueFont() const;
    // Where each row is drawn, in the tile's coordinates (with a pixel or two
    // of room for antialiasing), and the part of the value's row that its
    // texts cover: the value, and the old one while it rolls out.
    QRect headerRow() const;
    QRect valueRow() const;
    QRect valueTextRect() const;
    QRect subtitleRow() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // A frame of the roll as the screen shows it: how far the texts have moved,
    // in device pixels, and how far they have faded, in steps.
    struct RollFrame {
        int shift = 0;
        int fade = 0;
        bool operator==(const RollFrame&) const = default;
    };
    struct Fonts;
    struct ValueLine;
    struct TextLine;
    const Fonts& fonts() const;
    const ValueLine& valueLine(ValueLine& line, const QString& text, double width) const;
    QRect valueImageRect(const ValueLine& line) const;
    const QPixmap& valueImage(ValueLine& line, const QString& text, qreal ratio) const;
    const QPixmap& background(qreal ratio);
    RollFrame rollFrame(double progress) const;
    int rollTravelPixels() const;

    QString m_title;
    QString m_value;
    QString m_previousValue;
    QString m_subtitle;
    Symbol m_systemImage;
    QColor m_accent;
    double m_transition = 1; // 1 = the value stands still
    RollFrame m_rollFrame;
    QPixmap m_background;
    QBasicTimer m_rollFrames;
    QElapsedTimer m_rollClock;
    QEasingCurve m_rollCurve;
    int m_rollDurationMs;
    mutable std::unique_ptr<Fonts> m_fonts;
    std::unique_ptr<ValueLine> m_currentLine;
    std::unique_ptr<ValueLine> m_previousLine;
    std::unique_ptr<TextLine> m_titleLine;
    std::unique_ptr<TextLine> m_subtitleLine;
};

} // namespace tw
