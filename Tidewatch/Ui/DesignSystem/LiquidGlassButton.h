#pragma once

// The kit's button. Every button of the interface that is not a plain text
// link is a LiquidGlassButton with a LiquidGlassButtonStyle:
//
//   auto* run = new LiquidGlassButton(QStringLiteral("运行"), Symbol::playFill,
//                                     {.prominent = true, .tint = TWPalette::accentCyan(), .compact = false});
//   connect(run, &QAbstractButton::clicked, this, [...]);
//
// Label: optional symbol, then text, semibold 12.5 pt (11.5 compact), white when
// prominent, else the primary foreground. Padding 14 × 7.5 (11 × 5.5 compact).
// Capsule background: prominent = tint -> tint at 0.8 (diagonal); otherwise
// ultra-thin material + white 0.08; inner border 0.85 pt, white 0.55 -> 0.16
// (prominent) or 0.34 -> 0.10, top to bottom. Shadow 2 pt down: tint 0.28 blur 8
// (prominent) or black 0.10 blur 4, drawn inside the widget (contentMarginsForShadow()).
// Pressed: scaled to 0.965 and opacity 0.9 on a spring (0.22, 0.78).
// The text is mnemonic text like any button's: give outside text (an alias)
// through PlainText::mnemonicText; it is drawn as PlainText::shownText of it.

#include "TidewatchCore/Model/Symbol.h"

#include <QAbstractButton>
#include <QColor>

#include <optional>

class QVariantAnimation;

namespace tw {

struct LiquidGlassButtonStyle {
    bool prominent = false;
    QColor tint;
    bool compact = false;

    double fontPoints() const { return compact ? 11.5 : 12.5; }
    double horizontalPadding() const { return compact ? 11 : 14; }
    double verticalPadding() const { return compact ? 5.5 : 7.5; }
    QMargins shadowMargins() const;
    bool operator==(const LiquidGlassButtonStyle&) const = default;
};

class LiquidGlassButton : public QAbstractButton {
    Q_OBJECT

public:
    // How a disabled button is drawn: at half opacity (the default), or as it
    // is, for buttons whose design keeps their look while they cannot be used.
    enum class DisabledLook { dimmed, unchanged };

    LiquidGlassButton(const QString& text, std::optional<Symbol> systemImage, LiquidGlassButtonStyle style,
                      QWidget* parent = nullptr);
    LiquidGlassButton(const QString& text, LiquidGlassButtonStyle style, QWidget* parent = nullptr);

    const LiquidGlassButtonStyle& buttonStyle() const { return m_style; }
    void setButtonStyle(const LiquidGlassButtonStyle& style);
    std::optional<Symbol> systemImage() const { return m_systemImage; }
    void setSystemImage(std::optional<Symbol> symbol);

    // A button that turns prominent and back with the state keeps the room of
    // the prominent look's larger shadow in both looks: its size never changes,
    // so the buttons beside it never move.
    void setRoomForProminentLook(bool keep);

    DisabledLook disabledLook() const { return m_disabledLook; }
    void setDisabledLook(DisabledLook look);
    // The opacity the button is drawn at now, before any press.
    double drawnOpacity() const { return !isEnabled() && m_disabledLook == DisabledLook::dimmed ? 0.5 : 1.0; }

    QFont labelFont() const;
    QColor labelColor() const;
    // The label as drawn.
    QString shownLabel() const;
    // The capsule inside the widget's rectangle.
    QRectF capsuleRect() const;
    // 0 released, 1 fully pressed (the spring's current value).
    double pressProgress() const { return m_pressProgress; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void animatePress(bool down);
    QMargins shadowRoom() const;

    std::optional<Symbol> m_systemImage;
    LiquidGlassButtonStyle m_style;
    DisabledLook m_disabledLook = DisabledLook::dimmed;
    bool m_roomForProminentLook = false;
    double m_pressProgress = 0;
    QVariantAnimation* m_pressAnimation = nullptr;
};

} // namespace tw
