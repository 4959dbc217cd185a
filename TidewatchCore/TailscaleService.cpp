/*
 * Turns runs of the Tailscale command-line tool into the app's snapshots and ping results. Each
 * fetch first resolves the tool from the candidate list and runs it through runTool. A missing
 * tool, a time-out or a failing exit is folded into a failure value; otherwise standard output
 * goes to a decoder. Status output goes bytes → RawTailscaleStatus → mapRawPeer for each node →
 * sortPeers, with Go timestamps read by parseGoTimestamp. The network check cuts the JSON object
 * out of the output and picks the region with the lowest latency. The only shared data is the
 * constant candidate list, built once on first use.
 */
#include "TidewatchCore/TailscaleService.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/JsonSupport.h"
#include "TidewatchCore/TextUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

namespace tw::TailscaleService {

namespace {

// What one run of the tool gave us.
struct ProcessOutput {
    int exitCode = -1; // the termination status; -1 when the launch failed
    std::string stdoutBytes;
    std::string stderrBytes;
    bool timedOut = false;
};

// A launch failure returns the defaults: exitCode -1, empty outputs and timedOut false. Callers
// therefore treat it as a failing exit, not as a time-out.
ProcessOutput runTool(const std::string& executable, std::vector<std::string> arguments, double timeoutSeconds)
{
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = std::move(arguments);
    RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    // The runner ends the whole process group: a tool that ignores SIGTERM is
    // killed after the grace, and a grandchild left holding our pipes does not
    // keep the call waiting.
    const ProcessResult result = runProcess(spec, options);

    ProcessOutput output;
    if (!result.launched)
        return output;
    // A child ended by a signal reports the signal number as its status, so a
    // crash is never mistaken for a clean exit.
    output.exitCode = result.terminationSignal != 0 ? result.terminationSignal : result.exitCode;
    output.stdoutBytes = result.standardOutput;
    output.stderrBytes = result.standardError;
    // timedOut is copied alongside whatever status the ended child reported, and every caller
    // tests it before the exit code.
    output.timedOut = result.timedOut;
    return output;
}

// Standard error as the user should see it, or none when it is not UTF-8.
std::optional<std::string> trimmedUTF8(const std::string& bytes)
{
    // Empty standard error is valid UTF-8 and yields an empty string, not none; callers must
    // handle that case themselves.
    if (!text::isValidUTF8(bytes))
        return std::nullopt;
    return std::string(text::trim(bytes));
}

// Decoder messages may quote the input, which need not be UTF-8.
std::string describe(const std::exception& error)
{
    return text::sanitizeUTF8(error.what());
}

std::string stripDots(std::string_view value)
{
    // Every leading and trailing dot is removed and none inside, so "host.example.ts.net." becomes
    // "host.example.ts.net" and "..." becomes empty.
    while (!value.empty() && value.front() == '.')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '.')
        value.remove_suffix(1);
    return std::string(value);
}

// --- strict readers for the optional raw fields ---------------------------

std::optional<bool> optionalBool(const Json& object, const char* key)
{
    // A missing key or a null gives none. Any other value must be a boolean or requireBool throws,
    // so a wrong type fails the whole decode instead of reading as absent.
    if (!json::hasValue(object, key))
        return std::nullopt;
    return json::requireBool(object, key);
}

std::optional<std::vector<std::string>> optionalStringList(const Json& object, const char* key)
{
    if (!json::hasValue(object, key))
        return std::nullopt;
    return json::requireStringList(object, key);
}

std::optional<std::int64_t> optionalCounter(const Json& object, const char* key)
{
    // Only the sign is checked here; any other check on the number's form belongs to
    // json::optionalInt.
    const auto value = json::optionalInt(object, key);
    if (value && *value < 0)
        throw JsonDecodeError(std::string("Expected a count that is not negative at key \"") + key + "\"");
    return value;
}

Json parseObject(std::string_view bytes, const char* what)
{
    // A top-level value that is not an object is refused here, so the decoders can read members
    // without checking the document's type again.
    Json document = parseJson(bytes);
    json::requireObject(document, what);
    return document;
}

RawTailscaleNode decodeRawNode(const Json& object, const char* what)
{
    // what names the node in error messages: "Self" or the peer's map key.
    json::requireObject(object, what);
    RawTailscaleNode node;
    node.ID = json::optionalString(object, "ID");
    node.HostName = json::optionalString(object, "HostName");
    node.DNSName = json::optionalString(object, "DNSName");
    node.OS = json::optionalString(object, "OS");
    node.TailscaleIPs = optionalStringList(object, "TailscaleIPs");
    node.Online = optionalBool(object, "Online");
    node.Active = optionalBool(object, "Active");
    node.CurAddr = json::optionalString(object, "CurAddr");
    node.Relay = json::optionalString(object, "Relay");
    node.RxBytes = optionalCounter(object, "RxBytes");
    node.TxBytes = optionalCounter(object, "TxBytes");
    node.LastHandshake = json::optionalString(object, "LastHandshake");
    node.LastSeen = json::optionalString(object, "LastSeen");
    node.KeyExpiry = json::optionalString(object, "KeyExpiry");
    return node;
}

// --- Go timestamps -------------------------------------------------------

bool readDigits(std::string_view text, std::size_t& position, std::size_t count, int& value)
{
    // The bounds check comes first, so a short text fails without reading past its end. On failure
    // position stays where it was, though value may hold a partial number.
    if (position + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    position += count;
    return true;
}

bool readChar(std::string_view text, std::size_t& position, char expected)
{
    if (position >= text.size() || text[position] != expected)
        return false;
    ++position;
    return true;
}

// required needs a '.' and at least one digit after the seconds. forbidden accepts no fraction at
// all, because a '.' there fails the zone test.
enum class Fraction { required, forbidden };

// An Internet date and time: 2026-01-02T03:04:05[.fff](Z|+hh:mm|-hh:mm).
std::optional<Date> parseInternetDateTime(std::string_view text, Fraction fraction)
{
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, at, 4, year) || !readChar(text, at, '-') || !readDigits(text, at, 2, month) ||
        !readChar(text, at, '-') || !readDigits(text, at, 2, day) || !readChar(text, at, 'T') ||
        !readDigits(text, at, 2, hour) || !readChar(text, at, ':') || !readDigits(text, at, 2, minute) ||
        !readChar(text, at, ':') || !readDigits(text, at, 2, second))
        return std::nullopt;

    std::chrono::nanoseconds subsecond{0};
    if (fraction == Fraction::required) {
        if (!readChar(text, at, '.'))
            return std::nullopt;
        // Each digit is worth a tenth of the one before it. In ".123" the 1 adds 100,000,000 ns,
        // the 2 adds 20,000,000 and the 3 adds 3,000,000, giving 123 ms in all. Past the ninth
        // digit scale is 0, so any further digits add nothing.
        std::int64_t scale = 100'000'000;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            subsecond += std::chrono::nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }

    int offsetMinutes = 0;
    if (readChar(text, at, 'Z')) {
        offsetMinutes = 0;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int offsetHours = 0, offsetMins = 0;
        if (!readDigits(text, at, 2, offsetHours) || !readChar(text, at, ':') || !readDigits(text, at, 2, offsetMins))
            return std::nullopt;
        if (offsetHours > 23 || offsetMins > 59)
            return std::nullopt;
        offsetMinutes = sign * (offsetHours * 60 + offsetMins);
    } else {
        return std::nullopt;
    }
    // Trailing text of any kind, even whitespace, makes the whole value absent.
    if (at != text.size())
        return std::nullopt;

    // A leap second written as :60 is refused along with other out-of-range fields; date.ok() then
    // rejects days such as February 30.
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok())
        return std::nullopt;
    // Whole seconds first: any four-digit year fits in them, while the clock's
    // own ticks span only a few centuries around 1970. A date outside that span
    // cannot be held, so it reads as absent.
    const std::chrono::seconds whole =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::sys_days(date).time_since_epoch()) +
        std::chrono::hours(hour) + std::chrono::minutes(minute - offsetMinutes) + std::chrono::seconds(second);
    constexpr auto earliest = std::chrono::ceil<std::chrono::seconds>(Date::min().time_since_epoch());
    // The one-second margin below the latest whole second keeps the fraction added on the return
    // line from going past Date::max.
    constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Date::max().time_since_epoch()) - std::chrono::seconds(1);
    if (whole < earliest || whole > latest)
        return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(whole) + std::chrono::duration_cast<Date::duration>(subsecond));
}

// --- the peer order ------------------------------------------------------

bool shortNameLess(const TailscalePeer& a, const TailscalePeer& b)
{
    // Names are lowered only for the comparison, so "Alpha" and "alpha" tie and keep their
    // incoming order under the stable sort.
    return text::toLowerASCII(a.shortDNSName()) < text::toLowerASCII(b.shortDNSName());
}

bool peerGoesFirst(const TailscalePeer& a, const TailscalePeer& b)
{
    // Each test decides only when the two peers differ, giving online, then Windows, then name.
    // Two online Windows peers therefore fall through to the name.
    if (a.online != b.online)
        return a.online;
    if (a.isWindows() != b.isWindows())
        return a.isWindows();
    return shortNameLess(a, b);
}

// fetchedAt is stamped here, so every failure still carries the time of the attempt.
TailscaleSnapshot failedSnapshot(bool cliInstalled, std::string backendState, std::string message)
{
    TailscaleSnapshot snapshot;
    snapshot.cliInstalled = cliInstalled;
    snapshot.backendState = std::move(backendState);
    snapshot.fetchedAt = std::chrono::system_clock::now();
    snapshot.errorMessage = text::boundedMessage(message);
    return snapshot;
}

TailscaleNetworkSnapshot failedNetworkSnapshot(std::string message)
{
    TailscaleNetworkSnapshot snapshot;
    snapshot.fetchedAt = std::chrono::system_clock::now();
    snapshot.errorMessage = text::boundedMessage(message);
    return snapshot;
}

// A region id as the tool writes it: decimal with an optional sign.
std::optional<std::int64_t> parseRegionID(std::string_view key)
{
    // from_chars accepts a leading '-' for a signed type but not '+', so a single '+' is removed
    // by hand. "+7" gives 7; "+", "+-7", "", "7a" and a number past 64 bits all give none.
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
        if (key.empty() || key.front() == '-')
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size() || key.empty())
        return std::nullopt;
    return value;
}

} // namespace

// ---------------------------------------------------------------------------

const std::vector<std::string>& defaultBinaryCandidates()
{
    // A function-local static is built once, on the first call, and C++ makes concurrent first
    // calls wait for that single initialisation.
    static const std::vector<std::string> candidates{
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
        "/opt/homebrew/bin/tailscale",
        "/usr/local/bin/tailscale",
        "/usr/bin/tailscale",
        "/usr/sbin/tailscale",
    };
    return candidates;
}

std::optional<std::string> resolveBinaryPath(const std::vector<std::string>& candidates)
{
    // Order decides: the first executable match wins, so the macOS app bundle is preferred over
    // package-manager copies. An empty list gives none.
    for (const std::string& candidate : candidates)
        if (isExecutableFile(candidate))
            return candidate;
    return std::nullopt;
}

// --- status ----------------------------------------------------------------

RawTailscaleStatus decodeRawStatus(std::string_view bytes)
{
    const Json document = parseObject(bytes, "the status output");
    RawTailscaleStatus status;
    status.BackendState = json::optionalString(document, "BackendState");
    status.MagicDNSSuffix = json::optionalString(document, "MagicDNSSuffix");
    // hasValue is false for a missing or null "Self", which leaves SelfNode absent instead of
    // failing the decode.
    if (json::hasValue(document, "Self"))
        status.SelfNode = decodeRawNode(json::member(document, "Self"), "Self");
    if (json::hasValue(document, "Peer")) {
        const Json& peers = json::member(document, "Peer");
        json::requireObject(peers, "Peer");
        std::map<std::string, RawTailscaleNode> nodes;
        // Each peer is decoded under its map key, so one malformed peer throws for the whole
        // status instead of being skipped.
        for (const auto& [key, value] : peers.items())
            nodes.emplace(key, decodeRawNode(value, key.c_str()));
        status.Peer = std::move(nodes);
    }
    return status;
}

TailscalePeer mapRawPeer(const RawTailscaleNode& node, const std::string& fallbackKey)
{
    TailscalePeer peer;
    // The node's own ID wins; the map key is used only when ID is missing or null.
    peer.id = node.ID.value_or(fallbackKey);
    // A missing host name or OS shows as "unknown". The remaining text fields default to empty,
    // the counters to 0 and the flags to false, so even a bare node yields a complete peer.
    peer.hostName = node.HostName.value_or("unknown");
    // A DNS name such as "laptop.example.ts.net." loses its trailing dot here.
    peer.dnsName = stripDots(node.DNSName.value_or(""));
    peer.os = node.OS.value_or("unknown");
    peer.tailscaleIPs = node.TailscaleIPs.value_or(std::vector<std::string>{});
    peer.online = node.Online.value_or(false);
    peer.active = node.Active.value_or(false);
    peer.curAddr = node.CurAddr.value_or("");
    peer.relay = node.Relay.value_or("");
    peer.rxBytes = node.RxBytes.value_or(0);
    peer.txBytes = node.TxBytes.value_or(0);
    peer.lastHandshake = parseGoTimestamp(node.LastHandshake);
    peer.lastSeen = parseGoTimestamp(node.LastSeen);
    peer.keyExpiry = parseGoTimestamp(node.KeyExpiry);
    return peer;
}

void sortPeers(std::vector<TailscalePeer>& peers)
{
    // stable_sort keeps equal peers in their incoming order. When called from decodeStatusJSON,
    // that is the std::map's ascending key order.
    std::stable_sort(peers.begin(), peers.end(), peerGoesFirst);
}

TailscaleSnapshot decodeStatusJSON(std::string_view bytes)
{
    const RawTailscaleStatus raw = decodeRawStatus(bytes);

    TailscaleSnapshot snapshot;
    // Decoding output means the tool ran, so cliInstalled is true here; failedSnapshot sets it on
    // the other paths.
    snapshot.cliInstalled = true;
    snapshot.backendState = raw.BackendState.value_or("Unknown");
    if (raw.SelfNode)
        snapshot.selfNode = mapRawPeer(*raw.SelfNode, raw.SelfNode->ID.value_or("self"));
    snapshot.magicDNSSuffix = stripDots(raw.MagicDNSSuffix.value_or(""));
    if (raw.Peer) {
        snapshot.peers.reserve(raw.Peer->size());
        for (const auto& [key, node] : *raw.Peer)
            snapshot.peers.push_back(mapRawPeer(node, key));
        sortPeers(snapshot.peers);
    }
    snapshot.fetchedAt = std::chrono::system_clock::now();
    return snapshot;
}

std::optional<Date> parseGoTimestamp(const std::optional<std::string>& value)
{
    // Go's zero time marks a value never set. It is recognised by its date prefix alone, whatever
    // zone or fraction follows.
    if (!value || value->empty() || text::startsWith(*value, "0001-01-01"))
        return std::nullopt;
    const std::string& received = *value;

    // Go writes up to nine fractional digits; keep exactly three.
    std::string normalised = received;
    // The zone search starts after the dot, so the date's own hyphens are never taken for a zone.
    // "...09.123456789Z" becomes "123456789000" cut to "123", ".5+02:00" gives "500", and a bare
    // ".Z" gives "000".
    if (const auto dot = received.find('.'); dot != std::string::npos) {
        if (const auto zone = received.find_first_of("Z+-", dot + 1); zone != std::string::npos) {
            std::string fraction = received.substr(dot + 1, zone - dot - 1) + "000";
            fraction.resize(3);
            normalised = received.substr(0, dot) + "." + fraction + received.substr(zone);
        }
    }
    if (auto date = parseInternetDateTime(normalised, Fraction::required))
        return date;
    // A text without a dot stays unchanged and fails the first parse, as does one with no zone
    // after its dot. This second attempt accepts only whole seconds.
    return parseInternetDateTime(received, Fraction::forbidden);
}

TailscaleSnapshot fetchSnapshot(double timeoutSeconds, const std::vector<std::string>& candidates)
{
    const auto path = resolveBinaryPath(candidates);
    // When no candidate is found, no child is started and the snapshot reports cliInstalled false.
    if (!path)
        return failedSnapshot(false, "NotInstalled",
                              "未检测到 Tailscale CLI（/usr/local/bin/tailscale、/usr/bin/tailscale 或 /usr/sbin/tailscale）");

    const ProcessOutput output = runTool(*path, {"status", "--json"}, timeoutSeconds);
    // The time-out is tested before the exit code because a child ended by the runner also reports
    // a non-zero status, its signal number.
    if (output.timedOut)
        return failedSnapshot(true, "Timeout", "Tailscale 状态查询超时");
    // Exit 0 with empty output is also an error. Empty standard error trims to an empty message
    // and gets the not-running text, including after a failed launch. Only standard error that is
    // not UTF-8 falls back to "exit N", e.g. "exit 1".
    if (output.exitCode != 0 || output.stdoutBytes.empty()) {
        std::string message;
        if (auto stderrText = trimmedUTF8(output.stderrBytes))
            message = std::move(*stderrText);
        else
            message = "exit " + std::to_string(output.exitCode);
        if (message.empty())
            message = "Tailscale 未运行";
        return failedSnapshot(true, "Error", std::move(message));
    }
    try {
        return decodeStatusJSON(output.stdoutBytes);
    } catch (const std::exception& error) {
        return failedSnapshot(true, "DecodeError", "解析 Tailscale JSON 失败: " + describe(error));
    }
}

// --- network check -----------------------------------------------------------

const char* NetcheckDecodeError::what() const noexcept
{
    return "The operation could not be completed. (NetcheckDecodeError.invalidPayload)";
}

RawNetcheck decodeRawNetcheck(std::string_view jsonObjectBytes)
{
    const Json document = parseObject(jsonObjectBytes, "the network check output");
    RawNetcheck raw;
    raw.UDP = optionalBool(document, "UDP");
    raw.IPv4 = optionalBool(document, "IPv4");
    raw.IPv6 = optionalBool(document, "IPv6");
    raw.MappingVariesByDestIP = optionalBool(document, "MappingVariesByDestIP");
    raw.CaptivePortal = optionalBool(document, "CaptivePortal");
    raw.PreferredDERP = json::optionalInt(document, "PreferredDERP");
    // Each latency goes through json::asInt, so a single bad value fails the whole decode rather
    // than dropping that region.
    if (json::hasValue(document, "RegionLatency")) {
        const Json& latencies = json::member(document, "RegionLatency");
        json::requireObject(latencies, "RegionLatency");
        std::vector<std::pair<std::string, std::int64_t>> entries;
        entries.reserve(latencies.size());
        for (const auto& [key, value] : latencies.items())
            entries.emplace_back(key, json::asInt(value, "RegionLatency"));
        raw.RegionLatency = std::move(entries);
    }
    return raw;
}

TailscaleNetworkSnapshot decodeNetcheckJSON(std::string_view bytes)
{
    // Text printed around the object is cut off: in "note\n{...}\n" only the braces and what lies
    // between them reach the decoder. "}{" has its last brace before its first and is refused.
    const auto first = bytes.find('{');
    const auto last = bytes.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first)
        throw NetcheckDecodeError(NetcheckDecodeError::Kind::invalidPayload);
    // The length last - first + 1 includes the closing brace itself.
    const RawNetcheck raw = decodeRawNetcheck(bytes.substr(first, last - first + 1));

    std::optional<std::int64_t> nearest;
    std::optional<double> nearestMs;
    if (raw.RegionLatency) {
        for (const auto& [key, nanoseconds] : *raw.RegionLatency) {
            const auto region = parseRegionID(key);
            // Keys that are not region numbers and latencies below 1 ns are passed over; if every
            // entry is skipped, both nearest fields stay absent.
            if (!region || nanoseconds < 1)
                continue;
            // Nanoseconds to milliseconds: 12,500,000 ns is 12.5 ms.
            const double milliseconds = static_cast<double>(nanoseconds) / 1'000'000.0;
            // Strictly smaller only: of equal latencies the first one met stays.
            if (!nearestMs || milliseconds < *nearestMs) {
                nearest = region;
                nearestMs = milliseconds;
            }
        }
    }

    TailscaleNetworkSnapshot snapshot;
    // Any decodable output counts as available, even when every field was absent and read as
    // false.
    snapshot.available = true;
    snapshot.udp = raw.UDP.value_or(false);
    snapshot.ipv4 = raw.IPv4.value_or(false);
    snapshot.ipv6 = raw.IPv6.value_or(false);
    snapshot.mappingVariesByDestination = raw.MappingVariesByDestIP.value_or(false);
    snapshot.captivePortal = raw.CaptivePortal.value_or(false);
    snapshot.preferredDERP = raw.PreferredDERP;
    snapshot.nearestDERP = nearest;
    snapshot.nearestDERPLatencyMs = nearestMs;
    snapshot.fetchedAt = std::chrono::system_clock::now();
    return snapshot;
}

TailscaleNetworkSnapshot fetchNetworkSnapshot(double timeoutSeconds, const std::vector<std::string>& candidates)
{
    const auto path = resolveBinaryPath(candidates);
    if (!path)
        return failedNetworkSnapshot("未找到 Tailscale CLI");

    const ProcessOutput output = runTool(*path, {"netcheck", "--format=json"}, timeoutSeconds);
    // Time-outs and failing exits share this branch; a launch failure arrives here as exit -1 with
    // empty output.
    if (output.timedOut || output.exitCode != 0) {
        // A failing tool that prints nothing is reported with the time-out text too.
        auto message = trimmedUTF8(output.stderrBytes);
        // Standard error that is not UTF-8 is treated like empty output and also gets the time-out
        // text.
        if (!message || message->empty())
            return failedNetworkSnapshot("Tailscale 网络检查超时");
        return failedNetworkSnapshot(std::move(*message));
    }
    try {
        return decodeNetcheckJSON(output.stdoutBytes);
    } catch (const std::exception& error) {
        return failedNetworkSnapshot("解析 Tailscale 网络检查失败: " + describe(error));
    }
}

// --- ping --------------------------------------------------------------------

bool isSafePingTarget(std::string_view target)
{
    // Only the first character is tested for '-', so "a-b" passes. Any byte at or below space (the
    // C0 controls and space itself) or equal to DEL is refused, while bytes from 0x80 up pass.
    if (!target.empty() && target.front() == '-')
        return false;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

PingResult pingPeer(const std::string& target, const std::vector<std::string>& candidates,
                    double processTimeoutSeconds)
{
    const auto path = resolveBinaryPath(candidates);
    // The tool is looked up before the target is checked, so with no tool installed even an unsafe
    // target gets the not-found message.
    if (!path)
        return {false, "未找到 Tailscale CLI"};
    if (!isSafePingTarget(target))
        return {false, "invalid ping target"};

    // The target goes last as its own argument, and the check above keeps it from being read as an
    // option. The tool sends one ping without waiting for a direct path, and its 4 s limit runs
    // out before the process time-out.
    const ProcessOutput output = runTool(
        *path, {"ping", "--c", "1", "--until-direct=false", "--timeout", "4s", target}, processTimeoutSeconds);

    const auto decoded = [](const std::string& bytes) {
        // Output that is not UTF-8 is dropped whole, so a stream with a single bad byte
        // contributes no line.
        return text::isValidUTF8(bytes) ? bytes : std::string();
    };
    // Standard output comes first, so its first non-empty line wins over any line from standard
    // error.
    const std::string joined = decoded(output.stdoutBytes) + "\n" + decoded(output.stderrBytes);
    std::string summary;
    for (const std::string& line : text::split(joined, '\n')) {
        if (!line.empty()) {
            summary = line;
            break;
        }
    }

    PingResult result;
    // A time-out is never a success. Otherwise exit 0 counts, or a summary holding "pong from ",
    // so a reply line still succeeds when the tool exits non-zero.
    result.success = !output.timedOut && (output.exitCode == 0 || text::contains(summary, "pong from "));
    result.summary = summary.empty() ? "ping timeout" : text::boundedMessage(summary);
    return result;
}

// --- restart -----------------------------------------------------------------

ProcessSpec stackCommandSpec(const std::string& toolPath, StackCommand command)
{
    ProcessSpec spec;
    spec.executable = toolPath;
    spec.arguments = {command == StackCommand::down ? "down" : "up"};
    spec.captureStandardOutput = false;
    spec.captureStandardError = false;
    return spec;
}

ProcessResult runStackCommand(const std::string& toolPath, StackCommand command)
{
    // With default RunOptions the call waits as long as the command runs, blocking its thread
    // until down or up ends.
    return runProcess(stackCommandSpec(toolPath, command), RunOptions{});
}

} // namespace tw::TailscaleService
