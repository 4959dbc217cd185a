#pragma once

// A grid of tiles with adaptive columns: as many columns of at least
// minimumColumnWidth as the width it gets holds (at least one), sharing that
// width equally, recounted on every resize. Items fill rows from the leading
// edge; a row is as tall as its tallest item.
//
//   auto* grid = new AdaptiveGridLayout(210, 10, 10);  // columns >= 210, 10 apart
//   for (auto* tile : tiles) grid->addWidget(tile);

#include <QLayout>
#include <QList>

namespace tw {

class AdaptiveGridLayout : public QLayout {
    Q_OBJECT

public:
    AdaptiveGridLayout(int minimumColumnWidth, int columnSpacing, int rowSpacing, QWidget* parent = nullptr);
    ~AdaptiveGridLayout() override;

    int minimumColumnWidth() const { return m_minimumColumnWidth; }
    // The column count for a width (the layout's margins excluded).
    int columnsFor(int width) const;
    // The column count at the current geometry.
    int columnCount() const { return m_columns; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    int m_minimumColumnWidth;
    int m_columnSpacing;
    int m_rowSpacing;
    mutable int m_columns = 1;
};

} // namespace tw
