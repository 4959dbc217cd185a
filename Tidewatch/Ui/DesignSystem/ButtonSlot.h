#pragma once

// A click does what the button under it said a moment before. One place in a
// row or column for buttons that stand in for each other (one state's button
// and the one that replaces it in another): the place is as large as the
// largest of them and keeps its room while none is shown, so the buttons
// beside it never move when one comes, goes or changes. Each button keeps its
// own visibility and size and sits in the place by the given alignment.
//
//   auto* slot = new ButtonSlot(Qt::AlignRight | Qt::AlignVCenter);
//   slot->addButton(wake);        // shown while the host is down
//   slot->addButton(setUpWake);   // shown instead when it has no address
//   column->addWidget(slot);

#include <QWidget>

#include <vector>

class QAbstractButton;

namespace tw {

class ButtonSlot final : public QWidget {
    Q_OBJECT

public:
    explicit ButtonSlot(Qt::Alignment alignment, QWidget* parent = nullptr);

    // The slot becomes the button's parent.
    void addButton(QAbstractButton* button);
    const std::vector<QAbstractButton*>& buttons() const { return m_buttons; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void place();

    Qt::Alignment m_alignment;
    std::vector<QAbstractButton*> m_buttons;
};

// A widget that comes and goes with the state but keeps its room in its
// layout while hidden (while keep holds), so nothing beside it moves.
void keepRoomWhenHidden(QWidget* widget, bool keep = true);

} // namespace tw
