#pragma once

// A row of widgets that wraps onto further lines when the width runs out, the
// way a row of buttons should behave when the window narrows: each item keeps
// its size hint (shrunk to the width when one alone is wider), items are
// packed from the leading edge, lines are as tall as their tallest item and
// items are centred on their line.
//
//   auto* buttons = new FlowLayout(8, 8);   // 8 across, 8 between lines
//   buttons->addWidget(run);
//   buttons->addWidget(copy);
//
// The layout has a height for its width, so a parent column grows as it wraps.

#include "Ui/DesignSystem/ItemListLayout.h"

namespace tw {

class FlowLayout : public ItemListLayout {
    Q_OBJECT

public:
    explicit FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent = nullptr);

    int horizontalSpacing() const { return m_horizontalSpacing; }
    int verticalSpacing() const { return m_verticalSpacing; }
    // How many lines the items take at the current geometry (1 when empty).
    int lineCount() const { return m_lineCount; }

    Qt::Orientations expandingDirections() const override;
    QSize sizeHint() const override;

protected:
    int arrange(const QRect& rect, bool apply) const override;

private:
    int m_horizontalSpacing;
    int m_verticalSpacing;
    mutable int m_lineCount = 1;
};

} // namespace tw
