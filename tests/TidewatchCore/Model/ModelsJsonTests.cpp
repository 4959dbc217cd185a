/*
 * Tests the JSON layer for the model records. Records must survive a round trip through text.
 * Written keys must be field names, with absent optionals left out. Reading must reject wrong
 * types, missing required keys and unknown raw values, and writing must fail on non-finite
 * numbers. The sample builders give fixed, fully filled records. roundTrip carries a value through
 * compact text and back, and keysSorted walks a parsed telemetry report to check key order at
 * every depth. The ISO 8601 helpers get their own worked cases at the end.
 */
#include "TidewatchCore/Model/ModelsJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

using namespace tw;

namespace {

// Builds a Date from whole seconds since the epoch so expected text is exact; for example,
// 1'765'826'444 is written as "2025-12-15T19:20:44Z" in the report test.
Date fixedDate(std::int64_t seconds)
{
    return Date(std::chrono::seconds(seconds));
}

// Every field is set positionally, including one dynamic forward rule, a comment line and an extra
// directive. Round trips therefore cover nested arrays and records, not only scalars.
SSHHostConfig sampleHost()
{
    return SSHHostConfig{Uuid::generate(),
                         {"gpu", "gpu-ts"},
                         "10.0.0.5",
                         "me",
                         2222,
                         "~/.ssh/id_ed25519",
                         30,
                         3,
                         8,
                         true,
                         "~/.ssh/cm-%C",
                         "10m",
                         "",
                         {PortForwardRule{Uuid::generate(), PortForwardKind::dynamic, "", 1080, "", 0, "socks", true}},
                         {"# the GPU box"},
                         {SSHDirective{"Compression", "yes"}},
                         false};
}

// Mixes set and unset optional dates. The key test expects keyExpiry to be written and lastSeen to
// be left out, so the single std::nullopt here must stay where it is.
TailscalePeer samplePeer()
{
    return TailscalePeer{"n1",  "gpu", "gpu.tail.ts.net", "windows", {"100.64.0.5", "fd7a::5"}, true, true, "", "fra",
                         10,    20,    fixedDate(1'700'000'000), std::nullopt, fixedDate(1'800'000'000)};
}

// Leaves some optionals unset, including the sample's round-trip time. The key test expects
// sshBanner, errorHint and samples[0].rttMs to be missing from the written object.
HostProbeSnapshot sampleProbe()
{
    return HostProbeSnapshot{Uuid::generate(),
                             "gpu",
                             ProbeHealth::connected,
                             samplePeer(),
                             1.5,
                             2.5,
                             0.25,
                             0,
                             100,
                             std::nullopt,
                             true,
                             "ok",
                             "gpu / me",
                             fixedDate(1'765'000'000),
                             std::nullopt,
                             {DiagnosticStage{"tailscale", "T", "d", DiagnosticStepStatus::passed}},
                             {LatencySample{Uuid::generate(), fixedDate(1'765'000'000), std::nullopt, true, "P2P 直连"}}};
}

// Goes value to Json, Json to compact text, then text back to a value through decodeJson.
// Comparing the result with the input shows that no field is lost or changed by the text form.
template <typename T>
T roundTrip(const T& value)
{
    return decodeJson<T>(encodeJson(Json(value), JsonStyle::compact));
}

// Depth-first check that each object's keys appear in non-decreasing byte order under std::string
// comparison. On the first key that sorts below its predecessor, it stores that key in where and
// returns false. Arrays are checked element by element, and scalars always pass.
bool keysSorted(const Json& value, std::string& where)
{
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The first key has nothing before it, so it is never compared.
            if (!first && it.key() < previous) {
                where = it.key();
                return false;
            }
            previous = it.key();
            first = false;
            // Nested values are checked before the next sibling key, so where names the first
            // out-of-order key met in document order.
            if (!keysSorted(it.value(), where))
                return false;
        }
    } else if (value.is_array()) {
        for (const Json& element : value)
            if (!keysSorted(element, where))
                return false;
    }
    return true;
}

} // namespace

// One round trip per model type, so any field that reads back differently breaks equality.
TEST(ModelsJsonTest, RecordsRoundTrip)
{
    const SSHHostConfig host = sampleHost();
    EXPECT_EQ(roundTrip(host), host);
    const SSHConfigDocument document{{"Include other"},
                                     {SSHConfigEntry::host(host), SSHConfigEntry::rawBlock({"Match all", "  X y"})}};
    EXPECT_EQ(roundTrip(document), document);
    const HostProbeSnapshot probe = sampleProbe();
    EXPECT_EQ(roundTrip(probe), probe);
    const TidewatchSettings settings{4, 30, true, false, true, false, PreferredEditor::vscode};
    EXPECT_EQ(roundTrip(settings), settings);
    // Eight values are given, so the last field, the retry time, keeps its default.
    const TunnelRuntimeState state{Uuid::generate(), true, false, true, 4242, 3, fixedDate(100), "exit 255"};
    EXPECT_EQ(roundTrip(state), state);
    // Waiting state: no process id, no last exit time, but a retry time at 160 s.
    const TunnelRuntimeState waiting{Uuid::generate(), true, false, false, std::nullopt, 4, std::nullopt, "exit 255",
                                     fixedDate(160)};
    EXPECT_EQ(roundTrip(waiting), waiting);
    // An unset retry time must produce no key at all, not a null.
    EXPECT_FALSE(Json(state).contains("nextRetryAt"));
    const ConnectionEvent event{Uuid::generate(), fixedDate(5), "gpu", EventSeverity::warning, "t", ""};
    EXPECT_EQ(roundTrip(event), event);
    const TailscaleNetworkSnapshot network{true, true, true, false, false, false, 2, 9, 12.5, fixedDate(7), std::nullopt};
    EXPECT_EQ(roundTrip(network), network);
}

// Inspects the written Json directly rather than round-tripping, so key names and omissions are
// checked as they are stored.
TEST(ModelsJsonTest, KeysAreFieldNamesAndAbsentOptionalsAreLeftOut)
{
    const Json probe = sampleProbe();
    EXPECT_FALSE(probe.contains("sshBanner"));
    EXPECT_FALSE(probe.contains("errorHint"));
    EXPECT_FALSE(probe["samples"][0].contains("rttMs"));
    EXPECT_TRUE(probe["tailscalePeer"].contains("keyExpiry"));
    EXPECT_FALSE(probe["tailscalePeer"].contains("lastSeen"));
    EXPECT_EQ(probe["health"], "connected");

    const Json settings = TidewatchSettings{4, 30, true, false, true, false, PreferredEditor::vscode};
    // The editor is written by its display raw value, not by its case name "vscode".
    EXPECT_EQ(settings["preferredEditor"], "VS Code");
    // Seven keys for seven non-optional fields; an extra or missing key changes this count.
    EXPECT_EQ(settings.size(), 7u);

    const SSHHostConfig host = sampleHost();
    const Json hostJson = host;
    EXPECT_EQ(hostJson["id"], host.id.toString());
    // The id text has no lower-case hex letters, matching Uuid::toString.
    EXPECT_EQ(hostJson["id"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    // All 17 host fields are non-optional in the sample, so each one is written.
    EXPECT_EQ(hostJson.size(), 17u);
}

// Each case mutates a fresh copy of a valid encoding and states whether it must still read.
// Unknown keys are ignored, and an integer is accepted where a double is expected. A double is
// never accepted for an integer, not even a whole one like 80.0. Booleans are not numbers, uint64
// max is out of range, and uuid text is read without regard to case.
TEST(ModelsJsonTest, ReadingIsStrict)
{
    const Json validSettings = TidewatchSettings{4, 30, true, false, true, false, PreferredEditor::vscode};
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool readable;
    };
    const Case settingsCases[] = {
        {"unchanged", [](Json&) {}, true},
        {"unknown key ignored", [](Json& j) { j["extra"] = 1; }, true},
        {"integer for a double", [](Json& j) { j["probeIntervalSeconds"] = 5; }, true},
        {"missing key", [](Json& j) { j.erase("hideDockWhenClosed"); }, false},
        {"null for a required key", [](Json& j) { j["showFloatingHUD"] = nullptr; }, false},
        {"case name of the editor", [](Json& j) { j["preferredEditor"] = "vscode"; }, false},
        {"number for a flag", [](Json& j) { j["notifyOnDrop"] = 1; }, false},
        {"string for a number", [](Json& j) { j["probeIntervalSeconds"] = "4"; }, false},
    };
    for (const Case& c : settingsCases) {
        // A fresh copy for each case keeps one case's change out of the next.
        Json json = validSettings;
        c.change(json);
        bool readable = true;
        // Only JsonDecodeError counts as unreadable; any other exception escapes and fails the
        // test outright.
        try {
            (void)json.get<TidewatchSettings>();
        } catch (const JsonDecodeError&) {
            readable = false;
        }
        EXPECT_EQ(readable, c.readable) << c.name;
    }

    const Json validRule = PortForwardRule{Uuid::generate(), PortForwardKind::local, "", 80, "h", 81, "", true};
    const Case ruleCases[] = {
        {"float for an integer", [](Json& j) { j["localPort"] = 80.5; }, false},
        {"whole float for an integer", [](Json& j) { j["localPort"] = 80.0; }, false},
        {"boolean for an integer", [](Json& j) { j["localPort"] = true; }, false},
        {"out of range", [](Json& j) { j["localPort"] = std::numeric_limits<std::uint64_t>::max(); }, false},
        {"lower-case uuid", [](Json& j) { j["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"; }, true},
        {"bad uuid", [](Json& j) { j["id"] = "not-a-uuid"; }, false},
        {"unknown kind", [](Json& j) { j["kind"] = "Local"; }, false},
    };
    for (const Case& c : ruleCases) {
        Json json = validRule;
        c.change(json);
        bool readable = true;
        try {
            (void)json.get<PortForwardRule>();
        } catch (const JsonDecodeError&) {
            readable = false;
        }
        EXPECT_EQ(readable, c.readable) << c.name;
    }
}

// Null and a missing key both read as an absent optional. A missing non-optional key, such as
// success, proxyJump or relay, throws instead.
TEST(ModelsJsonTest, OptionalKeysReadAsAbsentWhenMissingOrNull)
{
    Json sample = LatencySample{Uuid::generate(), fixedDate(1), 3.0, true, "x"};
    sample["rttMs"] = nullptr;
    EXPECT_FALSE(sample.get<LatencySample>().rttMs);
    sample.erase("rttMs");
    EXPECT_FALSE(sample.get<LatencySample>().rttMs);
    sample.erase("success");
    EXPECT_THROW(sample.get<LatencySample>(), JsonDecodeError);

    Json host = sampleHost();
    host.erase("proxyJump");
    EXPECT_THROW(host.get<SSHHostConfig>(), JsonDecodeError);

    Json peer = samplePeer();
    peer.erase("relay");
    EXPECT_THROW(peer.get<TailscalePeer>(), JsonDecodeError);

    Json probe = sampleProbe();
    // Enum raw values are case-sensitive: "Unreachable" fails and "unreachable" reads.
    probe["health"] = "Unreachable";
    EXPECT_THROW(probe.get<HostProbeSnapshot>(), JsonDecodeError);
    probe["health"] = "unreachable";
    EXPECT_EQ(probe.get<HostProbeSnapshot>().health, ProbeHealth::unreachable);
}

// An entry is an object with one key naming its case. The host case wraps its payload under "_0".
// Zero keys, two keys, and a single key naming no case all fail with the same message.
TEST(ModelsJsonTest, EntryIsKeyedByItsCase)
{
    const Json raw = SSHConfigEntry::rawBlock({"Match all"});
    EXPECT_EQ(raw.dump(), R"({"rawBlock":{"lines":["Match all"]}})");
    const Json host = SSHConfigEntry::host(sampleHost());
    EXPECT_TRUE(host["host"].contains("_0"));

    for (const char* text : {R"({})", R"({"host":{"_0":{}},"rawBlock":{"lines":[]}})", R"({"other":1})"}) {
        try {
            (void)decodeJson<SSHConfigEntry>(text);
            ADD_FAILURE() << text;
        } catch (const JsonDecodeError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.") << text;
        }
    }
    // The right case key with a payload missing lines still fails.
    EXPECT_THROW(decodeJson<SSHConfigEntry>(R"({"rawBlock":{}})"), JsonDecodeError);
}

// NaN and infinity in any double field make encodeJson throw JsonEncodeError, in both pretty and
// compact style.
TEST(ModelsJsonTest, NonFiniteNumbersFailTheWrite)
{
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        HostProbeSnapshot probe = sampleProbe();
        probe.jitterMs = bad;
        EXPECT_THROW(encodeJson(Json(probe), JsonStyle::pretty), JsonEncodeError);
        TidewatchSettings settings{bad, 30, true, false, true, false, PreferredEditor::cursor};
        EXPECT_THROW(encodeJson(Json(settings), JsonStyle::compact), JsonEncodeError);
    }
}

// Invalid UTF-8 bytes come out as U+FFFD (bytes EF BF BD) instead of making the write throw.
TEST(ModelsJsonTest, InvalidUTF8IsReplacedNotThrown)
{
    SSHDirective directive{"Comment", std::string("bad \xFF\xFE byte")};
    std::string text;
    ASSERT_NO_THROW(text = encodeJson(Json(directive), JsonStyle::pretty));
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
}

// Checks the telemetry report text: one trailing newline, an absent macPublicKey left out, and
// slashes escaped as \/. Dates are cut to whole seconds, so the extra 700 ms is dropped and
// 19:20:44Z remains. Keys are sorted at every depth, and an empty probe list is still written as
// [].
TEST(ModelsJsonTest, ReportIsSortedDatedAndEscaped)
{
    TelemetryDumpReport report{fixedDate(1'765'826'444) + std::chrono::milliseconds(700),
                               "/home/me/.ssh/config",
                               std::nullopt,
                               TailscaleSnapshot{true, "Running", samplePeer(), "tail.ts.net", {samplePeer()},
                                                 fixedDate(1'765'826'444), std::nullopt},
                               TailscaleNetworkSnapshot::empty(),
                               {sampleHost()},
                               {sampleProbe()}};
    const std::string text = encodeTelemetryReport(report);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // With the previous check, this means the text ends in exactly one newline.
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_EQ(text.find("macPublicKey"), std::string::npos);
    EXPECT_NE(text.find(R"("sshConfigPath": "\/home\/me\/.ssh\/config")"), std::string::npos);
    EXPECT_NE(text.find(R"("generatedAt": "2025-12-15T19:20:44Z")"), std::string::npos);

    const Json parsed = Json::parse(text);
    std::string where;
    EXPECT_TRUE(keysSorted(parsed, where)) << where;
    EXPECT_EQ(parsed["sshConfigPath"], "/home/me/.ssh/config");
    const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    EXPECT_TRUE(std::regex_match(parsed["probes"][0]["lastCheckedAt"].get<std::string>(), iso));
    EXPECT_TRUE(std::regex_match(parsed["tailscale"]["peers"][0]["keyExpiry"].get<std::string>(), iso));

    report.macPublicKey = "ssh-ed25519 AAAA me@box";
    report.probes.clear();
    const Json withKey = Json::parse(encodeTelemetryReport(report));
    EXPECT_EQ(withKey["macPublicKey"], "ssh-ed25519 AAAA me@box");
    EXPECT_TRUE(withKey["probes"].is_array());
    EXPECT_TRUE(withKey["probes"].empty());

    // Marks the network available and gives it an infinite latency; the whole report write must
    // then throw.
    report.network.nearestDERPLatencyMs = std::numeric_limits<double>::infinity();
    report.network.available = true;
    EXPECT_THROW(encodeTelemetryReport(report), JsonEncodeError);
}

// Epoch 0 is 1970-01-01T00:00:00Z, and -1 s falls back to the previous day. 20:20:44+01:00 equals
// 19:20:44Z, and a ".5" fraction adds 500 ms. Text that is empty, date-only, has month 13, has 30
// February or lacks a zone reads as absent.
TEST(ISO8601Test, FormatsAndParses)
{
    EXPECT_EQ(formatISO8601(fixedDate(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatISO8601(fixedDate(-1)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(parseISO8601("2026-12-15T19:20:44Z"), fixedDate(1'797'362'444));
    EXPECT_EQ(parseISO8601("2026-12-15T20:20:44+01:00"), fixedDate(1'797'362'444));
    EXPECT_EQ(parseISO8601("2026-12-15T19:20:44.5Z"), fixedDate(1'797'362'444) + std::chrono::milliseconds(500));
    for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-15T19:20:44"})
        EXPECT_FALSE(parseISO8601(bad)) << bad;
}
