#pragma once

// JSON forms of the core records: keys are the field names, absent optionals
// are left out, every other key is required, unknown keys are ignored, and
// enumerations are their raw texts. Reading throws JsonDecodeError.

#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/Models.h"

namespace tw {

#define TIDEWATCH_JSON_FORM(Type)               \
    void to_json(Json& json, const Type& value); \
    void from_json(const Json& json, Type& value);

TIDEWATCH_JSON_FORM(PortForwardKind)
TIDEWATCH_JSON_FORM(PortForwardRule)
TIDEWATCH_JSON_FORM(SSHDirective)
TIDEWATCH_JSON_FORM(SSHHostConfig)
TIDEWATCH_JSON_FORM(SSHConfigEntry)
TIDEWATCH_JSON_FORM(SSHConfigDocument)
TIDEWATCH_JSON_FORM(TailscalePathMode)
TIDEWATCH_JSON_FORM(TailscalePeer)
TIDEWATCH_JSON_FORM(TailscaleSnapshot)
TIDEWATCH_JSON_FORM(TailscaleNetworkSnapshot)
TIDEWATCH_JSON_FORM(ProbeHealth)
TIDEWATCH_JSON_FORM(DiagnosticStepStatus)
TIDEWATCH_JSON_FORM(DiagnosticStage)
TIDEWATCH_JSON_FORM(LatencySample)
TIDEWATCH_JSON_FORM(HostProbeSnapshot)
TIDEWATCH_JSON_FORM(EventSeverity)
TIDEWATCH_JSON_FORM(ConnectionEvent)
TIDEWATCH_JSON_FORM(TunnelRuntimeState)
TIDEWATCH_JSON_FORM(PreferredEditor)
TIDEWATCH_JSON_FORM(WorkspaceTab)
TIDEWATCH_JSON_FORM(TidewatchSettings)

#undef TIDEWATCH_JSON_FORM

// The report is only written, never read back.
void to_json(Json& json, const TelemetryDumpReport& report);

// The report as the dump prints it: indented, sorted keys, "\/" escapes, one
// final newline. Throws JsonEncodeError when a number is not finite.
std::string encodeTelemetryReport(const TelemetryDumpReport& report);

// Decodes a whole value from JSON text; throws JsonDecodeError.
template <typename T>
T decodeJson(std::string_view text)
{
    const Json json = parseJson(text);
    try {
        return json.get<T>();
    } catch (const Json::exception& error) {
        throw JsonDecodeError(error.what());
    }
}

} // namespace tw
