#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

namespace tw {

// Plain text cut with an ellipsis when it does not fit; it then carries its
// whole text as a tooltip (PlainText::toolTip). One line by default; with a
// line count above one the text wraps (at a blank where it can, anywhere
// where it must), the last line is the one cut, and the label is always that
// many lines high, so what stands below it stays where it is whatever the
// text.
class ElidedLabel final : public QWidget {
    Q_OBJECT

public:
    ElidedLabel(const QFont& font, const QColor& color, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    const QColor& color() const { return m_color; }
    void setColor(const QColor& color);
    int lineCount() const { return m_lines; }
    void setLineCount(int lines);

    // Whether the text is drawn cut at the current width.
    bool isElided() const;
    // The lines as drawn at the current width, the last one cut when the text is.
    QStringList shownLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void followElision();
    int lineHeight() const;

    QString m_text;
    QColor m_color;
    int m_lines = 1;
};

} // namespace tw
