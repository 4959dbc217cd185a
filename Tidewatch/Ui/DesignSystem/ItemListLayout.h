#pragma once

// What the wrapping layouts share: the list of items they own, a height that
// follows the width, a minimum as narrow as the widest item's minimum, and one
// arrange() that both measures (apply false) and places (apply true).

#include <QLayout>
#include <QList>

namespace tw {

class ItemListLayout : public QLayout {
    Q_OBJECT

public:
    explicit ItemListLayout(QWidget* parent = nullptr);
    ~ItemListLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

protected:
    // Places (or only measures) the items in rect; returns the height used, margins included.
    virtual int arrange(const QRect& rect, bool apply) const = 0;
    // The items that take space, in order.
    QList<QLayoutItem*> shownItems() const;

    QList<QLayoutItem*> m_items;
};

} // namespace tw
