#pragma once

// The widget style of the look: Fusion, with the stock controls that still show
// drawn in the kit's dark glass instead of Fusion's grey bevels:
//
// - scroll bars are thin rounded thumbs on a faint track, without arrow
//   buttons (the groove is the whole bar), so a rounded window corner cuts
//   nothing off;
// - combo boxes (the kit's picker) are a rounded dark field with a chevron;
// - a tool button with a menu draws its own chevron (GlassMenuButton paints
//   itself; this covers any other menu button);
// - line and spin-box frames are rounded dark fields.
//
// DarkLook::apply() installs it; nothing else creates one.

#include <QProxyStyle>

namespace tw {

class KitStyle final : public QProxyStyle {
    Q_OBJECT

public:
    // The thickness of a scroll bar, logical pixels: a 6-pixel thumb inside 2 of air on each side.
    static constexpr int scrollBarExtent = 10;
    static constexpr int scrollBarThumbMinimum = 28;
    static constexpr double fieldRadius = 7;

    KitStyle();

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                         const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

private:
    void drawScrollBar(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const;
    void drawComboBox(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const;
};

} // namespace tw
