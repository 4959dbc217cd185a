/*
 * Links a text field to a button through a hidden QObject child of the field; commandReturnButton
 * walks from the focus widget up to its window and answers with the first link it meets.
 */
#include "Ui/Windows/CommandReturn.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

namespace tw {

namespace {

// Lives as a child of the field, so the link dies with it.
class CommandReturnLink final : public QObject {
public:
    CommandReturnLink(QWidget* field, QAbstractButton* button) : QObject(field), target(button) {}
    QPointer<QAbstractButton> target;
};

} // namespace

void setCommandReturnButton(QWidget* field, QAbstractButton* button)
{
    if (!field)
        return;
    for (QObject* child : field->children()) {
        // Reusing the existing link keeps one link per field, so the later button replaces the
        // earlier one.
        if (auto* link = dynamic_cast<CommandReturnLink*>(child)) {
            link->target = button;
            return;
        }
    }
    new CommandReturnLink(field, button);
}

QAbstractButton* commandReturnButton(QWidget* focus)
{
    for (QWidget* widget = focus; widget; widget = widget->parentWidget()) {
        for (QObject* child : widget->children()) {
            auto* link = dynamic_cast<CommandReturnLink*>(child);
            if (!link)
                continue;
            QAbstractButton* button = link->target;
            if (button && button->isEnabled() && button->isVisible())
                return button;
            // The nearest link decides: a disabled or hidden button masks any link further up
            // instead of falling back to it.
            return nullptr;
        }
        if (widget->isWindow())
            break;
    }
    return nullptr;
}

} // namespace tw
