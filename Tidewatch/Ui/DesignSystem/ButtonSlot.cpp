#include "Ui/DesignSystem/ButtonSlot.h"

#include <QAbstractButton>
#include <QEvent>
#include <QStyle>

namespace tw {

ButtonSlot::ButtonSlot(Qt::Alignment alignment, QWidget* parent) : QWidget(parent), m_alignment(alignment)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ButtonSlot::addButton(QAbstractButton* button)
{
    button->setParent(this);
    m_buttons.push_back(button);
    updateGeometry();
    place();
}

QSize ButtonSlot::sizeHint() const
{
    QSize size(0, 0);
    for (const QAbstractButton* button : m_buttons)
        size = size.expandedTo(button->sizeHint());
    return size;
}

bool ButtonSlot::event(QEvent* event)
{
    // A button's text or look changed its size: the place may grow (it never
    // shrinks below its largest button), and the buttons sit anew.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}

void ButtonSlot::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

void ButtonSlot::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Changes made while hidden posted nothing.
    updateGeometry();
    place();
}

void ButtonSlot::place()
{
    for (QAbstractButton* button : m_buttons) {
        const QSize size = button->sizeHint().boundedTo(this->size());
        const QRect wanted = QStyle::alignedRect(layoutDirection(), m_alignment, size, rect());
        if (button->geometry() != wanted)
            button->setGeometry(wanted);
    }
}

void keepRoomWhenHidden(QWidget* widget, bool keep)
{
    QSizePolicy policy = widget->sizePolicy();
    if (policy.retainSizeWhenHidden() == keep)
        return;
    policy.setRetainSizeWhenHidden(keep);
    widget->setSizePolicy(policy);
}

} // namespace tw
