#pragma once

// Reading the stored settings record so that one bad field costs only itself.

#include "TidewatchCore/Model/Models.h"

#include <string>

namespace tw {

// The record's JSON text decoded field by field: a field that is missing, of
// the wrong type or out of its cases takes its value from fallback; text that
// is no JSON object at all gives fallback whole.
TidewatchSettings decodeSettingsFieldByField(const std::string& text, const TidewatchSettings& fallback);

} // namespace tw
