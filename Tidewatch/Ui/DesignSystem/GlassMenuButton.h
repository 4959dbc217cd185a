#pragma once

// The kit's menu button: a QToolButton that opens its menu on a click and is
// drawn as the kit draws buttons, its label followed by a chevron that always
// has its own room (the label elides with "…" before the chevron is covered,
// and then carries its whole text as a tooltip).
//
//   bordered    a compact glass capsule like LiquidGlassButton's non-prominent style
//   borderless  the label and chevron alone (a menu inside a card's header)
//
// The icon, when set with setIcon(), is drawn before the text. The text is
// mnemonic text like any button's (give outside text through
// PlainText::mnemonicText); it is drawn as PlainText::shownText of it.

#include <QToolButton>

namespace tw {

class GlassMenuButton : public QToolButton {
    Q_OBJECT

public:
    enum class Look { bordered, borderless };

    explicit GlassMenuButton(const QString& text, Look look = Look::bordered, QWidget* parent = nullptr);

    Look look() const { return m_look; }
    // The design size of the label's text (11.5 by default).
    void setTextPoints(double points);
    bool isElided() const { return m_elided; }
    // The label as drawn.
    QString shownLabel() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void actionEvent(QActionEvent* event) override;

private:
    QFont labelFont() const;
    QMargins shadow() const;
    double contentWidth() const;
    void followElision();

    Look m_look;
    double m_textPoints = 11.5;
    bool m_elided = false;
};

} // namespace tw
