#pragma once

// Ctrl+Return is bound once, to the main menu's terminal command. A text
// field whose Ctrl+Return should run something else (the remote console's
// command field runs its command) names the button that does it; while that
// field has the focus and the button can be clicked, the menu clicks it
// instead of opening a terminal.

class QAbstractButton;
class QWidget;

namespace tw {

// field keeps a weak link to button; a later call replaces it.
void setCommandReturnButton(QWidget* field, QAbstractButton* button);

// The linked button of focus (or of one of its parents) when it is enabled
// and shown, else none.
QAbstractButton* commandReturnButton(QWidget* focus);

} // namespace tw
