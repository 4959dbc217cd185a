#pragma once

// Reading the stored settings record so that one bad field costs only itself,
// and keeping the settings file small enough to read at every start.

#include "TidewatchCore/Model/Models.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// The record's JSON text decoded field by field: a field that is missing, of
// the wrong type or out of its cases takes its value from fallback; text that
// is no JSON object at all gives fallback whole.
TidewatchSettings decodeSettingsFieldByField(const std::string& text, const TidewatchSettings& fallback);

// A thousand times what this program writes into its settings file.
inline constexpr std::uintmax_t settingsFileLimitBytes = 1024 * 1024;

// What setAsideUnknownSettings did to an oversized settings file.
struct SettingsFileTrim {
    std::uintmax_t bytes = 0;             // the file's size before
    std::size_t unknownKeys = 0;          // keys that are none of the known ones
    std::optional<std::string> asidePath; // where the whole original now is
    std::optional<std::string> failure;   // why it could not be set aside
    // For the user: what happened and where the original went.
    std::string notice() const;
};

// The defaults store is read whole and rewritten whole on every save, so a
// file grown far past anything this program writes (another tool's keys, a
// mistake) would cost seconds and hundreds of megabytes at every start and
// every save. Before the store opens it: a file at path of more than
// limitBytes keeps only the lines of knownKeys (in the top-level section, as
// they stand, so they read back exactly) and the whole original is set aside
// beside it as path + ".set-aside-" + the UTC time. One pass over the file,
// in pieces, holding no more than the known lines. None when the file is
// missing or within the limit.
std::optional<SettingsFileTrim> setAsideUnknownSettings(const std::string& path,
                                                        const std::vector<std::string>& knownKeys,
                                                        std::uintmax_t limitBytes = settingsFileLimitBytes);

} // namespace tw
