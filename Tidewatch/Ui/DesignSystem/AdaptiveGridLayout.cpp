/*
 * Lays out the shown items in a grid whose column count follows the available width. arrange()
 * both measures and places: with apply false it only returns the height the rows need; with apply
 * true it also sets each item's geometry and records the column count that columnCount() reports.
 * Rows fill from the leading edge, all columns share the width equally, and each row is as tall as
 * its tallest item.
 */
#include "Ui/DesignSystem/AdaptiveGridLayout.h"

#include <algorithm>

namespace tw {

AdaptiveGridLayout::AdaptiveGridLayout(int minimumColumnWidth, int columnSpacing, int rowSpacing, QWidget* parent)
    : ItemListLayout(parent), m_minimumColumnWidth(std::max(1, minimumColumnWidth)), m_columnSpacing(columnSpacing),
      m_rowSpacing(rowSpacing)
{
}

int AdaptiveGridLayout::columnsFor(int width) const
{
    // Columns fit while n*min + (n-1)*spacing <= width, which rearranges to n <=
    // (width+spacing)/(min+spacing). With min 210 and spacing 10, a width of 650 gives 660/220 = 3
    // columns, and a width of 200 gives 0, which is raised to 1.
    return std::max(1, (width + m_columnSpacing) / (m_minimumColumnWidth + m_columnSpacing));
}

Qt::Orientations AdaptiveGridLayout::expandingDirections() const { return Qt::Horizontal; }

QSize AdaptiveGridLayout::sizeHint() const
{
    // Asks for two columns at their minimum width; it takes whatever width it is given.
    const int width = 2 * m_minimumColumnWidth + m_columnSpacing;
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), heightForWidth(width + margins.left() + margins.right()));
}

int AdaptiveGridLayout::arrange(const QRect& rect, bool apply) const
{
    const QMargins margins = contentsMargins();
    const QRect area = rect.marginsRemoved(margins);
    const QList<QLayoutItem*> shown = shownItems();
    const int columns = columnsFor(area.width());
    if (apply)
        m_columns = columns;
    // With width 650 and 3 columns, (650-20)/3 gives 210. Leftover pixels from the division stay
    // at the trailing edge. A single column may be narrower than the minimum, and the clamp keeps
    // the width at least 1 on an empty area.
    const int columnWidth = std::max(1, (area.width() - (columns - 1) * m_columnSpacing) / columns);

    int y = area.y();
    for (qsizetype rowStart = 0; rowStart < shown.size(); rowStart += columns) {
        const qsizetype rowEnd = std::min<qsizetype>(shown.size(), rowStart + columns);
        int rowHeight = 0;
        for (qsizetype i = rowStart; i < rowEnd; ++i) {
            QLayoutItem* item = shown[i];
            const int height = item->hasHeightForWidth() ? item->heightForWidth(columnWidth) : item->sizeHint().height();
            rowHeight = std::max(rowHeight, height);
        }
        if (apply)
            for (qsizetype i = rowStart; i < rowEnd; ++i) {
                const int column = int(i - rowStart);
                const int x = area.x() + column * (columnWidth + m_columnSpacing);
                // Every item in a row gets the full row height, not only its own.
                shown[i]->setGeometry(QRect(x, y, columnWidth, rowHeight));
            }
        y += rowHeight + m_rowSpacing;
    }
    // Removes the spacing added after the last row; with no items only the margins remain.
    const int used = shown.isEmpty() ? 0 : y - m_rowSpacing - area.y();
    return used + margins.top() + margins.bottom();
}

} // namespace tw
