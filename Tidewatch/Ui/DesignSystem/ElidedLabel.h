#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

namespace tw {

// One line of plain text that is cut with an ellipsis when it does not fit; it
// then carries its whole text as a tooltip (PlainText::toolTip).
class ElidedLabel final : public QWidget {
    Q_OBJECT

public:
    ElidedLabel(const QFont& font, const QColor& color, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    const QColor& color() const { return m_color; }
    void setColor(const QColor& color);

    // Whether the text is drawn cut at the current width.
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void followElision();

    QString m_text;
    QColor m_color;
};

} // namespace tw
