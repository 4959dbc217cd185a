#include "Ui/DesignSystem/MetricReadoutTile.h"

#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/PlainText.h"
#include "Ui/DesignSystem/SpringAnimation.h"
#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>
#include <QPaintEvent>
#include <QStaticText>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {
constexpr double inset = 14;
constexpr double rowSpacing = 7;
constexpr double headerSpacing = 6;
constexpr double headerPoints = 11.5;
constexpr double subtitlePoints = 11;
// How far a rolling text travels, in heights of its line, and the steps of
// opacity a frame of the roll takes: a frame moves the texts by whole device
// pixels and fades them by whole steps, so two frames that would look alike are
// one frame.
constexpr double rollTravel = 0.6;
constexpr int fadeSteps = 128;
// The roll's spring: a value has counted up in a quarter of a second.
constexpr double rollResponse = 0.25;
constexpr double rollDamping = 0.9;

QFont headerFont() { return DarkLook::designFont(headerPoints, QFont::Medium); }
QFont subtitleFont() { return DarkLook::designFont(subtitlePoints, QFont::Medium); }
// DejaVu Sans draws its digits at one width, so the value needs no figure feature.
QFont unscaledValueFont()
{
    return DarkLook::designFont(MetricReadoutTile::valuePoints, QFont::Bold, DarkLook::FontDesign::rounded);
}
} // namespace

// Built once per tile (and again when the fonts change): a paint of a value that
// rolls in would otherwise make eight fonts and six metrics on every frame.
struct MetricReadoutTile::Fonts {
    QFont header = headerFont();
    QFont subtitle = subtitleFont();
    QFont value = unscaledValueFont();
    QFontMetricsF headerMetrics{header};
    QFontMetricsF subtitleMetrics{subtitle};
    QFontMetricsF valueMetrics{value};
    double headerHeight = std::max(headerMetrics.height(), headerPoints);
};

// One value as drawn in one width: its font, shrunk if need be, and its text cut
// to fit, shaped once.
struct MetricReadoutTile::ValueLine {
    QString text;
    double width = -1;
    QFont font;
    QStaticText shaped;
    // The text drawn once where it stands in its row (see valueImage): every
    // frame of a roll and every repaint of the still value copies it.
    QPixmap image;
};

// A header or subtitle text cut to one width and shaped once.
struct MetricReadoutTile::TextLine {
    QString text;
    double width = -1;
    QStaticText shaped;

    const QStaticText& fitted(const QString& wanted, double available, const QFont& font, const QFontMetricsF& metrics)
    {
        if (available != width || wanted != text) {
            text = wanted;
            width = available;
            shaped.setText(metrics.elidedText(wanted, Qt::ElideRight, available));
            shaped.setTextFormat(Qt::PlainText);
            shaped.prepare(QTransform(), font);
        }
        return shaped;
    }
};

namespace {
// Text placed like drawText's AlignLeft | AlignVCenter in a row of height rowHeight
// (by the shaped line's own height, which a fallback font can make taller).
QPointF rowOrigin(double x, double top, double rowHeight, const QStaticText& text)
{
    return QPointF(x, top + (rowHeight - text.size().height()) / 2);
}
} // namespace

MetricReadoutTile::MetricReadoutTile(const QString& title, const QString& value, const QString& subtitle,
                                     Symbol systemImage, const QColor& accent, QWidget* parent)
    : QWidget(parent), m_title(PlainText::shown(title)), m_value(PlainText::shown(value)),
      m_subtitle(PlainText::shown(subtitle)), m_systemImage(systemImage),
      m_accent(accent), m_rollCurve(springCurve(rollResponse, rollDamping)),
      m_rollDurationMs(springDurationMs(rollResponse, rollDamping)),
      m_currentLine(std::make_unique<ValueLine>()), m_previousLine(std::make_unique<ValueLine>()),
      m_titleLine(std::make_unique<TextLine>()), m_subtitleLine(std::make_unique<TextLine>())
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MetricReadoutTile::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_rollFrames.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // The phase comes from the clock, so a late frame lands where it belongs.
    const qint64 elapsed = m_rollClock.elapsed();
    const double next = elapsed >= m_rollDurationMs ? 1 : m_rollCurve.valueForProgress(double(elapsed) / m_rollDurationMs);
    const RollFrame frame = rollFrame(next);
    // A frame that would look like the last one is skipped; the spring's last
    // stretch looks like the end, so the roll ends there.
    if (frame == m_rollFrame)
        return;
    m_rollFrame = frame;
    if (frame == rollFrame(1)) {
        m_rollFrames.stop();
        m_transition = 1;
    }
    update(valueTextRect());
}

MetricReadoutTile::RollFrame MetricReadoutTile::rollFrame(double progress) const
{
    const double phase = std::clamp(progress, 0.0, 1.0);
    return {int(std::lround(phase * rollTravelPixels())), int(std::lround(phase * fadeSteps))};
}

int MetricReadoutTile::rollTravelPixels() const
{
    return int(std::lround(fonts().valueMetrics.height() * rollTravel * devicePixelRatioF()));
}

MetricReadoutTile::~MetricReadoutTile() = default;

const MetricReadoutTile::Fonts& MetricReadoutTile::fonts() const
{
    if (!m_fonts)
        m_fonts = std::make_unique<Fonts>();
    return *m_fonts;
}

const MetricReadoutTile::ValueLine& MetricReadoutTile::valueLine(ValueLine& line, const QString& text,
                                                                 double width) const
{
    if (line.width == width && line.text == text)
        return line;
    const Fonts& f = fonts();
    line.text = text;
    line.width = width;
    line.image = QPixmap();
    const double needed = f.valueMetrics.horizontalAdvance(text);
    line.font = f.value;
    QString elided;
    if (needed > width) {
        line.font.setPointSizeF(f.value.pointSizeF() * std::max(minimumValueScale, width / needed));
        elided = QFontMetricsF(line.font).elidedText(text, Qt::ElideRight, width);
    } else {
        elided = f.valueMetrics.elidedText(text, Qt::ElideRight, width);
    }
    line.shaped.setText(elided);
    line.shaped.setTextFormat(Qt::PlainText);
    line.shaped.prepare(QTransform(), line.font);
    return line;
}

QRect MetricReadoutTile::valueRow() const
{
    const Fonts& f = fonts();
    const double top = inset + f.headerHeight + rowSpacing;
    return QRectF(inset, top, width() - 2 * inset, f.valueMetrics.height()).adjusted(0, -2, 0, 2).toAlignedRect();
}

QRect MetricReadoutTile::valueTextRect() const
{
    const double contentWidth = width() - 2 * inset;
    QRect covered = valueImageRect(valueLine(*m_currentLine, m_value, contentWidth));
    if (m_transition < 1)
        covered |= valueImageRect(valueLine(*m_previousLine, m_previousValue, contentWidth));
    return covered;
}

QRect MetricReadoutTile::headerRow() const
{
    return QRectF(0, inset - 2, width(), fonts().headerHeight + 4).toAlignedRect();
}

QRect MetricReadoutTile::subtitleRow() const
{
    const Fonts& f = fonts();
    const double top = inset + f.headerHeight + rowSpacing + f.valueMetrics.height() + rowSpacing;
    return QRectF(0, top - 2, width(), f.subtitleMetrics.height() + 4).toAlignedRect();
}

void MetricReadoutTile::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
        m_fonts.reset();
        *m_currentLine = ValueLine();
        *m_previousLine = ValueLine();
        *m_titleLine = TextLine();
        *m_subtitleLine = TextLine();
    }
    QWidget::changeEvent(event);
}

void MetricReadoutTile::setTitle(const QString& outside)
{
    const QString title = PlainText::shown(outside);
    if (title == m_title)
        return;
    m_title = title;
    update(headerRow());
}

void MetricReadoutTile::setValue(const QString& outside)
{
    const QString value = PlainText::shown(outside);
    if (value == m_value)
        return;
    // What the old value covered goes too, also when nothing rolls.
    const QRect covered = valueTextRect();
    const auto isFigure = [](const QString& text) { return !text.isEmpty() && text != QLatin1String(noFigure); };
    // A minimised window shows nothing: rolling there would only keep a timer at display rate.
    const bool rolls = isVisible() && !window()->isMinimized() && isFigure(m_value) && isFigure(value);
    // A roll's first frame shows the old value where it stands: a still tile
    // shows that already, and the next frame is the first to paint.
    const bool showsFirstFrame = rolls && !isRolling();
    m_previousValue = m_value;
    m_value = value;
    std::swap(m_previousLine, m_currentLine);
    if (rolls) {
        m_transition = 0;
        m_rollFrame = rollFrame(0);
        m_rollClock.start();
        m_rollFrames.start(rollFrameMs, Qt::PreciseTimer, this);
    } else {
        m_rollFrames.stop();
        m_transition = 1;
    }
    if (!showsFirstFrame)
        update(covered | valueTextRect());
}

void MetricReadoutTile::setSubtitle(const QString& outside)
{
    const QString subtitle = PlainText::shown(outside);
    if (subtitle == m_subtitle)
        return;
    m_subtitle = subtitle;
    update(subtitleRow());
}

void MetricReadoutTile::setSystemImage(Symbol symbol)
{
    if (symbol == m_systemImage)
        return;
    m_systemImage = symbol;
    update(headerRow());
}

void MetricReadoutTile::setAccent(const QColor& accent)
{
    if (accent == m_accent)
        return;
    m_accent = accent;
    // Only the symbol is drawn in the accent.
    update(headerRow());
}

QFont MetricReadoutTile::valueFont() const { return fonts().value; }

double MetricReadoutTile::valueScale() const
{
    const double available = width() - 2 * inset;
    const double needed = fonts().valueMetrics.horizontalAdvance(m_value);
    if (needed <= available || needed <= 0)
        return 1.0;
    return std::max(minimumValueScale, available / needed);
}

QSize MetricReadoutTile::sizeHint() const
{
    const Fonts& f = fonts();
    const QFontMetricsF& value = f.valueMetrics;
    const QFontMetricsF& header = f.headerMetrics;
    const QFontMetricsF& subtitle = f.subtitleMetrics;
    const double headerWidth = headerPoints + headerSpacing + header.horizontalAdvance(m_title);
    const double width = std::max({headerWidth, value.horizontalAdvance(m_value), subtitle.horizontalAdvance(m_subtitle)});
    const double height = f.headerHeight + rowSpacing + value.height() + rowSpacing + subtitle.height();
    return QSize(int(std::ceil(width + 2 * inset)), int(std::ceil(height + 2 * inset)));
}

QSize MetricReadoutTile::minimumSizeHint() const { return QSize(int(2 * inset + 40), sizeHint().height()); }

const QPixmap& MetricReadoutTile::background(qreal ratio)
{
    if (m_background.isNull() || m_background.deviceIndependentSize() != QSizeF(size())
        || m_background.devicePixelRatio() != ratio) {
        m_background = QPixmap((QSizeF(size()) * ratio).toSize());
        m_background.setDevicePixelRatio(ratio);
        m_background.fill(Qt::transparent);
        QPainter painter(&m_background);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF tile(rect());
        Glass::fillShape(painter, tile, 15, TWPalette::withOpacity(TWPalette::primary(), 0.045));
        Glass::strokeInner(painter, tile, 15, 0.75, QColor(255, 255, 255, 26));
    }
    return m_background;
}

QRect MetricReadoutTile::valueImageRect(const ValueLine& line) const
{
    // A few pixels more for antialiasing and a glyph's overhang; inside the row.
    const QRect row = valueRow();
    return QRect(row.left(), row.top(), std::min(row.width(), int(std::ceil(line.shaped.size().width())) + 3),
                 row.height());
}

const QPixmap& MetricReadoutTile::valueImage(ValueLine& line, const QString& text, qreal ratio) const
{
    valueLine(line, text, width() - 2 * inset);
    const QRect at = valueImageRect(line);
    if (!line.image.isNull() && line.image.devicePixelRatio() == ratio)
        return line.image;
    line.image = QPixmap((QSizeF(at.size()) * ratio).toSize());
    line.image.setDevicePixelRatio(ratio);
    line.image.fill(Qt::transparent);
    QPainter painter(&line.image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(line.font);
    painter.setPen(TWPalette::primary());
    // Placed in the image as in the row, so that a copy at the row's place is the text drawn there.
    const Fonts& f = fonts();
    const double rowTop = inset + f.headerHeight + rowSpacing;
    painter.drawStaticText(rowOrigin(inset - at.left(), rowTop - at.top(), f.valueMetrics.height(), line.shaped),
                           line.shaped);
    return line.image;
}

void MetricReadoutTile::paintEvent(QPaintEvent* event)
{
    // A change repaints its own row: the rows it leaves alone stay as drawn.
    const QRect asked = event->rect();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const qreal ratio = painter.device()->devicePixelRatio();
    const QRectF tile(rect());
    painter.drawPixmap(asked, background(ratio), QRectF(QRectF(asked).topLeft() * ratio, QSizeF(asked.size()) * ratio));

    const Fonts& f = fonts();
    const double contentWidth = tile.width() - 2 * inset;
    double y = inset;
    const double hh = f.headerHeight;
    if (asked.intersects(headerRow())) {
        Symbols::draw(painter, QRectF(inset, y, headerPoints, hh), m_systemImage, headerPoints, m_accent);
        const double titleX = inset + headerPoints + headerSpacing;
        painter.setFont(f.header);
        painter.setPen(TWPalette::secondary());
        const QStaticText& title = m_titleLine->fitted(m_title, tile.width() - inset - titleX, f.header, f.headerMetrics);
        painter.drawStaticText(rowOrigin(titleX, y, hh, title), title);
    }
    y += hh + rowSpacing;

    const double lineHeight = f.valueMetrics.height();
    if (asked.intersects(valueRow())) {
        painter.save();
        painter.setClipRect(valueRow());
        // Each text is an image made once per value, copied at whole device pixels
        // of the roll's travel and at its fade: a frame blends two small images.
        auto drawValue = [&](ValueLine& slot, const QString& text, int shiftPixels, int fade) {
            if (fade <= 0)
                return;
            const QPixmap& image = valueImage(slot, text, ratio);
            painter.setOpacity(double(fade) / fadeSteps);
            painter.drawPixmap(QPointF(valueImageRect(slot).topLeft()) + QPointF(0, shiftPixels / ratio), image);
        };
        if (m_transition < 1) {
            // Counting up: the old value leaves upwards while the new one comes from below.
            const int travel = rollTravelPixels();
            drawValue(*m_previousLine, m_previousValue, -m_rollFrame.shift, fadeSteps - m_rollFrame.fade);
            drawValue(*m_currentLine, m_value, travel - m_rollFrame.shift, m_rollFrame.fade);
        } else {
            drawValue(*m_currentLine, m_value, 0, fadeSteps);
        }
        painter.restore();
    }
    y += lineHeight + rowSpacing;
    if (!asked.intersects(subtitleRow()))
        return;

    painter.setFont(f.subtitle);
    painter.setPen(TWPalette::secondary());
    const QFontMetricsF& subtitleMetrics = f.subtitleMetrics;
    const QStaticText& subtitle = m_subtitleLine->fitted(m_subtitle, contentWidth, f.subtitle, subtitleMetrics);
    painter.drawStaticText(rowOrigin(inset, y, subtitleMetrics.height(), subtitle), subtitle);
}

} // namespace tw
