/*
 * A QLabel kept to plain text. setPlainText runs the text through PlainText::shown, and through
 * PlainText::wrappable when the label wraps and is not selectable. A one-line label caps its
 * minimum width and paints its text cut with "…" when it does not fit. While the text is cut, it
 * carries the whole text as a tooltip. Elision is rechecked on each text set, resize and paint,
 * and the label clears only a tooltip it set itself.
 */
#include "Ui/DesignSystem/TextLabel.h"

#include "Ui/DesignSystem/PlainText.h"

#include <QPainter>
#include <QStyle>

namespace tw {

TextLabel::TextLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

TextLabel::TextLabel(const QString& text, QWidget* parent) : TextLabel(parent) { setPlainText(text); }

QString TextLabel::shownForm(const QString& text) const
{
    const bool selectable = textInteractionFlags() & Qt::TextSelectableByMouse;
    // A label that wraps or is selected from shows lines; on one line a line end is a blank.
    const QString shown = PlainText::shown(text, wordWrap() || selectable ? text::LineBreaks::kept
                                                                            : text::LineBreaks::joined);
    // Break points are added only when the label wraps and is not selectable, so a copied
    // selection holds no inserted zero-width spaces.
    return wordWrap() && !selectable ? PlainText::wrappable(shown) : shown;
}

void TextLabel::setPlainText(const QString& text)
{
    const QString shown = shownForm(text);
    if (QLabel::text() != shown)
        setText(shown);
    followElision();
}

// Selectable text and pictures are QLabel's own to draw.
bool TextLabel::elidesOneLine() const
{
    return !wordWrap() && pixmap().isNull() && textFormat() == Qt::PlainText
           && !(textInteractionFlags() & Qt::TextSelectableByMouse) && !text().contains(QLatin1Char('\n'));
}

QRect TextLabel::textRect() const
{
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

bool TextLabel::isElided() const
{
    // Compares the full text's advance with the room inside both kinds of margin. An empty text is
    // never elided.
    return elidesOneLine() && !text().isEmpty() && fontMetrics().horizontalAdvance(text()) > textRect().width();
}

QSize TextLabel::minimumSizeHint() const
{
    const QSize hint = QLabel::minimumSizeHint();
    if (!elidesOneLine())
        return hint;
    const int ellipsis = fontMetrics().horizontalAdvance(QStringLiteral("…")) + 2 * margin()
                         + contentsMargins().left() + contentsMargins().right();
    // Never more than QLabel asks, nor more than 120 unless the ellipsis and margins alone need
    // it. For example, a 300-wide hint with a 14-wide ellipsis asks for 120.
    return QSize(std::min(hint.width(), std::max(maximumMinimumWidth, ellipsis)), hint.height());
}

void TextLabel::followElision()
{
    const bool elided = isElided();
    if (elided) {
        PlainText::setToolTip(this, text());
        m_toolTipIsOurs = true;
    } else if (m_toolTipIsOurs) {
        setToolTip(QString());
        m_toolTipIsOurs = false;
    }
}

void TextLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    followElision();
}

void TextLabel::paintEvent(QPaintEvent* event)
{
    // A text set since the last resize shows up here first.
    if (isElided() != m_toolTipIsOurs)
        followElision();
    if (!isElided()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect box = textRect();
    // Cut at the right to the box width, then drawn through the style, so alignment, right-to-left
    // mirroring, palette and the disabled look match QLabel's own drawing.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, box.width());
    style()->drawItemText(&painter, box, int(QStyle::visualAlignment(layoutDirection(), alignment())), palette(),
                          isEnabled(), shown, foregroundRole());
}

} // namespace tw
