#include "Store/SettingsRecord.h"

#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"

namespace tw {

TidewatchSettings decodeSettingsFieldByField(const std::string& text, const TidewatchSettings& fallback)
{
    Json record;
    try {
        record = parseJson(text);
    } catch (const std::exception&) {
        return fallback;
    }
    if (!record.is_object())
        return fallback;

    TidewatchSettings settings = fallback;
    const auto field = [&](auto read) {
        try {
            read();
        } catch (const std::exception&) {
            // This field keeps its fallback; the others are read all the same.
        }
    };
    field([&] { settings.probeIntervalSeconds = json::requireDouble(record, "probeIntervalSeconds"); });
    field([&] { settings.authVerifyIntervalSeconds = json::requireDouble(record, "authVerifyIntervalSeconds"); });
    field([&] { settings.showMenuBarItem = json::requireBool(record, "showMenuBarItem"); });
    field([&] { settings.showFloatingHUD = json::requireBool(record, "showFloatingHUD"); });
    field([&] { settings.notifyOnDrop = json::requireBool(record, "notifyOnDrop"); });
    field([&] { settings.hideDockWhenClosed = json::requireBool(record, "hideDockWhenClosed"); });
    field([&] { settings.preferredEditor = json::requireEnum<PreferredEditor>(record, "preferredEditor"); });
    return settings;
}

} // namespace tw
