#pragma once

// Small painted pieces of the telemetry tab. Each takes plain values, keeps
// them, and repaints only when a setter gets a different one.

#include "TidewatchCore/Model/Symbol.h"

#include <QColor>
#include <QFont>
#include <QWidget>

#include <optional>
#include <string>

namespace tw {

// The hero card's 52-point tile: the health gradient at 0.2 under the host's symbol.
class HeroIconTile final : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 52;

    explicit HeroIconTile(QWidget* parent = nullptr);

    void setContent(Symbol symbol, const QColor& color, const QLinearGradient& gradient);
    // None until the first content.
    std::optional<Symbol> symbol() const { return m_symbol; }
    const QColor& color() const { return m_color; }

    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<Symbol> m_symbol;
    QColor m_color;
    QGradientStops m_stops;
};

// An 8-point filled circle.
class ColorDot final : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 8;

    ColorDot(const QColor& color, QWidget* parent = nullptr);

    const QColor& color() const { return m_color; }
    void setColor(const QColor& color);

    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

} // namespace tw
