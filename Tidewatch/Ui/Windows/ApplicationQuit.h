#pragma once

// The one way the interface ends the program (the menu's quit, the popover's
// power button). It leaves the event loop unconditionally: the main window
// refuses to close (it hides or minimises), which would make an ordinary
// quit, that first closes every window, give up.

#include <functional>

namespace tw {

void quitApplication();

// Tests record the request instead of ending their event loop; an empty
// function restores the real quit.
void setQuitHandler(std::function<void()> handler);

} // namespace tw
