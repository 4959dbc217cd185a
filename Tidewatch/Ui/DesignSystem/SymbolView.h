/*
 * A widget holding a symbol, a point size and a colour. Symbol and colour can change later, but
 * the size is fixed at construction and sets the preferred square.
 */
#pragma once

#include "TidewatchCore/Model/Symbol.h"

#include <QColor>
#include <QWidget>

namespace tw {

// One symbol glyph, centred in the widget.
class SymbolView final : public QWidget {
    Q_OBJECT

public:
    SymbolView(Symbol symbol, double points, const QColor& color, QWidget* parent = nullptr);

    Symbol symbol() const { return m_symbol; }
    const QColor& color() const { return m_color; }
    void setSymbol(Symbol symbol);
    void setColor(const QColor& color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol m_symbol;
    double m_points;
    QColor m_color;
};

} // namespace tw
