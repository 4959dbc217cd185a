#pragma once

// A capsule badge: optional symbol (10.5 pt semibold), 5 points, then the text
// (11 pt semibold, one line), both in `tint`; 10 × 4.5 points around; capsule
// filled with tint at 0.14 and an inner border of tint at 0.32, 0.75 wide.
//
//   auto* badge = new GlassBadgePill(QStringLiteral("P2P 直连"), Symbol::boltFill, TWPalette::connectedPrimary());

#include "TidewatchCore/Model/Symbol.h"

#include <QColor>
#include <QWidget>

#include <optional>

namespace tw {

class GlassBadgePill : public QWidget {
    Q_OBJECT

public:
    GlassBadgePill(const QString& text, std::optional<Symbol> systemImage, const QColor& tint, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    std::optional<Symbol> systemImage() const { return m_systemImage; }
    void setSystemImage(std::optional<Symbol> symbol);
    const QColor& tint() const { return m_tint; }
    void setTint(const QColor& tint);

    QFont textFont() const;
    QSize sizeHint() const override;
    // A badge whose text is long (a peer's relay name) may be given less than
    // its width, down to TextLabel::maximumMinimumWidth: it then cuts the text
    // with "…" and carries the whole as a tooltip.
    QSize minimumSizeHint() const override;
    bool isElided() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double textRoom() const;
    void followElision();

    QString m_text;
    std::optional<Symbol> m_systemImage;
    QColor m_tint;
};

} // namespace tw
