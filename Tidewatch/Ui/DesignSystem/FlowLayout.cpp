/*
 * Lays out visible items left to right, starting a new line when the next item would pass the
 * right edge of the area inside the margins. arrange() serves two uses: it always measures and
 * returns the height the lines need, and it moves items only when apply is true. Besides the
 * height, it records the number of lines in the mutable m_lineCount. sizeHint() ignores wrapping
 * and reports the size of every visible item on a single line.
 */
#include "Ui/DesignSystem/FlowLayout.h"

#include <QWidget>

#include <algorithm>

namespace tw {

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent)
    : ItemListLayout(parent), m_horizontalSpacing(horizontalSpacing), m_verticalSpacing(verticalSpacing)
{
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

QSize FlowLayout::sizeHint() const
{
    // Everything on one line.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // The post-increment adds spacing only between visible items, not before the first one.
        // For example, widths 40 and 60 with spacing 8 give 40 + 68 = 108.
        width += hint.width() + (shown++ ? m_horizontalSpacing : 0);
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QMargins margins = contentsMargins();
    const QRect area = rect.marginsRemoved(margins);
    // Clamped to at least 1, so item widths stay positive even when the margins use up the whole
    // rect.
    const int width = std::max(1, area.width());

    struct Placed {
        QLayoutItem* item;
        QSize size;
        int x;
    };
    QList<Placed> line;
    int y = area.y();
    int lines = 0;
    int lineHeight = 0;
    int x = area.x();

    const auto finishLine = [&] {
        if (line.isEmpty())
            return;
        if (apply)
            for (const Placed& placed : line)
                placed.item->setGeometry(
                    QRect(QPoint(placed.x, y + (lineHeight - placed.size.height()) / 2), placed.size));
        y += lineHeight + m_verticalSpacing;
        ++lines;
        line.clear();
        lineHeight = 0;
        x = area.x();
    };

    for (QLayoutItem* item : shownItems()) {
        QSize size = item->sizeHint().boundedTo(item->maximumSize()).expandedTo(item->minimumSize());
        size.setWidth(std::min(size.width(), width));
        // A non-empty line is required, so an item wider than the area still gets a line of its
        // own instead of leaving an empty line behind.
        if (!line.isEmpty() && x + size.width() > area.x() + width)
            finishLine();
        line.append({item, size, x});
        x += size.width() + m_horizontalSpacing;
        lineHeight = std::max(lineHeight, size.height());
    }
    finishLine();
    m_lineCount = std::max(1, lines);
    const int used = lines ? y - m_verticalSpacing - area.y() : 0;
    return used + margins.top() + margins.bottom();
}

} // namespace tw
