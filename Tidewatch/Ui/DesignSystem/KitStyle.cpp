/*
 * A QProxyStyle over Fusion that takes over scroll bars, combo boxes and line-edit frames and
 * passes everything else to the base style. Scroll bar geometry comes from scrollBarPart(),
 * through subControlRect(). drawScrollBar gets its thumb from that same rectangle, so what the
 * thumb hit-tests and what gets painted agree. The combo box and framed line edits share
 * KitPainting::drawField with one fieldRadius. polish() turns on hover for scroll bars and combo
 * boxes, so the State_MouseOver flags that the drawing code reads get set.
 */
#include "Ui/DesignSystem/KitStyle.h"

#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/KitPainting.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace tw {

namespace {

// The air left on each side across the bar's thickness: with a 10-pixel extent, 2 + 6 + 2.
constexpr int scrollBarAir = 2;
constexpr int fieldTextInset = 5;

// True only for a widget whose direct parent is a QComboBox or QAbstractSpinBox. Such a line edit
// gets no field and no text margins of its own.
bool isInsideCompoundField(const QWidget* widget)
{
    const QWidget* parent = widget ? widget->parentWidget() : nullptr;
    return parent && (qobject_cast<const QComboBox*>(parent) || qobject_cast<const QAbstractSpinBox*>(parent));
}

QRect scrollBarPart(const QStyleOptionSlider& bar, QStyle::SubControl part)
{
    const bool horizontal = bar.orientation == Qt::Horizontal;
    const QRect groove = bar.rect;
    const int length = horizontal ? groove.width() : groove.height();
    // Computed in 64 bits so that maximum − minimum cannot overflow int at extreme ranges.
    const qint64 range = qint64(bar.maximum) - bar.minimum;
    // With no range (maximum ≤ minimum) the thumb fills the whole groove.
    int thumb = length;
    if (range > 0) {
        const qint64 page = std::max(bar.pageStep, 1);
        // The thumb's share of the groove is page / (range + page). For example, length 200, range
        // 300 and page 100 give 200·100/400 = 50.
        thumb = int(qint64(length) * page / (range + page));
        // The thumb is at least scrollBarThumbMinimum (28) long, but never longer than a groove
        // shorter than that.
        thumb = std::clamp(thumb, std::min(KitStyle::scrollBarThumbMinimum, length), length);
    }
    // Maps sliderPosition onto 0..length − thumb, the distance the thumb can travel, flipped when
    // upsideDown.
    const int position =
        QStyle::sliderPositionFromValue(bar.minimum, bar.maximum, bar.sliderPosition, length - thumb, bar.upsideDown);
    const auto along = [&](int start, int size) {
        return horizontal ? QRect(groove.x() + start, groove.y(), size, groove.height())
                          : QRect(groove.x(), groove.y() + start, groove.width(), size);
    };
    switch (part) {
    case QStyle::SC_ScrollBarGroove:
        return groove;
    case QStyle::SC_ScrollBarSlider:
        return along(position, thumb);
    case QStyle::SC_ScrollBarSubPage:
        return along(0, position);
    case QStyle::SC_ScrollBarAddPage:
        // Continuing the example with position 75: the sub page is 0..75, the thumb 75..125, and
        // the add page 125..200.
        return along(position + thumb, length - position - thumb);
    default:
        // No arrow buttons and no first/last buttons: they take no room.
        return QRect();
    }
}

} // namespace

KitStyle::KitStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

int KitStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    switch (metric) {
    case PM_ScrollBarExtent:
        return scrollBarExtent;
    case PM_ScrollBarSliderMin:
        return scrollBarThumbMinimum;
    case PM_ScrollView_ScrollBarSpacing:
        // No gap is left between a scroll area's contents and its scroll bar.
        return 0;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int KitStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                        QStyleHintReturn* returnData) const
{
    switch (hint) {
    // Both hints are answered 0, so scroll bars keep their own room instead of overlaying the
    // contents.
    case SH_ScrollBar_Transient:
    case SH_ScrollView_FrameOnlyAroundContents:
        return 0;
    case SH_ComboBox_Popup:
        // A list under the field, as a Linux user expects, not a menu over it.
        return 0;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

QRect KitStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                               const QWidget* widget) const
{
    if (control == CC_ScrollBar) {
        // visualRect mirrors the part for right-to-left layouts; the computation above works left
        // to right.
        if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option))
            return visualRect(bar->direction, bar->rect, scrollBarPart(*bar, subControl));
    }
    return QProxyStyle::subControlRect(control, option, subControl, widget);
}

void KitStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                  const QWidget* widget) const
{
    switch (control) {
    // Only scroll bars and combo boxes are drawn here; any other complex control goes to Fusion.
    case CC_ScrollBar:
        drawScrollBar(option, painter, widget);
        return;
    case CC_ComboBox:
        drawComboBox(option, painter, widget);
        return;
    default:
        QProxyStyle::drawComplexControl(control, option, painter, widget);
    }
}

void KitStyle::drawScrollBar(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const
{
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (!bar)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const auto inset = [&](const QRect& r) {
        return QRectF(r).adjusted(horizontal ? 0 : scrollBarAir, horizontal ? scrollBarAir : 0,
                                  horizontal ? 0 : -scrollBarAir, horizontal ? -scrollBarAir : 0);
    };
    // With no range nothing is drawn, neither track nor thumb, so the bar shows as empty room.
    if (bar->maximum > bar->minimum) {
        // The track is white at alpha 10 over the whole bar, inset by scrollBarAir across its
        // thickness.
        Glass::fillShape(*painter, inset(bar->rect), -1, QColor(255, 255, 255, 10));
        // The thumb rect goes through subControlRect, so right-to-left mirroring applies here as
        // it does for hit testing.
        const QRect thumb = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
        const bool pressed = (bar->state & State_Sunken) && (bar->activeSubControls & SC_ScrollBarSlider);
        const bool hovered = (bar->state & State_MouseOver) && (bar->activeSubControls & SC_ScrollBarSlider);
        // Alpha is 60 at rest, 92 while hovered and 120 while pressed; pressed wins when both
        // hold.
        const int alpha = pressed ? 120 : hovered ? 92 : 60;
        Glass::fillShape(*painter, inset(thumb), -1, QColor(255, 255, 255, alpha));
    }
    painter->restore();
}

void KitStyle::drawComboBox(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const
{
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if (!combo)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const bool enabled = combo->state & State_Enabled;
    const bool focused = combo->state & State_HasFocus;
    const bool hovered = combo->state & State_MouseOver;
    // A disabled combo fades whole, field and chevron, to half opacity. The restore below keeps
    // that opacity from reaching later painting.
    if (!enabled)
        painter->setOpacity(0.5);
    // Focus takes precedence over hover.
    KitPainting::drawField(*painter, QRectF(combo->rect), fieldRadius,
                           focused   ? KitPainting::FieldState::focused
                           : hovered ? KitPainting::FieldState::hovered
                                     : KitPainting::FieldState::normal);
    // The arrow rect still comes from Fusion's geometry; only its painting is replaced.
    if (combo->subControls & SC_ComboBoxArrow) {
        const QRect arrow = subControlRect(CC_ComboBox, combo, SC_ComboBoxArrow, widget);
        KitPainting::drawChevron(*painter, QRectF(arrow), KitPainting::Chevron::upDown, TWPalette::secondary());
    }
    painter->restore();
}

void KitStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const
{
    switch (element) {
    case PE_PanelLineEdit:
        // A line edit inside a combo box or spin box sits on that control's own field.
        if (isInsideCompoundField(widget))
            return;
        // Only a frame with lineWidth > 0 gets a field; a frameless line edit draws no panel at
        // all.
        if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option); frame && frame->lineWidth > 0) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            KitPainting::drawField(*painter, QRectF(option->rect), fieldRadius,
                                   (option->state & State_HasFocus) ? KitPainting::FieldState::focused
                                                                    : KitPainting::FieldState::normal);
            painter->restore();
            return;
        }
        return;
    // The field drawn for PE_PanelLineEdit already carries the border, so the separate frame draws
    // nothing.
    case PE_FrameLineEdit:
        return;
    default:
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

void KitStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    // WA_Hover makes Qt deliver hover events, so State_MouseOver reaches drawScrollBar and
    // drawComboBox.
    if (qobject_cast<QScrollBar*>(widget) || qobject_cast<QComboBox*>(widget))
        widget->setAttribute(Qt::WA_Hover);
    // Text inside a rounded field keeps clear of its curved ends.
    if (auto* edit = qobject_cast<QLineEdit*>(widget); edit && edit->hasFrame() && edit->textMargins().isNull() &&
                                                        !isInsideCompoundField(edit))
        edit->setTextMargins(fieldTextInset, 0, fieldTextInset, 0);
}

void KitStyle::unpolish(QWidget* widget) { QProxyStyle::unpolish(widget); }

} // namespace tw
