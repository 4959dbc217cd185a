#pragma once

// The running program says who it is: the window class, the desktop entry
// the desktop matches its windows to, and the icon of every window, so the
// taskbar and the window switcher show the program's own icon.

#include <QIcon>

namespace tw {

// The program's icon, drawn from the copy built into it at any size.
QIcon applicationIcon();

// Names the application, its desktop entry and its window icon. Needs the
// QGuiApplication, and comes before its first window: the window class is
// taken from the name then.
void presentApplicationIdentity();

} // namespace tw
