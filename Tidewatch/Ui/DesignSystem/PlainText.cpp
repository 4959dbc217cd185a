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

} // namespace

QString toolTip(const QString& text)
{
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

QString mnemonicText(const QString& text)
{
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
    QString result = text;
    return result.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

QString trayToolTip(const QString& text)
{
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
