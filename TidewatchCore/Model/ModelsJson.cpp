#include "TidewatchCore/Model/ModelsJson.h"

namespace tw {

using namespace json;

namespace {

// Writes an enum as its raw string. The result is copied into a std::string so the Json value
// holds a string node whatever type rawValue returns.
template <typename E>
void enumToJson(Json& out, E value)
{
    out = std::string(rawValue(value));
}

// Reads an enum back from its raw string. `what` is the type name used in error text, so an
// unknown value such as "bogus" for ProbeHealth throws "Cannot initialize ProbeHealth from invalid
// String value bogus". A non-string member fails earlier, inside asString.
template <typename E>
void enumFromJson(const Json& in, E& value, const char* what)
{
    const std::string raw = asString(in, what);
    const auto parsed = enumFromRaw<E>(raw);
    if (!parsed)
        throw JsonDecodeError(std::string("Cannot initialize ") + what + " from invalid String value " + raw);
    value = *parsed;
}

// Decodes the array at `key` into a vector, each element going through get<T>() and so through the
// from_json overload for T in this file. An empty array gives an empty vector. A single bad
// element throws and discards the whole list.
template <typename T>
std::vector<T> requireList(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_array())
        throw JsonDecodeError(std::string("Expected to decode an array at key \"") + key + "\"");
    std::vector<T> list;
    // The size is known from the array, so reserving avoids regrowth while pushing.
    list.reserve(value.size());
    for (const Json& element : value)
        list.push_back(element.get<T>());
    return list;
}

// Returns nullopt when hasValue reports nothing usable at `key`. A member that is present but
// malformed is decoded anyway and throws, rather than silently becoming nullopt.
template <typename T>
std::optional<T> optionalRecord(const Json& object, const char* key)
{
    if (!hasValue(object, key))
        return std::nullopt;
    return member(object, key).get<T>();
}

// Uuids are stored as their toString() text. The decoders read them back with requireUuid.
Json uuidJson(const Uuid& uuid)
{
    return uuid.toString();
}

} // namespace

// Generates the to_json/from_json pair for one enum type. #Type stringizes the type name, e.g.
// "EventSeverity", so decode errors name the enum that failed.
#define TIDEWATCH_ENUM_JSON(Type)                         \
    void to_json(Json& json, const Type& value)           \
    {                                                     \
        enumToJson(json, value);                          \
    }                                                     \
    void from_json(const Json& json, Type& value)         \
    {                                                     \
        enumFromJson(json, value, #Type);                 \
    }

TIDEWATCH_ENUM_JSON(PortForwardKind)
TIDEWATCH_ENUM_JSON(TailscalePathMode)
TIDEWATCH_ENUM_JSON(ProbeHealth)
TIDEWATCH_ENUM_JSON(DiagnosticStepStatus)
TIDEWATCH_ENUM_JSON(EventSeverity)
TIDEWATCH_ENUM_JSON(PreferredEditor)
TIDEWATCH_ENUM_JSON(WorkspaceTab)

#undef TIDEWATCH_ENUM_JSON

// ---------------------------------------------------------------------------

void to_json(Json& json, const PortForwardRule& rule)
{
    // Resets `json` to an empty object first, so nothing left in the output value survives and the
    // keys below are the only members.
    json = Json::object();
    json["id"] = uuidJson(rule.id);
    json["kind"] = rule.kind;
    json["bindAddress"] = rule.bindAddress;
    json["localPort"] = rule.localPort;
    json["remoteHost"] = rule.remoteHost;
    json["remotePort"] = rule.remotePort;
    json["label"] = rule.label;
    json["isEnabled"] = rule.isEnabled;
}

void from_json(const Json& json, PortForwardRule& rule)
{
    // The braced list must follow PortForwardRule's field order, and its keys must match those
    // written by to_json for a round trip to work. Braced-list arguments are evaluated left to
    // right, so the first missing or mistyped key in this order is the one reported.
    rule = PortForwardRule{requireUuid(json, "id"),
                           requireEnum<PortForwardKind>(json, "kind"),
                           requireString(json, "bindAddress"),
                           requireInt(json, "localPort"),
                           requireString(json, "remoteHost"),
                           requireInt(json, "remotePort"),
                           requireString(json, "label"),
                           requireBool(json, "isEnabled")};
}

void to_json(Json& json, const SSHDirective& directive)
{
    // A directive is a plain two-key object, e.g. {"key":"Compression","value":"yes"}.
    json = Json{{"key", directive.key}, {"value", directive.value}};
}

void from_json(const Json& json, SSHDirective& directive)
{
    directive = SSHDirective{requireString(json, "key"), requireString(json, "value")};
}

void to_json(Json& json, const SSHHostConfig& host)
{
    json = Json::object();
    // aliases and leadingComments are written as string arrays, while portForwards and
    // extraDirectives recurse into the PortForwardRule and SSHDirective overloads above.
    json["id"] = uuidJson(host.id);
    json["aliases"] = host.aliases;
    json["hostName"] = host.hostName;
    json["user"] = host.user;
    json["port"] = host.port;
    json["identityFile"] = host.identityFile;
    json["serverAliveInterval"] = host.serverAliveInterval;
    json["serverAliveCountMax"] = host.serverAliveCountMax;
    json["connectTimeout"] = host.connectTimeout;
    json["controlMaster"] = host.controlMaster;
    json["controlPath"] = host.controlPath;
    json["controlPersist"] = host.controlPersist;
    json["proxyJump"] = host.proxyJump;
    json["portForwards"] = host.portForwards;
    json["leadingComments"] = host.leadingComments;
    json["extraDirectives"] = host.extraDirectives;
    json["isWindowsHint"] = host.isWindowsHint;
}

void from_json(const Json& json, SSHHostConfig& host)
{
    // String arrays go through requireStringList, and record arrays through requireList so each
    // element is decoded by its own from_json. Argument order must match SSHHostConfig's field
    // order.
    host = SSHHostConfig{requireUuid(json, "id"),
                         requireStringList(json, "aliases"),
                         requireString(json, "hostName"),
                         requireString(json, "user"),
                         requireInt(json, "port"),
                         requireString(json, "identityFile"),
                         requireInt(json, "serverAliveInterval"),
                         requireInt(json, "serverAliveCountMax"),
                         requireInt(json, "connectTimeout"),
                         requireBool(json, "controlMaster"),
                         requireString(json, "controlPath"),
                         requireString(json, "controlPersist"),
                         requireString(json, "proxyJump"),
                         requireList<PortForwardRule>(json, "portForwards"),
                         requireStringList(json, "leadingComments"),
                         requireList<SSHDirective>(json, "extraDirectives"),
                         requireBool(json, "isWindowsHint")};
}

void to_json(Json& json, const SSHConfigEntry& entry)
{
    // An entry is either a parsed host or a block of raw lines, written as a one-key object named
    // after the case: {"host":{"_0":{...}}} or {"rawBlock":{"lines":["# comment"]}}. When
    // hostConfig() is null, this relies on raw() being non-null.
    if (const SSHHostConfig* host = entry.hostConfig())
        json = Json{{"host", Json{{"_0", *host}}}};
    else
        json = Json{{"rawBlock", Json{{"lines", entry.raw()->lines}}}};
}

void from_json(const Json& json, SSHConfigEntry& entry)
{
    // The label names the type in the error raised when the value is not an object at all.
    requireObject(json, "SSHConfigEntry");
    const bool hasHost = json.contains("host");
    const bool hasRaw = json.contains("rawBlock");
    // Exactly one of the two case keys must be present: both or neither throw. Other keys beside
    // them are ignored.
    if (hasHost == hasRaw)
        throw JsonDecodeError("Invalid number of keys found, expected one.");
    // The host payload is unwrapped from its "_0" member, and the raw lines are read from "lines"
    // inside "rawBlock", mirroring to_json.
    if (hasHost)
        entry = SSHConfigEntry::host(member(member(json, "host"), "_0").get<SSHHostConfig>());
    else
        entry = SSHConfigEntry::rawBlock(requireStringList(member(json, "rawBlock"), "lines"));
}

void to_json(Json& json, const SSHConfigDocument& document)
{
    // The entries list recurses into the SSHConfigEntry overloads, so every entry keeps its host
    // or raw-block case.
    json = Json{{"preambleLines", document.preambleLines}, {"entries", document.entries}};
}

void from_json(const Json& json, SSHConfigDocument& document)
{
    // A single malformed entry makes requireList throw, so the whole document fails to decode.
    document = SSHConfigDocument{requireStringList(json, "preambleLines"), requireList<SSHConfigEntry>(json, "entries")};
}

// ---------------------------------------------------------------------------

void to_json(Json& json, const TailscalePeer& peer)
{
    json = Json::object();
    // A peer's id is a plain string, unlike the Uuid ids of the SSH records, so it is written
    // directly.
    json["id"] = peer.id;
    json["hostName"] = peer.hostName;
    json["dnsName"] = peer.dnsName;
    json["os"] = peer.os;
    json["tailscaleIPs"] = peer.tailscaleIPs;
    json["online"] = peer.online;
    json["active"] = peer.active;
    json["curAddr"] = peer.curAddr;
    json["relay"] = peer.relay;
    json["rxBytes"] = peer.rxBytes;
    json["txBytes"] = peer.txBytes;
    // The three timestamps are optional and go through setOptionalDate, so a peer without a
    // handshake, last-seen or expiry time still encodes.
    setOptionalDate(json, "lastHandshake", peer.lastHandshake);
    setOptionalDate(json, "lastSeen", peer.lastSeen);
    setOptionalDate(json, "keyExpiry", peer.keyExpiry);
}

void from_json(const Json& json, TailscalePeer& peer)
{
    // rxBytes and txBytes are read with requireInt like the other counters, and each optional date
    // is read with optionalDate.
    peer = TailscalePeer{requireString(json, "id"),
                         requireString(json, "hostName"),
                         requireString(json, "dnsName"),
                         requireString(json, "os"),
                         requireStringList(json, "tailscaleIPs"),
                         requireBool(json, "online"),
                         requireBool(json, "active"),
                         requireString(json, "curAddr"),
                         requireString(json, "relay"),
                         requireInt(json, "rxBytes"),
                         requireInt(json, "txBytes"),
                         optionalDate(json, "lastHandshake"),
                         optionalDate(json, "lastSeen"),
                         optionalDate(json, "keyExpiry")};
}

void to_json(Json& json, const TailscaleSnapshot& snapshot)
{
    json = Json::object();
    json["cliInstalled"] = snapshot.cliInstalled;
    json["backendState"] = snapshot.backendState;
    // selfNode is an optional TailscalePeer, written through setOptional and read back with
    // optionalRecord. fetchedAt, by contrast, is required.
    setOptional(json, "selfNode", snapshot.selfNode);
    json["magicDNSSuffix"] = snapshot.magicDNSSuffix;
    json["peers"] = snapshot.peers;
    setDate(json, "fetchedAt", snapshot.fetchedAt);
    setOptional(json, "errorMessage", snapshot.errorMessage);
}

void from_json(const Json& json, TailscaleSnapshot& snapshot)
{
    // peers is a required array, even when empty. selfNode may be absent, but if present it must
    // decode as a full peer.
    snapshot = TailscaleSnapshot{requireBool(json, "cliInstalled"),
                                 requireString(json, "backendState"),
                                 optionalRecord<TailscalePeer>(json, "selfNode"),
                                 requireString(json, "magicDNSSuffix"),
                                 requireList<TailscalePeer>(json, "peers"),
                                 requireDate(json, "fetchedAt"),
                                 optionalString(json, "errorMessage")};
}

void to_json(Json& json, const TailscaleNetworkSnapshot& snapshot)
{
    json = Json::object();
    json["available"] = snapshot.available;
    json["udp"] = snapshot.udp;
    json["ipv4"] = snapshot.ipv4;
    json["ipv6"] = snapshot.ipv6;
    json["mappingVariesByDestination"] = snapshot.mappingVariesByDestination;
    json["captivePortal"] = snapshot.captivePortal;
    // The DERP fields are optional, so a snapshot taken without DERP data leaves them unset
    // instead of writing defaults.
    setOptional(json, "preferredDERP", snapshot.preferredDERP);
    setOptional(json, "nearestDERP", snapshot.nearestDERP);
    setOptional(json, "nearestDERPLatencyMs", snapshot.nearestDERPLatencyMs);
    setDate(json, "fetchedAt", snapshot.fetchedAt);
    setOptional(json, "errorMessage", snapshot.errorMessage);
}

void from_json(const Json& json, TailscaleNetworkSnapshot& snapshot)
{
    // preferredDERP and nearestDERP are read as integers and the latency as a double, matching
    // their encoded types.
    snapshot = TailscaleNetworkSnapshot{requireBool(json, "available"),
                                        requireBool(json, "udp"),
                                        requireBool(json, "ipv4"),
                                        requireBool(json, "ipv6"),
                                        requireBool(json, "mappingVariesByDestination"),
                                        requireBool(json, "captivePortal"),
                                        optionalInt(json, "preferredDERP"),
                                        optionalInt(json, "nearestDERP"),
                                        optionalDouble(json, "nearestDERPLatencyMs"),
                                        requireDate(json, "fetchedAt"),
                                        optionalString(json, "errorMessage")};
}

// ---------------------------------------------------------------------------

void to_json(Json& json, const DiagnosticStage& stage)
{
    // status uses the enum overload, so it is stored as its raw string.
    json = Json{{"id", stage.id}, {"title", stage.title}, {"detail", stage.detail}, {"status", stage.status}};
}

void from_json(const Json& json, DiagnosticStage& stage)
{
    stage = DiagnosticStage{requireString(json, "id"), requireString(json, "title"), requireString(json, "detail"),
                            requireEnum<DiagnosticStepStatus>(json, "status")};
}

void to_json(Json& json, const LatencySample& sample)
{
    json = Json::object();
    json["id"] = uuidJson(sample.id);
    setDate(json, "timestamp", sample.timestamp);
    // rttMs is optional, so a sample can carry success and pathLabel without a round-trip time.
    setOptional(json, "rttMs", sample.rttMs);
    json["success"] = sample.success;
    json["pathLabel"] = sample.pathLabel;
}

void from_json(const Json& json, LatencySample& sample)
{
    // Argument order follows LatencySample's fields: id, timestamp, rttMs, success, pathLabel.
    sample = LatencySample{requireUuid(json, "id"), requireDate(json, "timestamp"), optionalDouble(json, "rttMs"),
                           requireBool(json, "success"), requireString(json, "pathLabel")};
}

void to_json(Json& json, const HostProbeSnapshot& snapshot)
{
    json = Json::object();
    json["hostID"] = uuidJson(snapshot.hostID);
    json["alias"] = snapshot.alias;
    json["health"] = snapshot.health;
    // tailscalePeer and the three RTT figures are optional. The loss and uptime percentages are
    // always written.
    setOptional(json, "tailscalePeer", snapshot.tailscalePeer);
    setOptional(json, "latestRTTMs", snapshot.latestRTTMs);
    setOptional(json, "avgRTTMs", snapshot.avgRTTMs);
    setOptional(json, "jitterMs", snapshot.jitterMs);
    json["packetLossPercent"] = snapshot.packetLossPercent;
    json["uptimePercent"] = snapshot.uptimePercent;
    setOptional(json, "sshBanner", snapshot.sshBanner);
    json["authVerified"] = snapshot.authVerified;
    json["authMessage"] = snapshot.authMessage;
    setOptional(json, "remoteSystemSummary", snapshot.remoteSystemSummary);
    setDate(json, "lastCheckedAt", snapshot.lastCheckedAt);
    setOptional(json, "errorHint", snapshot.errorHint);
    json["stages"] = snapshot.stages;
    json["samples"] = snapshot.samples;
}

void from_json(const Json& json, HostProbeSnapshot& snapshot)
{
    // The nested peer, the stage list and the sample list each decode through their own overloads
    // above, so a malformed stage or sample fails the whole snapshot.
    snapshot = HostProbeSnapshot{requireUuid(json, "hostID"),
                                 requireString(json, "alias"),
                                 requireEnum<ProbeHealth>(json, "health"),
                                 optionalRecord<TailscalePeer>(json, "tailscalePeer"),
                                 optionalDouble(json, "latestRTTMs"),
                                 optionalDouble(json, "avgRTTMs"),
                                 optionalDouble(json, "jitterMs"),
                                 requireDouble(json, "packetLossPercent"),
                                 requireDouble(json, "uptimePercent"),
                                 optionalString(json, "sshBanner"),
                                 requireBool(json, "authVerified"),
                                 requireString(json, "authMessage"),
                                 optionalString(json, "remoteSystemSummary"),
                                 requireDate(json, "lastCheckedAt"),
                                 optionalString(json, "errorHint"),
                                 requireList<DiagnosticStage>(json, "stages"),
                                 requireList<LatencySample>(json, "samples")};
}

void to_json(Json& json, const ConnectionEvent& event)
{
    json = Json::object();
    json["id"] = uuidJson(event.id);
    setDate(json, "timestamp", event.timestamp);
    json["hostAlias"] = event.hostAlias;
    json["severity"] = event.severity;
    json["title"] = event.title;
    json["detail"] = event.detail;
}

void from_json(const Json& json, ConnectionEvent& event)
{
    // The severity member must be one of EventSeverity's raw strings, or enumFromJson throws.
    event = ConnectionEvent{requireUuid(json, "id"),           requireDate(json, "timestamp"),
                            requireString(json, "hostAlias"),  requireEnum<EventSeverity>(json, "severity"),
                            requireString(json, "title"),      requireString(json, "detail")};
}

void to_json(Json& json, const TunnelRuntimeState& state)
{
    json = Json::object();
    json["hostID"] = uuidJson(state.hostID);
    json["isDesiredActive"] = state.isDesiredActive;
    json["isConnecting"] = state.isConnecting;
    json["isRunning"] = state.isRunning;
    // pid and the two dates are optional, so a tunnel that has never started omits them.
    setOptional(json, "pid", state.pid);
    json["reconnectCount"] = state.reconnectCount;
    setOptionalDate(json, "connectedSince", state.connectedSince);
    setOptional(json, "lastExitMessage", state.lastExitMessage);
    setOptionalDate(json, "nextRetryAt", state.nextRetryAt);
}

void from_json(const Json& json, TunnelRuntimeState& state)
{
    // pid is read as whatever integer type optionalInt returns, then range-checked before
    // narrowing to int32. For example, 3000000000 exceeds INT32_MAX (2147483647) and throws
    // instead of wrapping to a negative pid.
    std::optional<std::int32_t> pid;
    if (const auto value = optionalInt(json, "pid")) {
        if (*value < INT32_MIN || *value > INT32_MAX)
            throw JsonDecodeError("Parsed JSON number does not fit in Int32 at key \"pid\"");
        pid = static_cast<std::int32_t>(*value);
    }
    // The checked pid is passed in its field position. reconnectCount is read with requireInt like
    // the other counters.
    state = TunnelRuntimeState{requireUuid(json, "hostID"),        requireBool(json, "isDesiredActive"),
                               requireBool(json, "isConnecting"),  requireBool(json, "isRunning"),
                               pid,                                requireInt(json, "reconnectCount"),
                               optionalDate(json, "connectedSince"), optionalString(json, "lastExitMessage"),
                               optionalDate(json, "nextRetryAt")};
}

// ---------------------------------------------------------------------------

void to_json(Json& json, const TidewatchSettings& settings)
{
    json = Json::object();
    json["probeIntervalSeconds"] = settings.probeIntervalSeconds;
    json["authVerifyIntervalSeconds"] = settings.authVerifyIntervalSeconds;
    json["showMenuBarItem"] = settings.showMenuBarItem;
    json["showFloatingHUD"] = settings.showFloatingHUD;
    json["notifyOnDrop"] = settings.notifyOnDrop;
    json["hideDockWhenClosed"] = settings.hideDockWhenClosed;
    json["preferredEditor"] = settings.preferredEditor;
}

void from_json(const Json& json, TidewatchSettings& settings)
{
    // Both intervals are doubles, so fractional seconds survive a round trip.
    settings = TidewatchSettings{requireDouble(json, "probeIntervalSeconds"),
                                 requireDouble(json, "authVerifyIntervalSeconds"),
                                 requireBool(json, "showMenuBarItem"),
                                 requireBool(json, "showFloatingHUD"),
                                 requireBool(json, "notifyOnDrop"),
                                 requireBool(json, "hideDockWhenClosed"),
                                 requireEnum<PreferredEditor>(json, "preferredEditor")};
}

void to_json(Json& json, const TelemetryDumpReport& report)
{
    json = Json::object();
    // The report embeds the Tailscale and network snapshots plus the host and probe lists, each
    // written by its own overload above. macPublicKey is optional.
    setDate(json, "generatedAt", report.generatedAt);
    json["sshConfigPath"] = report.sshConfigPath;
    setOptional(json, "macPublicKey", report.macPublicKey);
    json["tailscale"] = report.tailscale;
    json["network"] = report.network;
    json["hosts"] = report.hosts;
    json["probes"] = report.probes;
}

std::string encodeTelemetryReport(const TelemetryDumpReport& report)
{
    // Json(report) runs the to_json overload above. The text is written in the
    // prettyEscapedSlashes style, and a trailing newline is appended so the output ends with a
    // line break.
    return encodeJson(Json(report), JsonStyle::prettyEscapedSlashes) + "\n";
}

} // namespace tw
