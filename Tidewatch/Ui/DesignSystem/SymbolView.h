#pragma once

#include <QColor>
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

} // namespace tw
