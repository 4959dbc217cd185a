#include "Ui/DesignSystem/MetricReadoutTile.h"

#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/DesignSystem/GlassPainting.h"
#include "Ui/DesignSystem/SpringAnimation.h"
#include "Ui/DesignSystem/Symbols.h"
#include "Ui/DesignSystem/TWPalette.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {
constexpr double inset = 14;
constexpr double rowSpacing = 7;
constexpr double headerSpacing = 6;
constexpr double headerPoints = 11.5;
constexpr double subtitlePoints = 11;

QFont headerFont() { return DarkLook::designFont(headerPoints, QFont::Medium); }
QFont subtitleFont() { return DarkLook::designFont(subtitlePoints, QFont::Medium); }

double headerHeight() { return std::max(QFontMetricsF(headerFont()).height(), headerPoints); }
} // namespace

MetricReadoutTile::MetricReadoutTile(const QString& title, const QString& value, const QString& subtitle,
                                     std::string systemImage, const QColor& accent, QWidget* parent)
    : QWidget(parent), m_title(title), m_value(value), m_subtitle(subtitle), m_systemImage(std::move(systemImage)),
      m_accent(accent), m_valueAnimation(new QVariantAnimation(this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_valueAnimation->setStartValue(0.0);
    m_valueAnimation->setEndValue(1.0);
    m_valueAnimation->setDuration(springDurationMs(0.35, 0.9));
    m_valueAnimation->setEasingCurve(springCurve(0.35, 0.9));
    connect(m_valueAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_transition = v.toDouble();
        update();
    });
}

void MetricReadoutTile::setTitle(const QString& title)
{
    if (title == m_title)
        return;
    m_title = title;
    update();
}

void MetricReadoutTile::setValue(const QString& value)
{
    if (value == m_value)
        return;
    m_previousValue = m_value;
    m_value = value;
    m_transition = 0;
    if (isVisible())
        m_valueAnimation->start();
    else
        m_transition = 1;
    update();
}

void MetricReadoutTile::setSubtitle(const QString& subtitle)
{
    if (subtitle == m_subtitle)
        return;
    m_subtitle = subtitle;
    update();
}

void MetricReadoutTile::setSystemImage(std::string name)
{
    if (name == m_systemImage)
        return;
    m_systemImage = std::move(name);
    update();
}

void MetricReadoutTile::setAccent(const QColor& accent)
{
    if (accent == m_accent)
        return;
    m_accent = accent;
    update();
}

QFont MetricReadoutTile::valueFont() const
{
    // DejaVu Sans draws its digits at one width, so the value needs no figure feature.
    return DarkLook::designFont(valuePoints, QFont::Bold, DarkLook::FontDesign::rounded);
}

double MetricReadoutTile::valueScale() const
{
    const double available = width() - 2 * inset;
    const double needed = QFontMetricsF(valueFont()).horizontalAdvance(m_value);
    if (needed <= available || needed <= 0)
        return 1.0;
    return std::max(minimumValueScale, available / needed);
}

QSize MetricReadoutTile::sizeHint() const
{
    const QFontMetricsF value(valueFont());
    const QFontMetricsF header(headerFont());
    const QFontMetricsF subtitle(subtitleFont());
    const double headerWidth = headerPoints + headerSpacing + header.horizontalAdvance(m_title);
    const double width = std::max({headerWidth, value.horizontalAdvance(m_value), subtitle.horizontalAdvance(m_subtitle)});
    const double height = headerHeight() + rowSpacing + value.height() + rowSpacing + subtitle.height();
    return QSize(int(std::ceil(width + 2 * inset)), int(std::ceil(height + 2 * inset)));
}

QSize MetricReadoutTile::minimumSizeHint() const { return QSize(int(2 * inset + 40), sizeHint().height()); }

void MetricReadoutTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF tile(rect());
    Glass::fillShape(painter, tile, 15, TWPalette::withOpacity(TWPalette::primary(), 0.045));
    Glass::strokeInner(painter, tile, 15, 0.75, QColor(255, 255, 255, 26));

    const double contentWidth = tile.width() - 2 * inset;
    double y = inset;
    const double hh = headerHeight();
    Symbols::draw(painter, QRectF(inset, y, headerPoints, hh), m_systemImage, headerPoints, m_accent);
    const double titleX = inset + headerPoints + headerSpacing;
    painter.setFont(headerFont());
    painter.setPen(TWPalette::secondary());
    painter.drawText(QRectF(titleX, y, tile.width() - inset - titleX, hh), Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetricsF(headerFont()).elidedText(m_title, Qt::ElideRight, tile.width() - inset - titleX));
    y += hh + rowSpacing;

    const QFontMetricsF valueMetrics(valueFont());
    const double lineHeight = valueMetrics.height();
    const QRectF valueRow(inset, y, contentWidth, lineHeight);
    painter.save();
    painter.setClipRect(valueRow.adjusted(0, -2, 0, 2));
    auto drawValue = [&](const QString& text, double dy, double opacity) {
        if (opacity <= 0)
            return;
        QFont font = valueFont();
        const double needed = QFontMetricsF(font).horizontalAdvance(text);
        const double scale = needed > contentWidth ? std::max(minimumValueScale, contentWidth / needed) : 1.0;
        font.setPointSizeF(font.pointSizeF() * scale);
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        painter.setOpacity(opacity);
        painter.setPen(TWPalette::primary());
        painter.drawText(valueRow.translated(0, dy), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(text, Qt::ElideRight, contentWidth));
    };
    if (m_transition < 1) {
        // Counting up: the old value leaves upwards while the new one comes from below.
        drawValue(m_previousValue, -lineHeight * 0.6 * m_transition, 1 - m_transition);
        drawValue(m_value, lineHeight * 0.6 * (1 - m_transition), std::clamp(m_transition, 0.0, 1.0));
    } else {
        drawValue(m_value, 0, 1);
    }
    painter.restore();
    y += lineHeight + rowSpacing;

    painter.setFont(subtitleFont());
    painter.setPen(TWPalette::secondary());
    const QFontMetricsF subtitleMetrics(subtitleFont());
    painter.drawText(QRectF(inset, y, contentWidth, subtitleMetrics.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     subtitleMetrics.elidedText(m_subtitle, Qt::ElideRight, contentWidth));
}

} // namespace tw
