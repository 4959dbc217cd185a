#pragma once

#include <QPointer>
#include <QWidget>

namespace tw {

// A minimised window stays "visible" to its children, so a widget that
// animates hears of minimising from the window's state changes instead:
// widget becomes an event filter of its top-level window, moved along when it
// is shown in another one. watched remembers the window filtered.
void watchTopLevelWindow(QWidget* widget, QPointer<QWidget>& watched);

} // namespace tw
