#pragma once

// Text the program does not write itself (banners, remote output, host, user
// and peer names, ssh's messages, OS errors, paths and values read from files)
// is shown as the characters it holds: never read as markup, never as a
// mnemonic. Each way a text reaches the screen has its rule here:
//
//   labels        Qt::PlainText. ViewText's label builders set it, and every kit
//                 piece that draws a text (ElidedLabel, GlassBadgePill,
//                 MetricReadoutTile, the buttons) draws it as plain text.
//   tooltips      toolTip() / setToolTip(). Qt reads a tooltip as rich text
//                 whenever it looks like markup, and rich text loads what an
//                 <img> names (<img src="/dev/zero"> reads until memory runs
//                 out): such a text is escaped. Kit pieces that carry their
//                 whole text as a tooltip do this themselves.
//   button, menu  the text of a QAbstractButton or QAction is mnemonic text, as
//   texts         everywhere in Qt ("&x" underlines x and binds Alt+X): give
//                 mnemonicText(outside) so '&' stands for itself. The kit's
//                 buttons, switches and menu buttons draw shownText() of it.
//   window titles windowTitle(): "[*]" stays as typed.
//   the tray      trayToolTip(): one text both Qt's own tooltip and a
//                 StatusNotifier host read as plain text.
//
// Notification bodies (freedesktop servers read markup there) are escaped by
// the desktop layer itself, which also applies the rule below through the
// core's text::shownText.
//
// Before any of that, every surface shows an outside text through shown():
// the characters that would act on the text around them (C0 controls but tab,
// DEL, C1 controls, bidirectional overrides, embeddings, isolates and marks)
// each show as U+FFFD, so an escape sequence, a NUL, a backspace or an RTL
// override shows as a mark rather than hiding, cutting or turning round what
// follows it. Surfaces that show lines (the console, tooltips, labels that
// wrap or that the user selects from) keep line feeds; on one-line surfaces
// each line end is a blank. The kit's pieces (TextLabel, ElidedLabel,
// GlassBadgePill, MetricReadoutTile), ViewText::setText and every function
// below apply it themselves; a view that paints outside text of its own, or
// hands it to a Qt widget, calls it. Fields the user edits show what they
// hold: a save refuses controls there instead.

#include "TidewatchCore/Model/TextUtil.h"

#include <QString>

class QWidget;

namespace tw::PlainText {

// text::shownText for a QString: text with every text::isUnshownCharacter
// (and any lone surrogate) as U+FFFD, line ends kept or made blanks. A text
// with nothing to change is returned as it is, without a copy.
QString shown(const QString& text, text::LineBreaks lineBreaks = text::LineBreaks::joined);
inline QString shownLines(const QString& text) { return shown(text, text::LineBreaks::kept); }

// The tooltip that shows text as it is: a short text Qt takes for plain text
// anyway is given as it is; any other is escaped into a paragraph that keeps
// its blanks and line breaks and wraps (long runs without a blank may break
// after a zero-width space), so no line runs off the screen.
QString toolTip(const QString& text);
// Sets toolTip(text) on widget unless it carries it already.
void setToolTip(QWidget* widget, const QString& text);

// Text for a label that wraps: a run without a blank longer than a line can
// hold may break after a zero-width space, so the label never widens what
// holds it. Short runs (and so ordinary text) stay as they are.
QString wrappable(const QString& text);

// Button or menu-item text that shows text as it is: '&' doubled, and tabs and
// line breaks (a tab would start a menu's shortcut column) made blanks.
QString mnemonicText(const QString& text);
// What a mnemonic text shows: "&&" is "&", a lone '&' is not drawn.
QString shownText(const QString& mnemonicText);

// A window title that shows text as it is ("[*]" is Qt's modified mark).
QString windowTitle(const QString& text);

// A tray tooltip: Qt's tooltip (the XEmbed tray) guesses markup, a
// StatusNotifier host reads the title as text. A word joiner after every '<'
// and '&' leaves nothing either could take for a tag or an entity, and shows
// the same characters.
QString trayToolTip(const QString& text);

} // namespace tw::PlainText
