#pragma once

// Small painted pieces of the telemetry tab. Each takes plain values, keeps
// them, and repaints only when a setter gets a different one.

#include <QColor>
#include <QFont>
#include <QWidget>

#include <string>

namespace tw {

// One symbol glyph, centred in the widget.
class SymbolView final : public QWidget {
    Q_OBJECT

public:
    SymbolView(std::string symbol, double points, const QColor& color, QWidget* parent = nullptr);

    const std::string& symbol() const { return m_symbol; }
    const QColor& color() const { return m_color; }
    void setSymbol(const std::string& symbol);
    void setColor(const QColor& color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string m_symbol;
    double m_points;
    QColor m_color;
};

// One line of text that is cut with an ellipsis when it does not fit.
class ElidedLabel final : public QWidget {
    Q_OBJECT

public:
    ElidedLabel(const QFont& font, const QColor& color, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    const QColor& color() const { return m_color; }
    void setColor(const QColor& color);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QColor m_color;
};

// A rounded rectangle behind a group of widgets: a fill and, when given, an
// inner border.
class RoundedPanel final : public QWidget {
    Q_OBJECT

public:
    RoundedPanel(double cornerRadius, QWidget* parent = nullptr);

    void setColors(const QColor& fill, const QColor& border);
    const QColor& fill() const { return m_fill; }
    const QColor& border() const { return m_border; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_cornerRadius;
    QColor m_fill;
    QColor m_border;
    double m_borderWidth = 0.75;
};

// The hero card's 52-point tile: the health gradient at 0.2 under the host's symbol.
class HeroIconTile final : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 52;

    explicit HeroIconTile(QWidget* parent = nullptr);

    void setContent(const std::string& symbol, const QColor& color, const QLinearGradient& gradient);
    const std::string& symbol() const { return m_symbol; }
    const QColor& color() const { return m_color; }

    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string m_symbol;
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
