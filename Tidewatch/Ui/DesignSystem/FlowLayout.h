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

#include <QLayout>
#include <QList>

namespace tw {

class FlowLayout : public QLayout {
    Q_OBJECT

public:
    explicit FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    int horizontalSpacing() const { return m_horizontalSpacing; }
    int verticalSpacing() const { return m_verticalSpacing; }
    // How many lines the items take at the current geometry (1 when empty).
    int lineCount() const { return m_lineCount; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places (or only measures, when apply is false) the items in rect; returns the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    int m_horizontalSpacing;
    int m_verticalSpacing;
    mutable int m_lineCount = 1;
};

} // namespace tw
