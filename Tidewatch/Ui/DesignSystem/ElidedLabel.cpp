#include "Ui/DesignSystem/ElidedLabel.h"

#include "Ui/DesignSystem/PlainText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace tw {

ElidedLabel::ElidedLabel(const QFont& font, const QColor& color, QWidget* parent) : QWidget(parent), m_color(color)
{
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& outside)
{
    const QString text = PlainText::shown(outside);
    if (text == m_text)
        return;
    // A text of another width asks its layout again; one as wide (a figure
    // that changes every probe) only repaints the label.
    const QSize before = sizeHint();
    m_text = text;
    followElision();
    if (sizeHint() != before)
        updateGeometry();
    update();
}

void ElidedLabel::setLineCount(int lines)
{
    lines = std::max(1, lines);
    if (lines == m_lines)
        return;
    m_lines = lines;
    followElision();
    updateGeometry();
    update();
}

int ElidedLabel::lineHeight() const { return int(std::ceil(QFontMetricsF(font()).lineSpacing())); }

QStringList ElidedLabel::shownLines() const
{
    const QFontMetricsF metrics(font());
    if (m_lines == 1 || m_text.isEmpty())
        return {metrics.elidedText(m_text, Qt::ElideRight, width())};
    // Line breaks the text holds count as blanks: the block has its own lines.
    QString text = m_text;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (int i = 0; i < m_lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width());
        if (i + 1 == m_lines) {
            // The last line takes the rest, cut to the width.
            lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width());
            break;
        }
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

bool ElidedLabel::isElided() const
{
    if (m_lines == 1)
        return QFontMetricsF(font()).horizontalAdvance(m_text) > width() + 0.5;
    const QStringList lines = shownLines();
    return !lines.isEmpty() && lines.back().endsWith(QStringLiteral("…"))
           && !m_text.endsWith(QStringLiteral("…"));
}

// A cut text shows whole in its tooltip; a whole one needs none.
void ElidedLabel::followElision()
{
    PlainText::setToolTip(this, isElided() ? m_text : QString());
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    followElision();
}

void ElidedLabel::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetricsF metrics(font());
    const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(m_text))) + 1;
    if (m_lines == 1)
        return {width, static_cast<int>(std::ceil(metrics.height()))};
    // A block wraps: it asks for no more than a line of some forty characters,
    // whatever the text, so a long one widens nothing around it.
    const int line = static_cast<int>(std::ceil(metrics.averageCharWidth() * 40));
    return {std::min(width, line), m_lines * lineHeight()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("…")))) + 1, sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(m_color);
    if (m_lines == 1) {
        const QFontMetricsF metrics(font());
        const QString shown = metrics.elidedText(m_text, Qt::ElideRight, width());
        painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        return;
    }
    const QStringList lines = shownLines();
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(QRectF(0, i * lineHeight(), width(), lineHeight()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, lines[i]);
}

} // namespace tw
