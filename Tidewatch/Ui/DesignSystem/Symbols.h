#pragma once

// Icons. Every icon of the interface is a Symbol (TidewatchCore/Model/Symbol.h), drawn
// from the Material Icons font by the one table in Symbols.cpp. A new Symbol
// does not build until that table gives it a codepoint; the tests check the
// font has a glyph there.
//
//   button->setIcon(Symbols::icon(Symbol::docOnDoc, 14, TWPalette::accentCyan()));
//   Symbols::draw(painter, rect, Symbol::checkmarkCircleFill, 12.5, colour); // centred in rect

#include "TidewatchCore/Model/Symbol.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

class QPainter;
class QRectF;

namespace tw::Symbols {

inline constexpr const char* fontPath =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// The Material codepoint drawn for a symbol.
char32_t codepoint(Symbol symbol);

// Loads the icon font into the application once; false when the file is missing.
bool ensureFontLoaded();
// The icon font at a design size in points (see DarkLook.h for what a point is).
QFont font(double points);

// Draws the glyph centred in rect; nothing when the icon font is missing.
void draw(QPainter& painter, const QRectF& rect, Symbol symbol, double points, const QColor& colour);
// The glyph on a transparent square of side points, for icons of stock widgets.
QPixmap pixmap(Symbol symbol, double points, const QColor& colour, double devicePixelRatio = 1.0);
QIcon icon(Symbol symbol, double points, const QColor& colour);

} // namespace tw::Symbols
