#include "Ui/DesignSystem/Symbols.h"

#include "Ui/DesignSystem/DarkLook.h"

#include <QFontDatabase>
#include <QPainter>
#include <QRectF>

#include <algorithm>
#include <cmath>

namespace tw::Symbols {

namespace {

// System symbol name -> Material Icons codepoint (the ligature name for reference).
// Sorted by name; codepoint() searches it by halves.
const std::vector<std::pair<std::string_view, char32_t>> symbolTable = {
    {"6.circle", 0xE3FF}, // looks_6
    {"antenna.radiowaves.left.and.right", 0xE1E2}, // wifi_tethering
    {"antenna.radiowaves.left.and.right.circle.fill", 0xE1E2}, // wifi_tethering
    {"appleterminal.fill", 0xEB8E}, // terminal
    {"arrow.clockwise", 0xE5D5}, // refresh
    {"arrow.clockwise.circle.fill", 0xF053}, // restart_alt
    {"arrow.down.circle.fill", 0xF181}, // arrow_circle_down
    {"arrow.left.arrow.right", 0xE8D4}, // swap_horiz
    {"arrow.left.arrow.right.circle", 0xE933}, // swap_horizontal_circle
    {"arrow.triangle.2.circlepath", 0xE627}, // sync
    {"arrow.triangle.2.circlepath.circle.fill", 0xE2E7}, // change_circle
    {"arrow.up.forward.app.fill", 0xE89E}, // open_in_new
    {"arrow.up.left.and.arrow.down.right", 0xF1CE}, // open_in_full
    {"bolt.batteryblock.fill", 0xE1A3}, // battery_charging_full
    {"bolt.fill", 0xEA0B}, // bolt
    {"bolt.horizontal.circle", 0xE932}, // offline_bolt
    {"bolt.horizontal.circle.fill", 0xE932}, // offline_bolt
    {"bolt.shield.fill", 0xE32A}, // security
    {"chart.bar.fill", 0xE26B}, // bar_chart
    {"chart.xyaxis.line", 0xE6E1}, // show_chart
    {"checklist", 0xE6B1}, // checklist
    {"checkmark.circle", 0xE92D}, // check_circle_outline
    {"checkmark.circle.fill", 0xE86C}, // check_circle
    {"checkmark.shield.fill", 0xE8E8}, // verified_user
    {"chevron.left.forwardslash.chevron.right", 0xE86F}, // code
    {"chevron.right", 0xE5CC}, // chevron_right
    {"clock.arrow.circlepath", 0xE889}, // history
    {"clock.fill", 0xE8B5}, // schedule
    {"cloud.fill", 0xE2BD}, // cloud
    {"cpu", 0xE322}, // memory
    {"cpu.fill", 0xE322}, // memory
    {"desktopcomputer", 0xE30B}, // desktop_mac
    {"display", 0xEF5B}, // monitor
    {"doc.on.doc", 0xE14D}, // content_copy
    {"doc.on.doc.fill", 0xE14D}, // content_copy
    {"doc.plaintext.fill", 0xE873}, // description
    {"doc.text.magnifyingglass", 0xE880}, // find_in_page
    {"exclamationmark.circle.fill", 0xE000}, // error
    {"exclamationmark.octagon.fill", 0xE160}, // report
    {"exclamationmark.triangle.fill", 0xE002}, // warning
    {"gearshape.2.fill", 0xF05E}, // settings_suggest
    {"gearshape.fill", 0xE8B8}, // settings
    {"globe", 0xE80B}, // public
    {"internaldrive", 0xE1DB}, // storage
    {"internaldrive.fill", 0xE1DB}, // storage
    {"iphone", 0xE32C}, // smartphone
    {"key.fill", 0xE0DA}, // vpn_key
    {"link", 0xE157}, // link
    {"link.circle", 0xE157}, // link
    {"link.circle.fill", 0xE157}, // link
    {"lock.shield.fill", 0xE897}, // lock
    {"macwindow", 0xE069}, // web_asset
    {"memorychip", 0xE623}, // sd_card
    {"memorychip.fill", 0xE30D}, // developer_board
    {"moon.zzz.fill", 0xEF44}, // bedtime
    {"network", 0xEB2F}, // lan
    {"network.badge.shield.half.filled", 0xE62F}, // vpn_lock
    {"network.slash", 0xF1CA}, // public_off
    {"pc", 0xE30C}, // desktop_windows
    {"person.text.rectangle.fill", 0xEA67}, // badge
    {"play.circle.fill", 0xE038}, // play_circle_filled
    {"play.fill", 0xE037}, // play_arrow
    {"plus", 0xE145}, // add
    {"plus.circle.fill", 0xE147}, // add_circle
    {"power", 0xE8AC}, // power_settings_new
    {"power.circle", 0xE8AC}, // power_settings_new
    {"power.circle.fill", 0xE8AC}, // power_settings_new
    {"server.rack", 0xE875}, // dns
    {"shield.checkered", 0xE9E0}, // shield
    {"shield.lefthalf.filled.badge.checkmark", 0xF013}, // gpp_good
    {"slider.horizontal.3", 0xE429}, // tune
    {"sparkles", 0xE65F}, // auto_awesome
    {"speedometer", 0xE9E4}, // speed
    {"stop.circle.fill", 0xEF71}, // stop_circle
    {"terminal.fill", 0xEB8E}, // terminal
    {"text.cursor", 0xE262}, // text_fields
    {"trash", 0xE872}, // delete
    {"trash.circle.fill", 0xE16C}, // delete_sweep
    {"waveform.path", 0xE1B8}, // graphic_eq
    {"waveform.path.ecg", 0xEAA2}, // monitor_heart
    {"waveform.path.ecg.rectangle.fill", 0xEAA2}, // monitor_heart
    {"wifi.exclamationmark", 0xF063}, // signal_wifi_bad
    {"wrench.and.screwdriver.fill", 0xF10B}, // handyman
    {"xmark.circle.fill", 0xE5C9}, // cancel
    {"xmark.octagon.fill", 0xE99A}, // dangerous
};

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

std::optional<char32_t> codepoint(std::string_view name)
{
    const auto it = std::lower_bound(symbolTable.begin(), symbolTable.end(), name,
                                     [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (it == symbolTable.end() || it->first != name)
        return std::nullopt;
    return it->second;
}

const std::vector<std::pair<std::string_view, char32_t>>& table() { return symbolTable; }

bool ensureFontLoaded() { return !familyName().isEmpty(); }

QFont font(double points)
{
    QFont f(familyName());
    f.setPointSizeF(DarkLook::pointSizeFor(points));
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

void draw(QPainter& painter, const QRectF& rect, std::string_view name, double points, const QColor& colour)
{
    const auto code = codepoint(name);
    if (!code || !ensureFontLoaded())
        return;
    const char32_t chars[1] = {*code};
    painter.save();
    painter.setFont(font(points));
    painter.setPen(colour);
    painter.drawText(rect, Qt::AlignCenter, QString::fromUcs4(chars, 1));
    painter.restore();
}

QPixmap pixmap(std::string_view name, double points, const QColor& colour, double devicePixelRatio)
{
    const int side = int(std::ceil(points * devicePixelRatio));
    QPixmap result(side, side);
    result.setDevicePixelRatio(devicePixelRatio);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::TextAntialiasing);
    draw(painter, QRectF(0, 0, side / devicePixelRatio, side / devicePixelRatio), name, points, colour);
    return result;
}

QIcon icon(std::string_view name, double points, const QColor& colour)
{
    QIcon result;
    result.addPixmap(pixmap(name, points, colour, 1.0));
    result.addPixmap(pixmap(name, points, colour, 2.0));
    return result;
}

} // namespace tw::Symbols
