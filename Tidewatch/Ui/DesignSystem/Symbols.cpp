#include "Ui/DesignSystem/Symbols.h"

#include "Ui/DesignSystem/DarkLook.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QRectF>

#include <cmath>
#include <map>

namespace tw::Symbols {

namespace {

QString familyName()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(fontPath));
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

} // namespace

// The Material glyph drawn for each system symbol (its ligature name after it).
// A switch without a default, so an enumerator without a glyph fails the build.
char32_t codepoint(Symbol symbol)
{
    switch (symbol) {
    case Symbol::sixCircle: return 0xE3FF; // looks_6
    case Symbol::antennaRadiowavesLeftAndRight: return 0xE1E2; // wifi_tethering
    case Symbol::antennaRadiowavesLeftAndRightCircleFill: return 0xE1E2; // wifi_tethering
    case Symbol::appleterminalFill: return 0xEB8E; // terminal
    case Symbol::arrowClockwise: return 0xE5D5; // refresh
    case Symbol::arrowClockwiseCircleFill: return 0xF053; // restart_alt
    case Symbol::arrowDownCircleFill: return 0xF181; // arrow_circle_down
    case Symbol::arrowLeftArrowRight: return 0xE8D4; // swap_horiz
    case Symbol::arrowLeftArrowRightCircle: return 0xE933; // swap_horizontal_circle
    case Symbol::arrowTriangle2Circlepath: return 0xE627; // sync
    case Symbol::arrowTriangle2CirclepathCircleFill: return 0xE2E7; // change_circle
    case Symbol::arrowUpForwardAppFill: return 0xE89E; // open_in_new
    case Symbol::arrowUpLeftAndArrowDownRight: return 0xF1CE; // open_in_full
    case Symbol::boltBatteryblockFill: return 0xE1A3; // battery_charging_full
    case Symbol::boltFill: return 0xEA0B; // bolt
    case Symbol::boltHorizontalCircle: return 0xE932; // offline_bolt
    case Symbol::boltHorizontalCircleFill: return 0xE932; // offline_bolt
    case Symbol::boltShieldFill: return 0xE32A; // security
    case Symbol::chartBarFill: return 0xE26B; // bar_chart
    case Symbol::chartXyaxisLine: return 0xE6E1; // show_chart
    case Symbol::checklist: return 0xE6B1; // checklist
    case Symbol::checkmarkCircle: return 0xE92D; // check_circle_outline
    case Symbol::checkmarkCircleFill: return 0xE86C; // check_circle
    case Symbol::checkmarkShieldFill: return 0xE8E8; // verified_user
    case Symbol::chevronLeftForwardslashChevronRight: return 0xE86F; // code
    case Symbol::chevronRight: return 0xE5CC; // chevron_right
    case Symbol::clockArrowCirclepath: return 0xE889; // history
    case Symbol::clockFill: return 0xE8B5; // schedule
    case Symbol::cloudFill: return 0xE2BD; // cloud
    case Symbol::cpu: return 0xE322; // memory
    case Symbol::cpuFill: return 0xE322; // memory
    case Symbol::desktopcomputer: return 0xE30B; // desktop_mac
    case Symbol::display: return 0xEF5B; // monitor
    case Symbol::docOnDoc: return 0xE14D; // content_copy
    case Symbol::docOnDocFill: return 0xE14D; // content_copy
    case Symbol::docPlaintextFill: return 0xE873; // description
    case Symbol::docTextMagnifyingglass: return 0xE880; // find_in_page
    case Symbol::exclamationmarkCircleFill: return 0xE000; // error
    case Symbol::exclamationmarkOctagonFill: return 0xE160; // report
    case Symbol::exclamationmarkTriangleFill: return 0xE002; // warning
    case Symbol::gearshape2Fill: return 0xF05E; // settings_suggest
    case Symbol::gearshapeFill: return 0xE8B8; // settings
    case Symbol::globe: return 0xE80B; // public
    case Symbol::internaldrive: return 0xE1DB; // storage
    case Symbol::internaldriveFill: return 0xE1DB; // storage
    case Symbol::iphone: return 0xE32C; // smartphone
    case Symbol::keyFill: return 0xE0DA; // vpn_key
    case Symbol::link: return 0xE157; // link
    case Symbol::linkCircle: return 0xE157; // link
    case Symbol::linkCircleFill: return 0xE157; // link
    case Symbol::lockShieldFill: return 0xE897; // lock
    case Symbol::macwindow: return 0xE069; // web_asset
    case Symbol::memorychip: return 0xE623; // sd_card
    case Symbol::memorychipFill: return 0xE30D; // developer_board
    case Symbol::moonZzzFill: return 0xEF44; // bedtime
    case Symbol::network: return 0xEB2F; // lan
    case Symbol::networkBadgeShieldHalfFilled: return 0xE62F; // vpn_lock
    case Symbol::networkSlash: return 0xF1CA; // public_off
    case Symbol::pc: return 0xE30C; // desktop_windows
    case Symbol::personTextRectangleFill: return 0xEA67; // badge
    case Symbol::playCircleFill: return 0xE038; // play_circle_filled
    case Symbol::playFill: return 0xE037; // play_arrow
    case Symbol::plus: return 0xE145; // add
    case Symbol::plusCircleFill: return 0xE147; // add_circle
    case Symbol::power: return 0xE8AC; // power_settings_new
    case Symbol::powerCircle: return 0xE8AC; // power_settings_new
    case Symbol::powerCircleFill: return 0xE8AC; // power_settings_new
    case Symbol::serverRack: return 0xE875; // dns
    case Symbol::shieldCheckered: return 0xE9E0; // shield
    case Symbol::shieldLefthalfFilledBadgeCheckmark: return 0xF013; // gpp_good
    case Symbol::sliderHorizontal3: return 0xE429; // tune
    case Symbol::sparkles: return 0xE65F; // auto_awesome
    case Symbol::speedometer: return 0xE9E4; // speed
    case Symbol::stopCircleFill: return 0xEF71; // stop_circle
    case Symbol::terminalFill: return 0xEB8E; // terminal
    case Symbol::textCursor: return 0xE262; // text_fields
    case Symbol::trash: return 0xE872; // delete
    case Symbol::trashCircleFill: return 0xE16C; // delete_sweep
    case Symbol::waveformPath: return 0xE1B8; // graphic_eq
    case Symbol::waveformPathEcg: return 0xEAA2; // monitor_heart
    case Symbol::waveformPathEcgRectangleFill: return 0xEAA2; // monitor_heart
    case Symbol::wifiExclamationmark: return 0xF063; // signal_wifi_bad
    case Symbol::wrenchAndScrewdriverFill: return 0xF10B; // handyman
    case Symbol::xmarkCircleFill: return 0xE5C9; // cancel
    case Symbol::xmarkOctagonFill: return 0xE99A; // dangerous
    }
    return 0;
}

bool ensureFontLoaded() { return !familyName().isEmpty(); }

QFont font(double points)
{
    // One font per size, kept for the thread's life. Qt's font cache drops an
    // engine that no live font holds once the cache is full; the icons are
    // painted now and then (a sidebar row, a badge), so each such paint would
    // open the font file again, and fontconfig may hand Qt the compressed copy
    // of this family: some ten milliseconds of unpacking for one glyph.
    thread_local std::map<double, QFont> fonts;
    auto found = fonts.find(points);
    if (found == fonts.end()) {
        QFont f(familyName());
        f.setPointSizeF(DarkLook::pointSizeFor(points));
        f.setStyleStrategy(QFont::NoFontMerging);
        // Resolved now, so the engine is this font's from the start.
        QFontMetricsF(f).height();
        found = fonts.emplace(points, f).first;
    }
    return found->second;
}

void draw(QPainter& painter, const QRectF& rect, Symbol symbol, double points, const QColor& colour)
{
    if (!ensureFontLoaded())
        return;
    const char32_t chars[1] = {codepoint(symbol)};
    painter.save();
    painter.setFont(font(points));
    painter.setPen(colour);
    painter.drawText(rect, Qt::AlignCenter, QString::fromUcs4(chars, 1));
    painter.restore();
}

QPixmap pixmap(Symbol symbol, double points, const QColor& colour, double devicePixelRatio)
{
    const int side = int(std::ceil(points * devicePixelRatio));
    QPixmap result(side, side);
    result.setDevicePixelRatio(devicePixelRatio);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::TextAntialiasing);
    draw(painter, QRectF(0, 0, side / devicePixelRatio, side / devicePixelRatio), symbol, points, colour);
    return result;
}

QIcon icon(Symbol symbol, double points, const QColor& colour)
{
    QIcon result;
    result.addPixmap(pixmap(symbol, points, colour, 1.0));
    result.addPixmap(pixmap(symbol, points, colour, 2.0));
    return result;
}

} // namespace tw::Symbols
