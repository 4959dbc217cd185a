#pragma once

// The kit's switch, wherever the design shows a toggle: a capsule track (accent
// cyan when on, faint white when off) with a white knob that slides across,
// and an optional one-line label after it. It is a QCheckBox, so code and tests
// use it like one (isChecked, toggled, click); only the drawing differs.
//
// The label elides with "…" when the switch gets less than its width and then
// carries its whole text as a tooltip; the whole widget is the click area. Its
// text is mnemonic text like any button's (give outside text through
// PlainText::mnemonicText); it is drawn as PlainText::shownText of it.

#include <QCheckBox>

class QVariantAnimation;

namespace tw {

class ToggleSwitch : public QCheckBox {
    Q_OBJECT

public:
    enum class Size { regular, small };

    explicit ToggleSwitch(const QString& text = {}, QWidget* parent = nullptr);
    ToggleSwitch(const QString& text, Size size, QWidget* parent = nullptr);

    Size switchSize() const { return m_size; }
    // The track's rectangle inside the widget.
    QRectF trackRect() const;
    // True while the label does not fit and is drawn shortened.
    bool isElided() const { return m_elided; }
    // The label as drawn.
    QString shownLabel() const;
    // 0 off, 1 on: where the knob is on its way.
    double knobPosition() const { return m_knob; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool hitButton(const QPoint& position) const override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    QSizeF trackSize() const;
    void followElision();
    void slideKnob();

    Size m_size = Size::regular;
    double m_knob = 0;
    bool m_elided = false;
    QString m_ownToolTip;
    QVariantAnimation* m_animation;
};

} // namespace tw
