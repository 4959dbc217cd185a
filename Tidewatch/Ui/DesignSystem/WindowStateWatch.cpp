/*
 * Keeps one widget filtering the events of its current top-level window, moving the filter
 * whenever that window changes.
 */
#include "Ui/DesignSystem/WindowStateWatch.h"

namespace tw {

void watchTopLevelWindow(QWidget* widget, QPointer<QWidget>& watched)
{
    QWidget* top = widget->window();
    if (top == watched)
        return;
    if (watched)
        watched->removeEventFilter(widget);
    watched = top;
    if (top && top != widget)
        top->installEventFilter(widget);
}

} // namespace tw
