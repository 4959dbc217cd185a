#pragma once

// The store's toast as the main window shows it: a glass capsule with the
// symbol and message in the success or error tint, sliding up from the bottom
// edge while fading in (spring 0.3 / 0.85), and back down when cleared. A
// message wider than the width limit wraps onto more lines, and the capsule
// becomes a rounded rectangle with the same ends.

#include "TidewatchCore/Model/Symbol.h"

#include <QColor>
#include <QWidget>

#include <string>

class QVariantAnimation;

namespace tw {

class MainToast : public QWidget {
    Q_OBJECT

public:
    explicit MainToast(QWidget* parent);

    // Shows (or replaces) the message; the spring runs again.
    void present(const QString& message, bool isError);
    // Slides out; the last message stays drawn while it leaves.
    void dismiss();

    const QString& message() const { return m_message; }
    bool isError() const { return m_isError; }
    const QColor& tint() const;
    Symbol symbol() const;
    // 1 when fully in, 0 when gone.
    double presence() const { return m_presence; }
    bool isPresented() const { return m_presented; }

    // The widest the toast may be, shadow room included; 0 for no limit.
    void setWidthLimit(int width);
    int widthLimit() const { return m_widthLimit; }
    // How many lines the message takes at the current limit.
    int lineCount() const { return m_lines; }

    QSize sizeHint() const override;
    // The top-left corner the toast has at the current presence inside a detail area.
    QPoint positionIn(const QSize& area) const;

signals:
    void presenceChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void animateTo(double target);
    QSize measure();
    QRectF textRect(const QRectF& body) const;

    QString m_message;
    bool m_isError = false;
    bool m_presented = false;
    double m_presence = 0;
    QSize m_size;
    int m_widthLimit = 0;
    int m_lines = 1;
    QVariantAnimation* m_animation;
};

} // namespace tw
