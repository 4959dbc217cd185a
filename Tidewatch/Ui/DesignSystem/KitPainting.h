#pragma once

// Painting shared by the kit's controls (the style, the picker, the menu
// button, the switch): the dark rounded field and the chevrons. Drawn as
// paths, so they need no glyph of the icon font.

#include <QColor>
#include <QRectF>

class QPainter;

namespace tw::KitPainting {

enum class FieldState { normal, hovered, focused };
enum class Chevron { down, upDown };

// A rounded field of black at 0.22 with a thin white inner border; the border
// turns accent cyan while the field has the focus.
void drawField(QPainter& painter, const QRectF& rect, double radius, FieldState state);
// A chevron centred in rect, about 8 logical pixels wide.
void drawChevron(QPainter& painter, const QRectF& rect, Chevron chevron, const QColor& colour);
// The width a trailing chevron takes, its air included.
inline constexpr double chevronRoom = 18;

} // namespace tw::KitPainting
