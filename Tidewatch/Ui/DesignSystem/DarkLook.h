#pragma once

// The one look of the interface: Fusion with a fixed dark palette in every
// desktop mode, so the white-on-glass borders always sit on a dark backdrop and
// pictures come out the same on every machine.
//
// Sizes in the design are points of a 96-dpi logical pixel grid: a 12.5-point
// label is 12.5 logical pixels tall at scale 1. designFont() converts.

#include <QFont>

class QApplication;

namespace tw::DarkLook {

enum class FontDesign { standard, rounded, monospaced };

// The colour emoji face every text falls back to last (Debian's fonts-noto-color-emoji).
inline constexpr const char* emojiFamily = "Noto Color Emoji";

// Style (KitStyle), palette, default font and the icon font; call once after
// the application object exists.
void apply(QApplication& application);

// The text font at a design size and weight. "Rounded" falls back to the
// default sans (no rounded face ships with the install list).
QFont designFont(double points, QFont::Weight weight = QFont::Normal, FontDesign design = FontDesign::standard);
// The families a text of that design is drawn from, in fallback order.
QStringList fontFamilies(FontDesign design);
// The QFont point size that shows a design size of points logical pixels.
double pointSizeFor(double points);

} // namespace tw::DarkLook
