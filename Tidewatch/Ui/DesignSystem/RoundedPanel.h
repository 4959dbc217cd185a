#pragma once

// A rounded rectangle behind a group of widgets: a fill and, when given, an
// inner border 0.75 points wide. The one piece for every panel, tile, row and
// form group that paints nothing else.
//
//   auto* group = new RoundedPanel(10, TWPalette::withOpacity(TWPalette::primary(), 0.05),
//                                  QColor(255, 255, 255, 26), parent);

#include <QColor>
#include <QWidget>

namespace tw {

class RoundedPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr double borderWidth = 0.75;

    // No border while border is invalid or fully transparent.
    explicit RoundedPanel(double cornerRadius, const QColor& fill = QColor(), const QColor& border = QColor(),
                          QWidget* parent = nullptr);

    double cornerRadius() const { return m_cornerRadius; }
    const QColor& fill() const { return m_fill; }
    const QColor& border() const { return m_border; }
    void setColors(const QColor& fill, const QColor& border);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_cornerRadius;
    QColor m_fill;
    QColor m_border;
};

} // namespace tw
