#pragma once

// The kit's indeterminate progress indicator: an arc that turns once a second
// around a faint ring, in the secondary text colour unless told otherwise.
// Mini is 12 logical pixels across (beside small texts and in tiles), small 16.
// It turns only while it is on screen; hidden, it costs nothing.

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace tw {

class BusySpinner : public QWidget {
    Q_OBJECT

public:
    enum class Size { mini, small };

    explicit BusySpinner(Size size = Size::mini, QWidget* parent = nullptr);

    Size spinnerSize() const { return m_size; }
    void setColor(const QColor& color);
    const QColor& color() const { return m_color; }
    // Whether the arc is turning now (it is exactly while the spinner is visible).
    bool isSpinning() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    Size m_size;
    QColor m_color;
    double m_angle = 0;
    QVariantAnimation* m_turn;
};

} // namespace tw
