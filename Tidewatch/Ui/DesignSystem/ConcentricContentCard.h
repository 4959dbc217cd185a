#pragma once

// A section of a view on frosted glass: the content sits `padding` points in
// from every edge of a rounded rectangle of `cornerRadius`, painted (bottom to
// top) with the regular material, the optional tint at 0.08 of its own opacity,
// and a 0.75-point white inner border fading from 0.30 (top-leading) to 0.08
// (bottom-trailing). The card's faint shadow (black 0.08, blur 14, 5 down) is
// drawn inside the widget, which therefore reserves shadowMargins() around
// the glass.
//
//   auto* card = new ConcentricContentCard(CardShape::section, std::nullopt, parent);
//   card->contentLayout()->addWidget(title);

#include "Ui/DesignSystem/Metrics.h"

#include <QColor>
#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace tw {

class ConcentricContentCard : public QWidget {
    Q_OBJECT

public:
    ConcentricContentCard(double cornerRadius, double padding, std::optional<QColor> tintOverlay = std::nullopt,
                          QWidget* parent = nullptr);
    explicit ConcentricContentCard(const CardShape& shape, std::optional<QColor> tintOverlay = std::nullopt,
                                   QWidget* parent = nullptr)
        : ConcentricContentCard(shape.cornerRadius, shape.padding, std::move(tintOverlay), parent)
    {
    }

    double cornerRadius() const { return m_cornerRadius; }
    double padding() const { return m_padding; }
    const std::optional<QColor>& tintOverlay() const { return m_tintOverlay; }
    void setTintOverlay(std::optional<QColor> tint);

    // Where the card's content goes; its margins are the padding (and the shadow room).
    QVBoxLayout* contentLayout() const { return m_layout; }
    // The glass itself, inside the widget's rectangle.
    QRectF glassRect() const;
    // Two without a tint (material and border), three with one.
    int backgroundLayerCount() const { return m_tintOverlay ? 3 : 2; }
    static QMargins shadowMargins();
    // Layout spacing that leaves gap points between the glass of two cards one
    // above the other (stacked) or side by side: their shadow room is part of the gap.
    static int stackedSpacing(int gap);
    static int besideSpacing(int gap);
    // Margins of a layout of cards whose glass stands inset points from every edge.
    static QMargins insetMargins(int inset);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintBackground(QPainter& painter) const;

    double m_cornerRadius;
    double m_padding;
    std::optional<QColor> m_tintOverlay;
    QVBoxLayout* m_layout;
    // The painted glass of the last size and tint.
    QPixmap m_background;
    QSize m_backgroundSize;
    std::optional<QColor> m_backgroundTint;
};

// The body of a tab that shows a card in place of its content while no host is
// selected: view's layout holds the placeholder, then content, then a stretch
// that keeps either at the top. Returns the content's layout, a column of
// stacked cards; the caller shows one of the two.
QVBoxLayout* placeholderOrContentColumn(QWidget* view, QWidget* placeholder, QWidget* content);

} // namespace tw
