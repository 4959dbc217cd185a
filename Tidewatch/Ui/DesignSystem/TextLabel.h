#pragma once

// The kit's label for text that may come from outside: a QLabel that shows
// plain text (never guessed rich), and that a long text cannot make wider
// than the room it is given. On one line it asks for no more than
// maximumMinimumWidth and, when given less than its text, draws it cut with
// "…" and carries the whole as a tooltip (PlainText::toolTip), as ElidedLabel
// does. Wrapped, it breaks runs without a blank that its line could not hold
// (PlainText::wrappable of the text given through setPlainText).
// ViewText's label builders make these.

#include <QLabel>

namespace tw {

class TextLabel : public QLabel {
    Q_OBJECT

public:
    // A one-line label never asks for more room than this; past it, it elides.
    static constexpr int maximumMinimumWidth = 120;

    explicit TextLabel(QWidget* parent = nullptr);
    TextLabel(const QString& text, QWidget* parent = nullptr);

    // Shows text, with break opportunities in its long runs when the label
    // wraps (not when it is selectable: a copy must hold the text as it is).
    void setPlainText(const QString& text);
    // What setPlainText(text) shows.
    QString shownForm(const QString& text) const;

    // Whether the label draws one line that it cuts with "…" when it must
    // (not a wrapped, selectable or picture label, which QLabel draws).
    bool elidesOneLine() const;
    // Whether the one line is drawn cut at the current width.
    bool isElided() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect textRect() const;
    void followElision();

    bool m_toolTipIsOurs = false;
};

} // namespace tw
