/*
 * Builds labels, symbol icons and icon-and-text rows in the design system's fonts and colours. It
 * also provides setters that touch a widget only when its text, colour, visibility or enabled
 * state would actually change. Text set through setText and showNotice passes through PlainText
 * first, so comparisons are made on the shown form.
 */
#include "Ui/Views/ViewText.h"

#include "Ui/DesignSystem/Metrics.h"
#include "Ui/DesignSystem/PlainText.h"

#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"
#include "Ui/DesignSystem/TextLabel.h"

#include <QDateTime>
#include <QHBoxLayout>

#include <chrono>

namespace tw::ViewText {

QString qs(std::string_view text)
{
    // The explicit size means the string_view need not be null-terminated.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void setTextColour(QLabel* label, const QColor& colour)
{
    QPalette palette = label->palette();
    // Only WindowText is compared. A label whose WindowText already matches keeps its Text colour
    // even if that differs.
    if (palette.color(QPalette::WindowText) == colour)
        return;
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    label->setPalette(palette);
}

QLabel* label(const QString& text, double points, QFont::Weight weight, const QColor& colour,
              DarkLook::FontDesign design, QWidget* parent, const QString& objectName)
{
    auto* result = new TextLabel(parent);
    // An empty object name leaves the label's name unset.
    if (!objectName.isEmpty())
        result->setObjectName(objectName);
    result->setPlainText(text);
    result->setFont(DarkLook::designFont(points, weight, design));
    setTextColour(result, colour);
    return result;
}

QLabel* symbolIcon(Symbol symbol, double points, const QColor& colour, QWidget* parent)
{
    auto* icon = new QLabel(parent);
    // The pixmap is 2 points larger than the nominal size and the box 3 points larger, truncated
    // to int. For example, points 11 gives a 13-point pixmap in a 14×14 box, and points 12.5 gives
    // a 14.5-point pixmap in a 15×15 box.
    icon->setPixmap(Symbols::pixmap(symbol, points + 2, colour, icon->devicePixelRatioF()));
    icon->setFixedSize(int(points + 3), int(points + 3));
    icon->setAlignment(Qt::AlignCenter);
    return icon;
}

QWidget* symbolLabel(Symbol symbol, const QString& text, double points, QFont::Weight weight,
                     const QColor& colour, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    layout->setSpacing(Spacing::tight);
    layout->addWidget(symbolIcon(symbol, points, colour, row));
    auto* title = label(text, points, weight, colour, DarkLook::FontDesign::standard, row);
    // Gives the row's text label a fixed name inside the row.
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    layout->addStretch(0);
    return row;
}

QLabel* plainLabel(const QString& text, double points, QFont::Weight weight, bool secondary, QWidget* parent,
                   DarkLook::FontDesign design, const QString& objectName)
{
    auto* label = new TextLabel(text, parent);
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    label->setFont(DarkLook::designFont(points, weight, design));
    // Only secondary labels are recoloured, and only their WindowText role; other labels keep
    // their default palette.
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, TWPalette::secondary());
        label->setPalette(palette);
    }
    return label;
}

QWidget* symbolTitle(const QString& text, Symbol symbol, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    layout->setSpacing(Spacing::tight);
    auto* icon = new QLabel(row);
    icon->setPixmap(Symbols::pixmap(symbol, 14, TWPalette::primary()));
    layout->addWidget(icon);
    layout->addWidget(plainLabel(text, 13.5, QFont::Bold, false, row));
    layout->addStretch(1);
    return row;
}

const QColor& tertiary()
{
    // Computed once on the first call and reused afterwards.
    static const QColor colour = TWPalette::withOpacity(TWPalette::primary(), 0.45);
    return colour;
}

QString timeOfDay(Date date)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // Converts the time point to milliseconds since the epoch and formats it in local time as
    // 24-hour HH:mm:ss.
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QLabel* warningNotice(const char* objectName, QWidget* parent)
{
    QLabel* label = plainLabel(QString(), 11, QFont::Medium, false, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setTextColour(label, TWPalette::warningPrimary());
    // Starts hidden; showNotice reveals it once the text is non-empty.
    label->hide();
    return label;
}

void showNotice(QLabel* label, const QString& text)
{
    // Its lines are the program's; what they quote from outside is made fit to show.
    const QString shown = PlainText::shownLines(text);
    // Skips setText when the shown form is already displayed.
    if (label->text() != shown)
        label->setText(shown);
    // Visibility follows the raw text, so an empty string hides the notice.
    showWidget(label, !text.isEmpty());
}

bool setText(QLabel* label, const QString& text)
{
    if (auto* plain = qobject_cast<TextLabel*>(label)) {
        // A TextLabel is compared against its own shown form of the new text. This returns false
        // with nothing reset, and true only when the label actually changed.
        if (plain->text() == plain->shownForm(text))
            return false;
        plain->setPlainText(text);
        return true;
    }
    // Labels that wrap or are selectable by mouse keep line breaks; all others have them joined.
    const bool lines = label->wordWrap() || (label->textInteractionFlags() & Qt::TextSelectableByMouse);
    const QString shown = PlainText::shown(text, lines ? text::LineBreaks::kept : text::LineBreaks::joined);
    if (label->text() == shown)
        return false;
    label->setText(shown);
    return true;
}

void showWidget(QWidget* widget, bool visible)
{
    // isHidden() equal to visible means the widget's own state differs from the request, for
    // example hidden and asked to show; otherwise the call is skipped.
    if (widget->isHidden() == visible)
        widget->setVisible(visible);
}

void enableWidget(QWidget* widget, bool enabled)
{
    // Calls setEnabled only when the state would change.
    if (widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

} // namespace tw::ViewText
