#pragma once

// Small builders the tab views share: labels in the design fonts, a symbol
// before a text, and setters that touch a widget only when the value differs.

#include "TidewatchCore/Model/Models.h"
#include "Ui/DesignSystem/DarkLook.h"

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

namespace tw::ViewText {

QString qs(std::string_view text);

// A plain-text label in the design font and colour, named when objectName is
// given: a TextLabel, which no long text widens (set its text with setText
// below, or TextLabel::setPlainText).
QLabel* label(const QString& text, double points, QFont::Weight weight, const QColor& colour,
              DarkLook::FontDesign design = DarkLook::FontDesign::standard, QWidget* parent = nullptr,
              const QString& objectName = QString());

// A symbol and a text side by side, both in the given colour.
QWidget* symbolLabel(Symbol symbol, const QString& text, double points, QFont::Weight weight,
                     const QColor& colour, QWidget* parent = nullptr);

QLabel* symbolIcon(Symbol symbol, double points, const QColor& colour, QWidget* parent = nullptr);

// A plain-text label in the design font; secondary ones in the secondary colour,
// the others in the palette's text colour.
QLabel* plainLabel(const QString& text, double points, QFont::Weight weight, bool secondary, QWidget* parent,
                   DarkLook::FontDesign design = DarkLook::FontDesign::standard, const QString& objectName = QString());

// A card's title: a 14-pt symbol before a 13.5-pt bold text, left-aligned.
QWidget* symbolTitle(const QString& text, Symbol symbol, QWidget* parent);

// A note in the warning colour under what it is about (a field whose value a
// save would refuse, a file that can't be read), wrapped, hidden while it has
// nothing to say; showNotice sets its text and shows it when there is one.
QLabel* warningNotice(const char* objectName, QWidget* parent);
void showNotice(QLabel* label, const QString& text);

// The tertiary text style of the dark look.
const QColor& tertiary();

// A time of day without a date: hours, minutes and seconds.
QString timeOfDay(Date date);

// True when the label's text changed. A TextLabel that wraps gets the text
// with break opportunities in its long runs.
bool setText(QLabel* label, const QString& text);
void showWidget(QWidget* widget, bool visible);
void enableWidget(QWidget* widget, bool enabled);
void setTextColour(QLabel* label, const QColor& colour);

} // namespace tw::ViewText
