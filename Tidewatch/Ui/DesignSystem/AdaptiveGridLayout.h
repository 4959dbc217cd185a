#pragma once

// A grid of tiles with adaptive columns: as many columns of at least
// minimumColumnWidth as the width it gets holds (at least one), sharing that
// width equally, recounted on every resize. Items fill rows from the leading
// edge; a row is as tall as its tallest item.
//
//   auto* grid = new AdaptiveGridLayout(210, 10, 10);  // columns >= 210, 10 apart
//   for (auto* tile : tiles) grid->addWidget(tile);

#include "Ui/DesignSystem/ItemListLayout.h"

namespace tw {

class AdaptiveGridLayout : public ItemListLayout {
    Q_OBJECT

public:
    AdaptiveGridLayout(int minimumColumnWidth, int columnSpacing, int rowSpacing, QWidget* parent = nullptr);

    int minimumColumnWidth() const { return m_minimumColumnWidth; }
    // The column count for a width (the layout's margins excluded).
    int columnsFor(int width) const;
    // The column count at the current geometry.
    int columnCount() const { return m_columns; }

    Qt::Orientations expandingDirections() const override;
    QSize sizeHint() const override;

protected:
    int arrange(const QRect& rect, bool apply) const override;

private:
    int m_minimumColumnWidth;
    int m_columnSpacing;
    int m_rowSpacing;
    mutable int m_columns = 1;
};

} // namespace tw
