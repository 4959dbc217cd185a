/*
 * A base for wrapping layouts: it owns its items in m_items and leaves all placement to the
 * subclass's arrange(). heightForWidth() calls arrange() with apply false to measure, and
 * setGeometry() calls it with apply true to place. Items that report isEmpty() are skipped, both
 * by shownItems() and in minimumSize().
 */
#include "Ui/DesignSystem/ItemListLayout.h"

namespace tw {

ItemListLayout::ItemListLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

ItemListLayout::~ItemListLayout()
{
    // takeAt(0) keeps removing the front item until it returns nullptr on an empty list. The
    // layout owns every item, so each one is deleted here.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void ItemListLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
    invalidate();
}

int ItemListLayout::count() const { return int(m_items.size()); }

QLayoutItem* ItemListLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* ItemListLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

bool ItemListLayout::hasHeightForWidth() const { return true; }

// A zero-height rect with apply false only measures. The height comes back from arrange(), margins
// included.
int ItemListLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize ItemListLayout::minimumSize() const
{
    // As narrow as the widest item's minimum: anything wider wraps.
    QSize size;
    for (const QLayoutItem* item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void ItemListLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

QList<QLayoutItem*> ItemListLayout::shownItems() const
{
    QList<QLayoutItem*> shown;
    for (QLayoutItem* item : m_items)
        if (!item->isEmpty())
            shown.append(item);
    return shown;
}

} // namespace tw
