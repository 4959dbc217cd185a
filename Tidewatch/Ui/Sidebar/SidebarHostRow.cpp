/*
 * Paints one sidebar row for a host, from its configuration plus an optional probe snapshot and
 * tunnel state. The accessors work out health, tint, badge text, alias, address line and icon from
 * those records. paint() lays out the icon tile on the left, sizes the badge on the right from its
 * text, and gives the text column whatever width is left. The fonts and their line heights are
 * built once in a function-local static that every row shares. height() uses the same metrics, so
 * the height it reports fits what paint() draws.
 */
#include "Ui/Sidebar/SidebarHostRow.h"

#include "Ui/DesignSystem/DesignSystem.h"

#include "TidewatchCore/Model/TextUtil.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

constexpr double horizontalInset = 10;
constexpr double verticalInset = 8;
// The tile is also the smallest height the content can have: height() takes the larger of it and
// the two text lines.
constexpr double tileSide = 30;
constexpr double columnSpacing = 10;
constexpr double lineSpacing = 2;
constexpr double markSpacing = 5;
constexpr double minimumGap = 4;
constexpr double badgePoints = 10.5;

// Fonts built once: a row is painted hundreds of times a second while a list scrolls.
struct RowFonts {
    QFont alias = DarkLook::designFont(13, QFont::DemiBold);
    QFont address = DarkLook::designFont(10.5, QFont::Normal, DarkLook::FontDesign::monospaced);
    QFont badge = DarkLook::designFont(badgePoints, QFont::DemiBold, DarkLook::FontDesign::rounded);
    double aliasHeight = QFontMetricsF(alias).height();
    double addressHeight = QFontMetricsF(address).height();
};

// A function-local static is built on the first call and reused by every later one.
const RowFonts& fonts()
{
    static const RowFonts shared;
    return shared;
}

} // namespace

// A row with no probe snapshot reads as unknown, and so gets unknown's colour and the "--" badge.
ProbeHealth SidebarHostRow::health() const { return probe ? probe->health : ProbeHealth::unknown; }

const QColor& SidebarHostRow::color() const { return TWPalette::color(health()); }

// Reaching the connected case means a probe exists, because health() returns unknown without one,
// so dereferencing probe is sound. A connected host with an RTT shows it rounded, e.g. 23.6 gives
// "24ms". Without an RTT it shows the online word.
QString SidebarHostRow::badgeText() const
{
    switch (health()) {
    case ProbeHealth::connected:
        if (probe->latestRTTMs)
            return QString::fromStdString(text::format("%.0fms", *probe->latestRTTMs));
        return QStringLiteral("在线");
    case ProbeHealth::tcpReadyAuthPending:
        return QStringLiteral("待密钥");
    case ProbeHealth::portRefused:
        return QStringLiteral("22关");
    case ProbeHealth::unreachable:
        return QStringLiteral("离线");
    case ProbeHealth::probing:
        return QStringLiteral("探测");
    case ProbeHealth::unknown:
        break;
    }
    return QStringLiteral("--");
}

QString SidebarHostRow::aliasText() const { return PlainText::shown(QString::fromStdString(host.primaryAlias())); }

// An empty user drops the "@" too, so the row reads "host", never "@host".
QString SidebarHostRow::addressLine() const
{
    if (host.user.empty())
        return PlainText::shown(QString::fromStdString(host.hostName));
    return PlainText::shown(QString::fromStdString(host.user + "@" + host.hostName));
}

Symbol SidebarHostRow::iconName() const { return host.isWindowsHint ? Symbol::pc : Symbol::serverRack; }

bool SidebarHostRow::showsTunnelMark() const { return tunnel && tunnel->isRunning; }

double SidebarHostRow::height()
{
    const RowFonts& f = fonts();
    return std::ceil(2 * verticalInset + std::max(tileSide, f.aliasHeight + lineSpacing + f.addressHeight));
}

void SidebarHostRow::paint(QPainter& painter, const QRectF& rect) const
{
    const RowFonts& f = fonts();
    const QColor& tint = color();

    if (isSelected) {
        Glass::fillShape(painter, rect, 12, TWPalette::withOpacity(TWPalette::accentCyan(), 0.16));
        Glass::strokeInner(painter, rect, 12, 0.75, TWPalette::withOpacity(TWPalette::accentCyan(), 0.35));
    } else {
        Glass::fillShape(painter, rect, 12, TWPalette::withOpacity(TWPalette::primary(), 0.03));
    }

    const QRectF content = rect.adjusted(horizontalInset, verticalInset, -horizontalInset, -verticalInset);
    const QRectF tile(content.left(), content.center().y() - tileSide / 2, tileSide, tileSide);
    Glass::fillShape(painter, tile, 9, TWPalette::withOpacity(tint, 0.18));
    Symbols::draw(painter, tile, iconName(), 13.5, tint);

    // The badge takes what it needs; the text column gets the rest.
    const QString badge = badgeText();
    const QFontMetricsF badgeMetrics(f.badge);
    // The badge width is the text's advance rounded up plus 16 (8 each side); its height is the
    // line height plus 6. It sits against the content's right edge, centred vertically.
    const double badgeWidth = std::ceil(badgeMetrics.horizontalAdvance(badge)) + 16;
    const double badgeHeight = std::ceil(badgeMetrics.height()) + 6;
    const QRectF badgeRect(content.right() - badgeWidth, content.center().y() - badgeHeight / 2, badgeWidth,
                           badgeHeight);
    Glass::fillShape(painter, badgeRect, -1, TWPalette::withOpacity(tint, 0.16));
    painter.setFont(f.badge);
    painter.setPen(tint);
    painter.drawText(badgeRect, Qt::AlignCenter, badge);

    const double columnLeft = tile.right() + columnSpacing;
    // When the badge crowds the row, the width floors at 0 rather than going negative, and the
    // elided texts become empty.
    const double columnWidth = std::max(0.0, badgeRect.left() - minimumGap - columnLeft);
    const double columnHeight = f.aliasHeight + lineSpacing + f.addressHeight;
    const double top = content.center().y() - columnHeight / 2;

    const bool mark = showsTunnelMark();
    // With the tunnel mark on, 10.5 for the bolt plus 5 spacing comes off the alias's room, so
    // elision leaves space for it.
    const double markWidth = mark ? markSpacing + 10.5 : 0;
    const QString alias = QFontMetricsF(f.alias).elidedText(aliasText(),
                                                             Qt::ElideRight, std::max(0.0, columnWidth - markWidth));
    painter.setFont(f.alias);
    painter.setPen(TWPalette::primary());
    const QRectF aliasRect(columnLeft, top, columnWidth, f.aliasHeight);
    painter.drawText(aliasRect, Qt::AlignLeft | Qt::AlignVCenter, alias);
    if (mark) {
        // The bolt follows the alias as drawn (perhaps elided), not the end of the column.
        const double aliasWidth = QFontMetricsF(f.alias).horizontalAdvance(alias);
        Symbols::draw(painter, QRectF(columnLeft + aliasWidth + markSpacing, top, 10.5, f.aliasHeight),
                      Symbol::boltHorizontalCircleFill, 10.5, TWPalette::accentCyan());
    }

    painter.setFont(f.address);
    painter.setPen(TWPalette::secondary());
    // The address line has no mark, so it may use the full column width.
    const QString address = QFontMetricsF(f.address).elidedText(addressLine(), Qt::ElideRight, columnWidth);
    painter.drawText(QRectF(columnLeft, top + f.aliasHeight + lineSpacing, columnWidth, f.addressHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, address);
}

} // namespace tw
