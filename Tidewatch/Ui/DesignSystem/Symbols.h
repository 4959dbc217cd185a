#pragma once

// Icons. Every icon of the interface is named by its system symbol name ("terminal.fill")
// and drawn from the Material Icons font by the one table in Symbols.cpp. A
// name missing from the table is a bug the tests catch; at run time it draws
// nothing rather than a placeholder box.
//
//   button->setIcon(Symbols::icon("doc.on.doc", 14, TWPalette::accentCyan()));
//   Symbols::draw(painter, rect, "checkmark.circle.fill", 12.5, colour); // centred in rect

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QPainter;
class QRectF;

namespace tw::Symbols {

inline constexpr const char* fontPath =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// The Material codepoint drawn for a symbol name, none when the name is not mapped.
std::optional<char32_t> codepoint(std::string_view name);
// Every mapping, sorted by name.
const std::vector<std::pair<std::string_view, char32_t>>& table();

// Loads the icon font into the application once; false when the file is missing.
bool ensureFontLoaded();
// The icon font at a design size in points (see DarkLook.h for what a point is).
QFont font(double points);

// Draws the glyph centred in rect; nothing for an unmapped name.
void draw(QPainter& painter, const QRectF& rect, std::string_view name, double points, const QColor& colour);
// The glyph on a transparent square of side points, for icons of stock widgets.
QPixmap pixmap(std::string_view name, double points, const QColor& colour, double devicePixelRatio = 1.0);
QIcon icon(std::string_view name, double points, const QColor& colour);

} // namespace tw::Symbols
