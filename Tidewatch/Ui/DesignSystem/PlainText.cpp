#include "Ui/DesignSystem/PlainText.h"

#include <QTextDocument>
#include <QWidget>

namespace tw::PlainText {

namespace {

// Up to this many characters a tooltip that reads as plain text is given as it
// is; a longer one wraps (a plain tooltip is one line as wide as its text).
constexpr qsizetype plainToolTipLength = 80;
// A run without blanks (a banner's padding, a key) may break after this many.
constexpr int unbrokenRun = 32;

QString breakableRuns(const QString& text)
{
    constexpr char16_t zeroWidthSpace = 0x200B;
    QString result;
    result.reserve(text.size() + text.size() / unbrokenRun);
    int run = 0;
    for (const QChar c : text) {
        result += c;
        // Blanks and Chinese characters are places a line may break anyway.
        const bool breaks = c.isSpace() || c.script() == QChar::Script_Han || (c >= QChar(0x3000) && c <= QChar(0x303F))
                            || (c >= QChar(0xFF00) && c <= QChar(0xFFEF));
        run = breaks ? 0 : run + 1;
        if (run == unbrokenRun) {
            result += QChar(zeroWidthSpace);
            run = 0;
        }
    }
    return result;
}

// Whether the code point that begins at text[i] is shown as it is; length is
// how many UTF-16 units it takes (a lone surrogate counts as one, not shown).
bool showsAsItIs(const QString& text, qsizetype i, qsizetype& length)
{
    const char16_t unit = text[i].unicode();
    length = 1;
    if (QChar::isHighSurrogate(unit)) {
        if (i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            length = 2;
            return !text::isUnshownCharacter(QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
        }
        return false;
    }
    if (QChar::isLowSurrogate(unit))
        return false;
    return !text::isUnshownCharacter(unit);
}

} // namespace

QString shown(const QString& text, text::LineBreaks lineBreaks)
{
    const auto isLineEnd = [&](qsizetype i) {
        return text[i] == QLatin1Char('\n')
               || (text[i] == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'));
    };
    const bool keepLines = lineBreaks == text::LineBreaks::kept;
    // Most texts have nothing to change: they are returned as they are.
    qsizetype first = 0;
    qsizetype length = 1;
    const auto unchanged = [&](qsizetype i) {
        length = 1;
        return (keepLines && text[i] == QLatin1Char('\n')) || showsAsItIs(text, i, length);
    };
    while (first < text.size() && unchanged(first))
        first += length;
    if (first == text.size())
        return text;

    constexpr char16_t mark = 0xFFFD;
    QString result;
    result.reserve(text.size());
    result += QStringView(text).left(first);
    for (qsizetype i = first; i < text.size(); i += length) {
        if (isLineEnd(i)) {
            length = 1;
            // A CR LF line end is its LF.
            if (text[i] == QLatin1Char('\n'))
                result += keepLines ? QLatin1Char('\n') : QLatin1Char(' ');
        } else if (showsAsItIs(text, i, length)) {
            result += QStringView(text).mid(i, length);
        } else {
            result += QChar(mark);
        }
    }
    return result;
}

QString toolTip(const QString& outside)
{
    const QString text = shownLines(outside);
    // The same guess QToolTip's label makes.
    if (text.size() <= plainToolTipLength && !Qt::mightBeRichText(text))
        return text;
    // Rich text wraps, within about eighty characters a line.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + breakableRuns(text).toHtmlEscaped()
           + QStringLiteral("</p>");
}

QString wrappable(const QString& text) { return breakableRuns(text); }

void setToolTip(QWidget* widget, const QString& text)
{
    const QString tip = toolTip(text);
    if (widget->toolTip() != tip)
        widget->setToolTip(tip);
}

QString mnemonicText(const QString& outside)
{
    const QString text = shown(outside);
    QString result;
    result.reserve(text.size() + 4);
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            result += QStringLiteral("&&");
        else if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            result += QLatin1Char(' ');
        else
            result += c;
    }
    return result;
}

QString shownText(const QString& mnemonicText)
{
    if (!mnemonicText.contains(QLatin1Char('&')))
        return mnemonicText;
    QString result;
    result.reserve(mnemonicText.size());
    for (qsizetype i = 0; i < mnemonicText.size(); ++i) {
        if (mnemonicText[i] != QLatin1Char('&')) {
            result += mnemonicText[i];
        } else if (i + 1 < mnemonicText.size() && mnemonicText[i + 1] == QLatin1Char('&')) {
            result += QLatin1Char('&');
            ++i;
        }
    }
    return result;
}

QString windowTitle(const QString& text)
{
    QString result = shown(text);
    return result.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

QString trayToolTip(const QString& outside)
{
    const QString text = shownLines(outside);
    constexpr char16_t wordJoiner = 0x2060;
    QString result;
    result.reserve(text.size() + 4);
    for (const QChar c : text) {
        result += c;
        if (c == QLatin1Char('<') || c == QLatin1Char('&'))
            result += QChar(wordJoiner);
    }
    return result;
}

} // namespace tw::PlainText
