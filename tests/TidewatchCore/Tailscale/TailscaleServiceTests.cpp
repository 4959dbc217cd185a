/*
 * Tests the Tailscale service as it finds the tailscale tool among candidate paths, runs it with a
 * time-out, and turns its status, netcheck and ping output into snapshots and verdicts. Most tests
 * drive a FakeTailscale: the fixture sets its answer for each sub-command and it records each
 * call, so a test checks both the result and the exact arguments the service passed. Other tests
 * write small shell scripts that flood their streams, hang or leave children behind, to bound time
 * and message size. The JSON decoders are also called directly to hold each depth, size, peer and
 * address limit at its edge and one past it.
 */
#include "TidewatchCore/Tailscale/TailscaleService.h"

#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/TextUtil.h"

#include "support/FakeTailscale.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

using namespace std::chrono;
namespace ts = tw::TailscaleService;

namespace {

using Response = tw::test::FakeTailscale::Response;
using Arguments = std::vector<std::string>;

// Builds a UTC instant from civil fields: midnight of the day as sys_days, plus the time of day,
// cast to the Date's duration. For example, utc(2026, 1, 2, 3, 4, 5, 123) is 03:04:05.123 on 2
// January 2026.
tw::Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0)
{
    const sys_days midnight = year_month_day{year(y), month(mo), day(d)};
    return tw::Date(duration_cast<tw::Date::duration>(midnight.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                                                      milliseconds(ms)));
}

// The fixture holds a temporary home, a scratch folder for hand-written scripts, and the fake
// tool.
class TailscaleServiceTest : public ::testing::Test {
protected:
    // The answer to every sub-command; the tool records each call.
    void answer(const Response& response)
    {
        // Every sub-command the service runs gets the same response, so a case need not know which
        // one is called. Clearing the record afterwards means lastArguments sees only calls made
        // after this answer, and each loop iteration relies on that.
        for (const char* subcommand : {"status", "netcheck", "ping", "down", "up"})
            tool.on(subcommand, response);
        tool.clearInvocations();
    }
    // There is a single candidate, so resolution can only pick the fake.
    std::vector<std::string> candidates() const { return {tool.path()}; }
    // This is absent when the tool never started, which lets a test prove that a refused call ran
    // nothing.
    std::optional<Arguments> lastArguments() const
    {
        const auto calls = tool.invocations();
        if (calls.empty())
            return std::nullopt;
        return calls.back();
    }

    tw::test::TempHome home;
    tw::test::TempDir dir{"tidewatch-tailscale-test"};
    tw::test::FakeTailscale tool;
};

// The steady clock is used so that changes to the wall clock cannot skew the timings.
double secondsSince(steady_clock::time_point start)
{
    return duration<double>(steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Finding the tool

TEST_F(TailscaleServiceTest, DefaultCandidatesAreFixedPathsInOrder)
{
    // Resolution takes the first candidate that qualifies, so this order matters: the path inside
    // Tailscale.app is tried before the others.
    const std::vector<std::string> expected{
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
        "/opt/homebrew/bin/tailscale",
        "/usr/local/bin/tailscale",
        "/usr/bin/tailscale",
        "/usr/sbin/tailscale",
    };
    EXPECT_EQ(ts::defaultBinaryCandidates(), expected);
}

// Only a regular file with execute permission counts. plain has mode 0644; folder is a directory
// whose 0755 bits make it searchable, not runnable; good and later are 0755 scripts. link points
// at good, and the result is the link's own path, not its target.
TEST_F(TailscaleServiceTest, ResolveTakesTheFirstRegularExecutable)
{
    const std::string missing = dir.file("missing/tailscale");
    const std::string plain = dir.file("plain/tailscale");
    const std::string folder = dir.file("folder/tailscale");
    const std::string good = dir.file("good/tailscale");
    const std::string later = dir.file("later/tailscale");
    const std::string link = dir.file("link/tailscale");
    tw::test::writeFile(plain, "#!/bin/sh\n", 0644);
    tw::test::makeDirectories(folder, 0755);
    tw::test::writeFile(good, "#!/bin/sh\n", 0755);
    tw::test::writeFile(later, "#!/bin/sh\n", 0755);
    tw::test::makeDirectories(dir.file("link"));
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);

    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"empty list", {}, std::nullopt},
        {"nothing anywhere", {missing}, std::nullopt},
        {"a non-executable file is skipped", {plain, good}, good},
        {"a searchable folder is not a tool", {folder, later}, later},
        {"first executable wins", {missing, good, later}, good},
        {"a link to an executable counts", {link}, link},
        {"only non-tools", {missing, plain, folder}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ts::resolveBinaryPath(c.candidates), c.expected) << c.name;
}

// With no tool found, each operation reports that instead of failing. The status becomes
// NotInstalled with a fixed message naming the usual paths, not the candidates passed, while the
// network check and ping give a shorter fixed text.
TEST_F(TailscaleServiceTest, MissingToolIsReportedByEveryOperation)
{
    const std::vector<std::string> nowhere{dir.file("none/tailscale")};

    const auto status = ts::fetchSnapshot(1.0, nowhere);
    EXPECT_FALSE(status.cliInstalled);
    EXPECT_EQ(status.backendState, "NotInstalled");
    EXPECT_EQ(status.errorMessage, "未检测到 Tailscale CLI（/usr/local/bin/tailscale、/usr/bin/tailscale 或 /usr/sbin/tailscale）");
    EXPECT_TRUE(status.peers.empty());
    EXPECT_FALSE(status.selfNode);

    const auto network = ts::fetchNetworkSnapshot(1.0, nowhere);
    EXPECT_FALSE(network.available);
    EXPECT_EQ(network.errorMessage, "未找到 Tailscale CLI");

    EXPECT_EQ(ts::pingPeer("100.64.0.5", nowhere), (ts::PingResult{false, "未找到 Tailscale CLI"}));
}

// ---------------------------------------------------------------------------
// Status

constexpr const char* runningTailnet = R"({
  "Version": "1.80.0",
  "BackendState": "Running",
  "MagicDNSSuffix": "tail1234.ts.net.",
  "Self": {
    "ID": "nSelf", "HostName": "studio", "DNSName": "studio.tail1234.ts.net.", "OS": "linux",
    "TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0::1"], "Online": true, "Active": false,
    "CurAddr": "", "Relay": "fra", "RxBytes": 0, "TxBytes": 0,
    "LastHandshake": "0001-01-01T00:00:00Z", "KeyExpiry": "2026-07-01T12:00:00Z", "Unknown": {"x": 1}
  },
  "Peer": {
    "nodekey:01": {
      "ID": "nGpu", "HostName": "WIN-GPU", "DNSName": "gpu.tail1234.ts.net.", "OS": "windows",
      "TailscaleIPs": ["fd7a:115c:a1e0::5", "100.64.0.5"], "Online": true, "Active": true,
      "CurAddr": "192.168.1.20:41641", "Relay": "fra", "RxBytes": 9223372036854775807, "TxBytes": 2048,
      "LastHandshake": "2026-01-02T03:04:05.123456789Z",
      "LastSeen": "0001-01-01T00:00:00Z",
      "KeyExpiry": "2026-01-02T11:04:05.5+08:00"
    },
    "nodekey:02": {
      "ID": "nNas", "HostName": "nas", "DNSName": "nas.tail1234.ts.net.", "OS": "linux",
      "TailscaleIPs": ["100.64.0.6"], "Online": true, "Active": false,
      "CurAddr": "", "Relay": "fra", "RxBytes": 10, "TxBytes": 0,
      "LastHandshake": "2026-01-02T03:04:05Z"
    },
    "nodekey:03": {
      "ID": "nPi", "HostName": "pi", "DNSName": "pi.tail1234.ts.net.", "OS": "linux",
      "TailscaleIPs": ["100.64.0.7"], "Online": true, "Active": false,
      "CurAddr": "", "Relay": "fra", "RxBytes": 0, "TxBytes": 0,
      "LastSeen": "2025-12-31T20:00:00.25-05:00"
    },
    "nodekey:04": {
      "ID": "nLaptop", "HostName": "LAPTOP", "DNSName": "laptop.tail1234.ts.net.", "OS": "windows",
      "TailscaleIPs": ["100.64.0.8"], "Online": false, "Active": false,
      "CurAddr": "10.0.0.8:41641", "Relay": "fra", "RxBytes": 0, "TxBytes": 0,
      "LastSeen": "2026-01-01T00:00:00.1Z"
    },
    "nodekey:05": {
      "ID": "nAlpha", "HostName": "alpha-box", "DNSName": "Alpha.tail1234.ts.net.", "OS": "Windows",
      "TailscaleIPs": ["100.64.0.9"], "Online": true, "Active": true,
      "CurAddr": "", "Relay": "nyc", "RxBytes": 0, "TxBytes": 0
    },
    "nodekey:06": {
      "HostName": "zeta", "OS": "linux", "Online": true, "Relay": ""
    }
  }
})";

TEST_F(TailscaleServiceTest, RunningTailnetBecomesAnOrderedSnapshot)
{
    answer({runningTailnet, "", 0});
    // The fake exits at once, so finishing well under the 60 s time-out shows the service returns
    // when the tool exits rather than waiting out the clock.
    const auto start = steady_clock::now();
    const auto snapshot = ts::fetchSnapshot(60.0, candidates());
    EXPECT_LT(secondsSince(start), 30.0) << "a tool that exits at once must not wait for the time-out";
    EXPECT_EQ(lastArguments(), (Arguments{"status", "--json"}));

    ASSERT_FALSE(snapshot.errorMessage) << *snapshot.errorMessage;
    EXPECT_TRUE(snapshot.cliInstalled);
    EXPECT_EQ(snapshot.backendState, "Running");
    // The trailing dot of the suffix and of each DNS name is dropped.
    EXPECT_EQ(snapshot.magicDNSSuffix, "tail1234.ts.net");
    ASSERT_TRUE(snapshot.selfNode);
    EXPECT_EQ(snapshot.selfNode->id, "nSelf");
    EXPECT_EQ(snapshot.selfNode->dnsName, "studio.tail1234.ts.net");
    // Self's LastHandshake is Go's zero time, which reads as absent.
    EXPECT_FALSE(snapshot.selfNode->lastHandshake);
    EXPECT_EQ(snapshot.selfNode->keyExpiry, utc(2026, 7, 1, 12, 0, 0));

    // The peers sort like this. Among online peers, nAlpha ("Windows", case ignored) and nGpu are
    // Windows and come first, Alpha before gpu; nas, pi and zeta follow as Linux, and the offline
    // laptop is last. zeta has no ID, so its map key is used, and with no DNSName its short name
    // comes from its HostName. nas is inactive yet reads as a relay path, while pi, with no
    // traffic and no handshake, reads as idle.
    struct Expected {
        const char* id;
        const char* shortName;
        tw::TailscalePathMode mode;
    };
    // Online first, then Windows, then by short name ignoring case.
    const Expected order[] = {
        {"nAlpha", "Alpha", tw::TailscalePathMode::derpRelay},
        {"nGpu", "gpu", tw::TailscalePathMode::directP2P},
        {"nNas", "nas", tw::TailscalePathMode::derpRelay},
        {"nPi", "pi", tw::TailscalePathMode::idleOnline},
        {"nodekey:06", "zeta", tw::TailscalePathMode::idleOnline},
        {"nLaptop", "laptop", tw::TailscalePathMode::offline},
    };
    ASSERT_EQ(snapshot.peers.size(), std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) {
        const auto& peer = snapshot.peers[i];
        EXPECT_EQ(peer.id, order[i].id) << "position " << i;
        EXPECT_EQ(peer.shortDNSName(), order[i].shortName) << order[i].id;
        EXPECT_EQ(peer.pathMode(), order[i].mode) << order[i].id;
    }

    const auto& gpu = snapshot.peers[1];
    EXPECT_EQ(gpu.hostName, "WIN-GPU");
    EXPECT_EQ(gpu.dnsName, "gpu.tail1234.ts.net");
    EXPECT_EQ(gpu.ipv4(), "100.64.0.5");
    // INT64_MAX is accepted as a byte count; one more is refused in the failure table below.
    EXPECT_EQ(gpu.rxBytes, INT64_MAX);
    EXPECT_EQ(gpu.txBytes, 2048);
    // Fractions are cut to whole milliseconds, so .123456789 s becomes 123 ms. KeyExpiry
    // 11:04:05.5 at +08:00 is 03:04:05.500 UTC.
    EXPECT_EQ(gpu.lastHandshake, utc(2026, 1, 2, 3, 4, 5, 123));
    EXPECT_FALSE(gpu.lastSeen) << "the tool's zero time means never";
    EXPECT_EQ(gpu.keyExpiry, utc(2026, 1, 2, 3, 4, 5, 500));

    EXPECT_EQ(snapshot.peers[2].lastHandshake, utc(2026, 1, 2, 3, 4, 5));
    // pi's LastSeen, 20:00:00.25 at -05:00 on 31 December, is 01:00:00.250 UTC on 1 January.
    EXPECT_EQ(snapshot.peers[3].lastSeen, utc(2026, 1, 1, 1, 0, 0, 250));
    EXPECT_EQ(snapshot.peers[5].lastSeen, utc(2026, 1, 1, 0, 0, 0, 100));

    // zeta lacks most keys, and each missing one reads as empty, zero or false.
    const auto& zeta = snapshot.peers[4];
    EXPECT_EQ(zeta.dnsName, "");
    EXPECT_TRUE(zeta.tailscaleIPs.empty());
    EXPECT_EQ(zeta.curAddr, "");
    EXPECT_EQ(zeta.rxBytes, 0);
    EXPECT_FALSE(zeta.active);
}

// A2 and b are online Windows peers, and A2 comes first because "a2" sorts before "b" once case is
// ignored. a is online but Linux, so its name cannot lift it above them. c is offline and last
// even though it runs Windows.
TEST_F(TailscaleServiceTest, PeerOrderPutsOnlineThenWindowsThenNameIgnoringCase)
{
    answer({R"({"BackendState":"Running","Peer":{
        "k1":{"ID":"b","DNSName":"b.ts.net","OS":"windows","Online":true},
        "k2":{"ID":"a","DNSName":"a.ts.net","OS":"linux","Online":true},
        "k3":{"ID":"c","DNSName":"c.ts.net","OS":"windows","Online":false},
        "k4":{"ID":"A2","DNSName":"A2.ts.net","OS":"windows","Online":true}}})",
                  "", 0});
    const auto snapshot = ts::fetchSnapshot(5.0, candidates());
    std::vector<std::string> ids;
    for (const auto& peer : snapshot.peers)
        ids.push_back(peer.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"A2", "b", "a", "c"}));
}

TEST_F(TailscaleServiceTest, StatusOutcomesFollowTheFailureTable)
{
    constexpr const char* decodePrefix = "解析 Tailscale JSON 失败: ";
    struct Case {
        const char* name;
        Response response;
        const char* backendState;
        std::optional<std::string> message; // exact text, or the prefix for DecodeError
    };
    // Standard error is trimmed of surrounding spaces and blank lines. On a non-zero exit the
    // output is not read even when it holds JSON, and with no reason a fixed text is used; exit 0
    // with empty output falls back the same way. A reason that is not UTF-8 is replaced by the
    // exit code. Every type mismatch, fraction, exponent, negative byte count, number past 64 bits
    // and numeric timestamp is a DecodeError.
    const Case cases[] = {
        {"needs login without a self node",
         {R"({"BackendState":"NeedsLogin","Self":null,"Peer":null,"MagicDNSSuffix":""})", "", 0}, "NeedsLogin",
         std::nullopt},
        {"no BackendState key", {R"({"Peer":{}})", "", 0}, "Unknown", std::nullopt},
        {"exit 1 with a reason", {"", "  failed to connect to local tailscaled\n\n", 1}, "Error",
         "failed to connect to local tailscaled"},
        {"exit 1 with JSON but no reason", {R"({"BackendState":"Running"})", "", 1}, "Error", "Tailscale 未运行"},
        {"exit 0 with nothing at all", {"", "", 0}, "Error", "Tailscale 未运行"},
        {"exit 0, empty output, a reason", {"", "daemon stopped\n", 0}, "Error", "daemon stopped"},
        {"standard error not UTF-8", {"", "bad \xff\xfe bytes", 3}, "Error", "exit 3"},
        {"not JSON", {"tailscale is starting...\n", "", 0}, "DecodeError", decodePrefix},
        {"truncated JSON", {R"({"BackendState":"Running","Peer":{)", "", 0}, "DecodeError", decodePrefix},
        {"an array, not an object", {R"([1,2])", "", 0}, "DecodeError", decodePrefix},
        {"BackendState a number", {R"({"BackendState":5})", "", 0}, "DecodeError", decodePrefix},
        {"Self a text", {R"({"Self":"me"})", "", 0}, "DecodeError", decodePrefix},
        {"Peer a list", {R"({"Peer":[]})", "", 0}, "DecodeError", decodePrefix},
        {"a null peer entry", {R"({"Peer":{"k":null}})", "", 0}, "DecodeError", decodePrefix},
        {"Online a text", {R"({"Peer":{"k":{"Online":"yes"}}})", "", 0}, "DecodeError", decodePrefix},
        {"Online a number", {R"({"Peer":{"k":{"Online":1}}})", "", 0}, "DecodeError", decodePrefix},
        {"an address that is a number", {R"({"Peer":{"k":{"TailscaleIPs":[1]}}})", "", 0}, "DecodeError",
         decodePrefix},
        {"RxBytes a fraction", {R"({"Peer":{"k":{"RxBytes":1.5}}})", "", 0}, "DecodeError", decodePrefix},
        {"RxBytes in exponent form", {R"({"Peer":{"k":{"RxBytes":1e3}}})", "", 0}, "DecodeError", decodePrefix},
        {"TxBytes negative", {R"({"Self":{"TxBytes":-1}})", "", 0}, "DecodeError", decodePrefix},
        {"TxBytes past 64 bits", {R"({"Peer":{"k":{"TxBytes":9223372036854775808}}})", "", 0}, "DecodeError",
         decodePrefix},
        {"RxBytes far past 64 bits", {R"({"Peer":{"k":{"RxBytes":123456789012345678901234567890}}})", "", 0},
         "DecodeError", decodePrefix},
        {"a timestamp that is a number", {R"({"Peer":{"k":{"LastSeen":0}}})", "", 0}, "DecodeError", decodePrefix},
    };
    for (const auto& c : cases) {
        answer(c.response);
        const auto snapshot = ts::fetchSnapshot(5.0, candidates());
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(snapshot.cliInstalled);
        EXPECT_EQ(snapshot.backendState, c.backendState);
        // Whatever failed, the snapshot keeps no self node, no peers and no suffix; only the state
        // and the message tell the cases apart.
        EXPECT_FALSE(snapshot.selfNode);
        EXPECT_TRUE(snapshot.peers.empty());
        EXPECT_EQ(snapshot.magicDNSSuffix, "");
        // A DecodeError's message is the prefix followed by the decoder's own reason. Only the
        // prefix is compared, and the extra length proves a reason follows.
        if (std::string(c.backendState) == "DecodeError") {
            ASSERT_TRUE(snapshot.errorMessage);
            EXPECT_TRUE(snapshot.errorMessage->starts_with(*c.message)) << *snapshot.errorMessage;
            EXPECT_GT(snapshot.errorMessage->size(), c.message->size()) << "the decoder's reason follows";
        } else {
            EXPECT_EQ(snapshot.errorMessage, c.message);
        }
    }
}

namespace {

// The whole length is reserved first because callers ask for up to a million pieces.
std::string repeated(const std::string& piece, std::size_t count)
{
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Each "[" opens one level and is closed in reverse order, so depth arrays add depth levels to
// whatever before has opened. For example, nested("{\"Health\":", 63, "}") is 1 + 63 = 64 levels.
std::string nested(const std::string& before, std::size_t depth, const std::string& after)
{
    return before + std::string(depth, '[') + std::string(depth, ']') + after;
}

// Builds a running status with count peers keyed nodekey:0 upward, each with HostName h0, h1 and
// so on. extraPeerFields is pasted raw after HostName, so it must begin with a comma.
std::string peersJSON(std::size_t count, const std::string& extraPeerFields = "")
{
    std::string out = R"({"BackendState":"Running","Peer":{)";
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "," : "") + ("\"nodekey:" + std::to_string(i) + R"(":{"HostName":"h)" + std::to_string(i) + "\"" +
                                 extraPeerFields + "}");
    return out + "}}";
}

} // namespace

// A tool that prints hostile JSON: the output is refused with the reason in
// the snapshot, and nothing of it is kept.
TEST_F(TailscaleServiceTest, HostileJSONIsRefusedWithTheReason)
{
    const std::string status = "解析 Tailscale JSON 失败: ";
    const std::string network = "解析 Tailscale 网络检查失败: ";
    const std::string tooDeep = "The JSON nests deeper than 64 levels";
    struct Case {
        const char* name;
        const char* subcommand;
        std::string output;
        std::string message;
    };
    // Which limit speaks first shows the order of the checks. A top that is nothing but "[" is
    // refused as not an object rather than for its depth, and so is a Peer that is an array. For
    // netcheck, 8 million nested pairs are 16 MB, past its 1 MiB limit, and the size is reported
    // before the depth; 100,000 pairs, about 200 KB, fit the size limit and meet the depth limit
    // instead.
    const Case cases[] = {
        {"16 MB of [", "status", std::string(16'000'000, '['),
         status + "Expected to decode a dictionary for the status output"},
        {"16 MB of [ inside the object", "status", "{\"Health\":" + std::string(16'000'000, '['), status + tooDeep},
        {"8M nested arrays in a peer", "status", nested(R"({"Peer":{"k":{"Health":)", 8'000'000, "}}}"),
         status + tooDeep},
        {"8M nested arrays as the peers", "status", nested(R"({"Peer":)", 8'000'000, "}"),
         status + "Expected to decode a dictionary for Peer"},
        {"more peers than a tailnet has", "status", peersJSON(ts::maxPeers + 1), status + "More than 10000 peers"},
        {"more addresses than a node has", "status",
         R"({"Self":{"TailscaleIPs":[)" + repeated(R"("",)", 1'000'000) + R"(""]}})",
         status + "More than 16 addresses at key \"TailscaleIPs\""},
        {"more than 16 MiB", "status", R"({"BackendState":"Running","Note":")" + std::string(17 << 20, 'x') + "\"}",
         status + "The output is larger than 16 MiB"},
        {"8M nested arrays in the network check", "netcheck", nested(R"({"UDP":true,"Note":)", 8'000'000, "}"),
         network + "The output is larger than 1 MiB"},
        {"deeper than 64 in the network check", "netcheck", nested(R"({"UDP":true,"Note":)", 100'000, "}"),
         network + tooDeep},
        {"nested arrays as the latencies", "netcheck", nested(R"({"RegionLatency":)", 100'000, "}"),
         network + "Expected to decode a dictionary for RegionLatency"},
        {"a network check of more than 1 MiB", "netcheck",
         R"({"UDP":true,"Note":")" + std::string(2 << 20, 'x') + "\"}", network + "The output is larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.on(c.subcommand, {c.output, "", 0});
        if (std::string(c.subcommand) == "status") {
            // The 120 s time-out gives the tool time to write many megabytes, so the failure comes
            // from decoding and not from the clock.
            const auto snapshot = ts::fetchSnapshot(120.0, candidates());
            EXPECT_EQ(snapshot.backendState, "DecodeError");
            EXPECT_EQ(snapshot.errorMessage, c.message);
            EXPECT_TRUE(snapshot.peers.empty());
            EXPECT_FALSE(snapshot.selfNode);
        } else {
            const auto snapshot = ts::fetchNetworkSnapshot(120.0, candidates());
            EXPECT_FALSE(snapshot.available);
            EXPECT_EQ(snapshot.errorMessage, c.message);
        }
    }
}

// Each limit holds up to its edge and refuses one past it.
TEST_F(TailscaleServiceTest, JSONLimitsHoldToTheirEdge)
{
    const std::string sixteenAddresses = [] {
        std::string list;
        for (int i = 0; i < 16; ++i)
            list += (i ? "," : "") + std::string("\"100.64.0.") + std::to_string(i) + "\"";
        return list;
    }();
    // The two bytes of "{}" plus this padding make exactly statusOutputByteLimit bytes, and one
    // more space goes past it.
    const std::string statusPadding(ts::statusOutputByteLimit - 2, ' ');
    struct Case {
        const char* name;
        std::string status;
        bool refused;
    };
    // Levels count every object and array. {"Health": with 63 arrays is 64 levels. The Peer object
    // and the k object add two to the top one, so 61 arrays inside CapMap also make 64.
    const Case statuses[] = {
        {"64 levels", nested(R"({"Health":)", 63, "}"), false},
        {"65 levels", nested(R"({"Health":)", 64, "}"), true},
        {"64 levels inside a peer", nested(R"({"Peer":{"k":{"CapMap":)", 61, "}}}"), false},
        {"65 levels inside a peer", nested(R"({"Peer":{"k":{"CapMap":)", 62, "}}}"), true},
        {"10000 peers", peersJSON(ts::maxPeers), false},
        {"10001 peers", peersJSON(ts::maxPeers + 1), true},
        {"16 addresses", R"({"Self":{"TailscaleIPs":[)" + sixteenAddresses + "]}}", false},
        {"17 addresses", R"({"Self":{"TailscaleIPs":[)" + sixteenAddresses + R"(,"fd7a::1"]}})", true},
        {"16 MiB", "{}" + statusPadding, false},
        {"16 MiB and a byte", "{}" + statusPadding + " ", true},
    };
    for (const Case& c : statuses) {
        SCOPED_TRACE(c.name);
        if (c.refused)
            EXPECT_THROW(ts::decodeStatusJSON(c.status), tw::JsonDecodeError);
        else
            EXPECT_NO_THROW(ts::decodeStatusJSON(c.status));
    }
    // At the limit every peer is kept and none is dropped.
    EXPECT_EQ(ts::decodeStatusJSON(peersJSON(ts::maxPeers)).peers.size(), ts::maxPeers);

    const std::string netcheckPadding(ts::netcheckOutputByteLimit - 2, ' ');
    // These are the same edges for netcheck, measured against its own smaller byte limit.
    const Case netchecks[] = {
        {"64 levels", nested(R"({"Note":)", 63, "}"), false},
        {"65 levels", nested(R"({"Note":)", 64, "}"), true},
        {"1 MiB", "{}" + netcheckPadding, false},
        {"1 MiB and a byte", "{}" + netcheckPadding + " ", true},
    };
    for (const Case& c : netchecks) {
        SCOPED_TRACE(c.name);
        if (c.refused)
            EXPECT_THROW(ts::decodeNetcheckJSON(c.status), tw::JsonDecodeError);
        else
            EXPECT_NO_THROW(ts::decodeNetcheckJSON(c.status));
    }
}

// What the status does not read costs nothing: keys it does not know may hold
// anything, deep or wide, and only the peer map counts toward the peer limit.
TEST_F(TailscaleServiceTest, UnknownKeysArePassedOverUnread)
{
    // There are 3 × maxPeers user entries under User. That is more than the peer limit, but only
    // the Peer map is counted.
    std::string users = R"({"User":{)";
    for (std::size_t i = 0; i < 3 * ts::maxPeers; ++i)
        users += (i ? "," : "") + ("\"" + std::to_string(i) + R"(":{"LoginName":"u","Roles":[1,2,{"x":null}]})");
    // CapMap's nested arrays, a null Addrs, PrimaryRoutes and Health are keys the status does not
    // read. The one peer still decodes with its known fields.
    const std::string output =
        users +
        R"(},"BackendState":"Running","MagicDNSSuffix":"t.ts.net.",)"
        R"("Peer":{"k":{"HostName":"box","TailscaleIPs":["100.64.0.9"],"Online":true,"CapMap":{"a":[[{"b":1.5}]]},)"
        R"("PrimaryRoutes":["10.0.0.0/8"],"Addrs":null}},"Health":["warn"]})";
    tool.on("status", {output, "", 0});
    const auto snapshot = ts::fetchSnapshot(60.0, candidates());
    EXPECT_FALSE(snapshot.errorMessage) << *snapshot.errorMessage;
    EXPECT_EQ(snapshot.backendState, "Running");
    EXPECT_EQ(snapshot.magicDNSSuffix, "t.ts.net");
    ASSERT_EQ(snapshot.peers.size(), 1u);
    EXPECT_EQ(snapshot.peers[0].hostName, "box");
    EXPECT_EQ(snapshot.peers[0].tailscaleIPs, (std::vector<std::string>{"100.64.0.9"}));
    EXPECT_TRUE(snapshot.peers[0].online);
}

TEST_F(TailscaleServiceTest, StatusFallbacksForMissingNodeFields)
{
    // A Self with no keys becomes id "self" with "unknown" host and system. The peer with no ID
    // takes its map key. DNSName "..." loses all its trailing dots and ends up empty, leaving
    // "unknown" as the short name, and with no BackendState the state is "Unknown".
    const auto snapshot = ts::decodeStatusJSON(R"({"Self":{},"Peer":{"nodekey:x":{"DNSName":"..."}}})");
    ASSERT_TRUE(snapshot.selfNode);
    EXPECT_EQ(snapshot.selfNode->id, "self");
    EXPECT_EQ(snapshot.selfNode->hostName, "unknown");
    EXPECT_EQ(snapshot.selfNode->os, "unknown");
    ASSERT_EQ(snapshot.peers.size(), 1u);
    EXPECT_EQ(snapshot.peers[0].id, "nodekey:x");
    EXPECT_EQ(snapshot.peers[0].dnsName, "");
    EXPECT_EQ(snapshot.peers[0].shortDNSName(), "unknown");
    EXPECT_EQ(snapshot.backendState, "Unknown");
}

// A peer's own texts are cut as they are read: names to the longest DNS name,
// the system to 64 characters, never inside a character; what they hold is
// kept for the views to show safely.
TEST_F(TailscaleServiceTest, PeerTextsAreCutAsTheyAreRead)
{
    // Pastes its arguments into the JSON unescaped, so callers pass text already written as JSON
    // string content.
    const auto statusWith = [](const std::string& hostName, const std::string& dnsName, const std::string& os) {
        return R"({"Peer":{"k":{"HostName":")" + hostName + R"(","DNSName":")" + dnsName + R"(","OS":")" + os
               + R"("}}})";
    };
    // A 100,000-character name is cut to peerNameCharacterLimit for both HostName and DNSName, and
    // the DNS name's suffix falls away in the cut. The 300 three-byte characters are cut by
    // characters, not bytes, to peerSystemCharacterLimit of them, and the result is still valid
    // UTF-8.
    const std::string longName(100'000, 'a');
    std::string chinese;
    for (int i = 0; i < 300; ++i)
        chinese += "中";
    auto snapshot = ts::decodeStatusJSON(statusWith(longName, longName + ".tail0.ts.net.", chinese));
    ASSERT_EQ(snapshot.peers.size(), 1u);
    EXPECT_EQ(snapshot.peers[0].hostName, std::string(ts::peerNameCharacterLimit, 'a'));
    EXPECT_EQ(snapshot.peers[0].dnsName, std::string(ts::peerNameCharacterLimit, 'a'));
    std::string sixtyFour;
    for (std::size_t i = 0; i < ts::peerSystemCharacterLimit; ++i)
        sixtyFour += "中";
    EXPECT_EQ(snapshot.peers[0].os, sixtyFour);
    EXPECT_TRUE(tw::text::isValidUTF8(snapshot.peers[0].os));

    // Texts within the limits come as the tool wrote them, controls and all.
    snapshot = ts::decodeStatusJSON(statusWith(R"(web\n\u0000\u001b[2J\u202eevil)", "win.tail0.ts.net.", "windows"));
    ASSERT_EQ(snapshot.peers.size(), 1u);
    // The escapes decode to a newline, NUL, ESC "[2J" and U+202E as three bytes. The explicit
    // length 16 keeps the NUL inside the string, and "evil" is a separate literal so that \xae
    // does not swallow the hex digit e.
    EXPECT_EQ(snapshot.peers[0].hostName, std::string("web\n\0\x1b[2J\xe2\x80\xae" "evil", 16));
    EXPECT_EQ(snapshot.peers[0].dnsName, "win.tail0.ts.net");
    EXPECT_EQ(snapshot.peers[0].os, "windows");
}

// Go's zero time reads as absent in any zone, since 08:00 at +08:00 on 0001-01-01 is the same
// instant as the Z form. Fractions are cut, not rounded, so .999999999 s is 999 ms. The offset is
// undone, so 22:04:05.01 at -05:30 is 03:34:05.010 the next day. Impossible dates and hours, a
// missing zone, a space in place of T, an offset without its colon, a bad fraction and trailing
// text all read as absent.
TEST_F(TailscaleServiceTest, GoTimestamps)
{
    struct Case {
        std::optional<std::string> text;
        std::optional<tw::Date> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"0001-01-01T08:00:00+08:00", std::nullopt},
        {"2026-01-02T03:04:05.123456789Z", utc(2026, 1, 2, 3, 4, 5, 123)},
        {"2026-01-02T03:04:05.999999999Z", utc(2026, 1, 2, 3, 4, 5, 999)},
        {"2026-01-02T03:04:05Z", utc(2026, 1, 2, 3, 4, 5)},
        {"2026-01-02T11:04:05.5+08:00", utc(2026, 1, 2, 3, 4, 5, 500)},
        {"2026-01-02T11:04:05+08:00", utc(2026, 1, 2, 3, 4, 5)},
        {"2026-01-01T22:04:05.01-05:30", utc(2026, 1, 2, 3, 34, 5, 10)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-01-02T24:00:00Z", std::nullopt},
        {"2026-01-02T03:04:05", std::nullopt},
        {"2026-01-02T03:04:05.123", std::nullopt},
        {"2026-01-02 03:04:05Z", std::nullopt},
        {"2026-01-02T03:04:05+0800", std::nullopt},
        {"2026-01-02T03:04:05.12xZ", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-01-02T03:04:05Z trailing", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ts::parseGoTimestamp(c.text), c.expected) << c.text.value_or("<absent>");
}

// The clock counts nanoseconds in 64 bits: about 1677 to 2262. The tool may
// write any four-digit year; what the clock cannot hold is no date at all.
TEST_F(TailscaleServiceTest, DatesOutsideTheClocksRangeReadAsAbsent)
{
    // A signed 64-bit nanosecond count reaches from 1677-09-21T00:12:43.145 to
    // 2262-04-11T23:47:16.854 UTC. So 23:47:17 on the upper day and 00:12:43.000 on the lower day
    // lie just outside, and a +14:00 offset does not bring the year 3000 into range.
    static_assert(std::is_same_v<tw::Date::duration, nanoseconds>, "the table assumes a nanosecond clock");
    const std::string outside[] = {
        "9999-12-31T23:59:59Z",
        "9999-12-31T23:59:59.999999999Z",
        "2262-04-12T00:00:00Z",
        "2262-04-11T23:47:17Z",
        "3000-01-01T00:00:00.5+14:00",
        "1677-09-21T00:12:43Z",
        "1600-01-01T00:00:00Z",
        "0002-01-01T00:00:00Z",
        "0000-01-01T00:00:00Z",
    };
    for (const std::string& text : outside)
        EXPECT_EQ(ts::parseGoTimestamp(text), std::nullopt) << text;

    // Just inside either end still reads.
    EXPECT_EQ(ts::parseGoTimestamp("2262-04-11T00:00:00Z"), utc(2262, 4, 11, 0, 0, 0));
    EXPECT_EQ(ts::parseGoTimestamp("1677-09-22T00:00:00.5Z"), utc(1677, 9, 22, 0, 0, 0, 500));

    // A date out of range drops only that field: LastSeen is absent while the same peer's
    // KeyExpiry is still read.
    const auto snapshot = ts::decodeStatusJSON(
        R"({"Peer":{"k":{"HostName":"far","LastSeen":"9999-12-31T23:59:59Z","KeyExpiry":"2026-01-02T03:04:05Z"}}})");
    ASSERT_EQ(snapshot.peers.size(), 1u);
    EXPECT_FALSE(snapshot.peers[0].lastSeen);
    EXPECT_EQ(snapshot.peers[0].keyExpiry, utc(2026, 1, 2, 3, 4, 5));
}

// A tool that floods its streams: the call returns with bounded texts.
TEST_F(TailscaleServiceTest, FloodingToolGivesBoundedMessages)
{
    // For ping the script writes 50,000,000 "p" bytes to standard output; for anything else it
    // writes 50,000,000 "e" bytes to standard error. Both exit 1. Each message must come back no
    // longer than messageByteLimit and, where checked, begin with the flood's own bytes.
    ASSERT_TRUE(dir.write("bin/tailscale",
                          "#!/bin/sh\n"
                          "if [ \"$1\" = ping ]; then head -c 50000000 /dev/zero | tr '\\0' p; exit 1; fi\n"
                          "head -c 50000000 /dev/zero | tr '\\0' e >&2; exit 1\n",
                          0755));
    const std::vector<std::string> flooding{dir.file("bin/tailscale")};

    const auto status = ts::fetchSnapshot(120.0, flooding);
    EXPECT_EQ(status.backendState, "Error");
    ASSERT_TRUE(status.errorMessage);
    EXPECT_LE(status.errorMessage->size(), tw::text::messageByteLimit);
    // rfind from position 0 can only match at the start, so this checks for a prefix.
    EXPECT_EQ(status.errorMessage->rfind("eeee", 0), 0u);

    const auto network = ts::fetchNetworkSnapshot(120.0, flooding);
    EXPECT_FALSE(network.available);
    ASSERT_TRUE(network.errorMessage);
    EXPECT_LE(network.errorMessage->size(), tw::text::messageByteLimit);

    const auto ping = ts::pingPeer("100.64.0.5", flooding, 120.0);
    EXPECT_FALSE(ping.success);
    EXPECT_LE(ping.summary.size(), tw::text::messageByteLimit);
    EXPECT_EQ(ping.summary.rfind("pppp", 0), 0u);
}

// ---------------------------------------------------------------------------
// Network check

TEST_F(TailscaleServiceTest, NetworkCheckOutcomes)
{
    constexpr const char* decodePrefix = "解析 Tailscale 网络检查失败: ";
    struct Case {
        const char* name;
        Response response;
        bool available;
        bool udp, ipv4, ipv6, mapping, captive;
        std::optional<std::int64_t> preferred, nearest;
        std::optional<double> nearestMs;
        std::optional<std::string> message; // exact, or the prefix when it ends with ": "
    };
    // Latencies are in nanoseconds. Region 2's 9,500,000 is 9.5 ms, less than region 1's 24 ms, so
    // region 2 is nearest; the key "x" is not a number and is skipped.
    const std::string good =
        R"({"UDP":true,"IPv4":true,"IPv6":false,"MappingVariesByDestIP":true,"CaptivePortal":false,)"
        R"("PreferredDERP":2,"RegionLatency":{"1":24000000,"2":9500000,"x":5}})";
    // Text before the first "{" and after the last "}" is dropped. Zero and negative latencies
    // never count as nearest. A region key may carry one sign, so "+4" at 3 ms beats "-3" at 4 ms,
    // while other junk keys, even one past 64 bits, are skipped; a latency value past 64 bits
    // refuses the whole check. A non-zero exit ignores standard output, and with no readable
    // reason a fixed text stands in.
    const Case cases[] = {
        {"text around the object",
         {"warning: client version differs\n\nReport:\n" + good + "\ntrailing line\n", "", 0}, true, true, true,
         false, true, false, 2, 2, 9.5, std::nullopt},
        {"captive portal",
         {R"({"UDP":true,"IPv4":true,"CaptivePortal":true,"RegionLatency":{"9":12600000}})", "", 0}, true, true, true,
         false, false, true, std::nullopt, 9, 12.6, std::nullopt},
        {"no UDP key", {R"({"IPv4":true,"PreferredDERP":null})", "", 0}, true, false, true, false, false, false,
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"only zero and negative latencies", {R"({"UDP":true,"RegionLatency":{"1":0,"2":-5}})", "", 0}, true, true,
         false, false, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"signed region ids, junk keys skipped",
         {R"({"RegionLatency":{"+4":3000000,"-3":4000000,"1.5":1,"":1,"+":1,"+-2":1,"99999999999999999999":1}})",
          "", 0},
         true, false, false, false, false, false, std::nullopt, 4, 3.0, std::nullopt},
        {"equal latencies: the first met stays", {R"({"RegionLatency":{"3":5000000,"7":5000000,"8":6000000}})", "", 0},
         true, false, false, false, false, false, std::nullopt, 3, 5.0, std::nullopt},
        {"no braces", {"netcheck unavailable\n", "", 0}, false, false, false, false, false, false, std::nullopt,
         std::nullopt, std::nullopt, decodePrefix},
        {"the only } before the first {", {"} oops {", "", 0}, false, false, false, false, false, false, std::nullopt,
         std::nullopt, std::nullopt, decodePrefix},
        {"exit 0 with empty output", {"", "", 0}, false, false, false, false, false, false, std::nullopt,
         std::nullopt, std::nullopt, decodePrefix},
        {"UDP a text", {R"({"UDP":"true"})", "", 0}, false, false, false, false, false, false, std::nullopt,
         std::nullopt, std::nullopt, decodePrefix},
        {"PreferredDERP a fraction", {R"({"PreferredDERP":1.5})", "", 0}, false, false, false, false, false, false,
         std::nullopt, std::nullopt, std::nullopt, decodePrefix},
        {"a latency as a float", {R"({"RegionLatency":{"1":2.5e7}})", "", 0}, false, false, false, false, false,
         false, std::nullopt, std::nullopt, std::nullopt, decodePrefix},
        {"a latency past 64 bits", {R"({"RegionLatency":{"1":18446744073709551615}})", "", 0}, false, false, false,
         false, false, false, std::nullopt, std::nullopt, std::nullopt, decodePrefix},
        {"RegionLatency a list", {R"({"RegionLatency":[1]})", "", 0}, false, false, false, false, false, false,
         std::nullopt, std::nullopt, std::nullopt, decodePrefix},
        {"exit 1 with a reason", {"", "\tnetcheck: no DERP map\n", 1}, false, false, false, false, false, false,
         std::nullopt, std::nullopt, std::nullopt, "netcheck: no DERP map"},
        {"exit 1 printing nothing", {good, "", 1}, false, false, false, false, false, false, std::nullopt,
         std::nullopt, std::nullopt, "Tailscale 网络检查超时"},
        {"exit 1 with a reason that is not UTF-8", {"", "\xc3\x28", 1}, false, false, false, false, false, false,
         std::nullopt, std::nullopt, std::nullopt, "Tailscale 网络检查超时"},
    };
    for (const auto& c : cases) {
        answer(c.response);
        const auto snapshot = ts::fetchNetworkSnapshot(5.0, candidates());
        SCOPED_TRACE(c.name);
        // Every case runs the same arguments: netcheck asking for JSON.
        EXPECT_EQ(lastArguments(), (Arguments{"netcheck", "--format=json"}));
        EXPECT_EQ(snapshot.available, c.available);
        EXPECT_EQ(snapshot.udp, c.udp);
        EXPECT_EQ(snapshot.ipv4, c.ipv4);
        EXPECT_EQ(snapshot.ipv6, c.ipv6);
        EXPECT_EQ(snapshot.mappingVariesByDestination, c.mapping);
        EXPECT_EQ(snapshot.captivePortal, c.captive);
        EXPECT_EQ(snapshot.preferredDERP, c.preferred);
        EXPECT_EQ(snapshot.nearestDERP, c.nearest);
        EXPECT_EQ(snapshot.nearestDERPLatencyMs, c.nearestMs);
        // A message ending in ": " is a decoder prefix, and the decoder's reason must follow it.
        if (c.message && c.message->ends_with(": ")) {
            ASSERT_TRUE(snapshot.errorMessage);
            EXPECT_TRUE(snapshot.errorMessage->starts_with(*c.message)) << *snapshot.errorMessage;
            EXPECT_GT(snapshot.errorMessage->size(), c.message->size()) << "the decoder's reason follows";
        } else {
            EXPECT_EQ(snapshot.errorMessage, c.message);
        }
    }
}

// Output with no "{" ahead of a later "}" raises NetcheckDecodeError. A brace pair around text
// that is not JSON raises the JSON decoder's own error instead.
TEST_F(TailscaleServiceTest, NetcheckWithoutAnObjectRaisesItsOwnError)
{
    for (const char* output : {"", "no json here", "} {"})
        EXPECT_THROW(ts::decodeNetcheckJSON(output), ts::NetcheckDecodeError) << output;
    EXPECT_THROW(ts::decodeNetcheckJSON("{not json}"), tw::JsonDecodeError);
    EXPECT_NO_THROW(ts::decodeNetcheckJSON("{}"));
}

// ---------------------------------------------------------------------------
// Ping

TEST_F(TailscaleServiceTest, PingVerdicts)
{
    struct Case {
        const char* name;
        Response response;
        ts::PingResult expected;
    };
    const std::string pong = "pong from gpu (100.64.0.5) via 192.168.1.20:41641 in 12ms";
    // Exit 0 is success whatever is printed. On any other exit, success needs the first non-empty
    // line to begin with "pong from" and a space. The summary is the first non-empty line of
    // standard output, else of standard error, else "ping timeout". Lines keep their spaces and
    // \r, and standard output that is not UTF-8 is passed over.
    const Case cases[] = {
        {"exit 0 with a pong", {pong + "\n", "", 0}, {true, pong}},
        {"exit 1 but the first line is a pong", {"\n" + pong + "\nping limit reached\n", "", 1}, {true, pong}},
        {"exit 0 on its own is success", {"reply received\n", "", 0}, {true, "reply received"}},
        {"exit 0 printing nothing", {"", "", 0}, {true, "ping timeout"}},
        {"reason only on standard error", {"", "ping \"gpu\" timed out\n", 1}, {false, "ping \"gpu\" timed out"}},
        {"non-zero exit printing nothing", {"", "", 1}, {false, "ping timeout"}},
        {"pong without its blank is no pong", {"pong from\n", "", 1}, {false, "pong from"}},
        {"lines kept exactly as printed", {"  \r\n", "", 1}, {false, "  \r"}},
        {"standard output not UTF-8 is ignored", {"\xff\xfe\n", "no reply\n", 2}, {false, "no reply"}},
    };
    for (const auto& c : cases) {
        answer(c.response);
        EXPECT_EQ(ts::pingPeer("gpu.tail1234.ts.net", candidates()), c.expected) << c.name;
        // The arguments are fixed: one ping, no waiting for a direct path, a 4 s tool time-out,
        // and the target last.
        EXPECT_EQ(lastArguments(),
                  (Arguments{"ping", "--c", "1", "--until-direct=false", "--timeout", "4s", "gpu.tail1234.ts.net"}))
            << c.name;
    }
}

// A target that starts with "-" could be read as an option, and one holding whitespace or a
// control byte, DEL included, is refused too. None of these may start the tool.
TEST_F(TailscaleServiceTest, PingRefusesTargetsThatAreNotOneSafeArgument)
{
    answer({"pong from x\n", "", 0});
    const char* refused[] = {
        "-oProxyCommand=touch /tmp/x", "--help", "-", "gpu host", "gpu\thost", "gpu\n", "\rgpu", "gpu\x01",
        "gpu\x7f", " gpu",
    };
    for (const char* target : refused) {
        const auto result = ts::pingPeer(target, candidates());
        EXPECT_FALSE(result.success) << target;
        EXPECT_EQ(result.summary, "invalid ping target") << target;
        EXPECT_FALSE(lastArguments()) << "the tool must not have started for " << target;
    }
    // Addresses, DNS names and hyphens in the middle or at the end pass, and each becomes the
    // seventh and last argument. answer is called again to clear the record left by the previous
    // target.
    for (const char* target : {"100.64.0.5", "fd7a:115c:a1e0::5", "gpu.tail1234.ts.net", "win-gpu", "a-"}) {
        answer({"pong from x\n", "", 0});
        EXPECT_TRUE(ts::pingPeer(target, candidates()).success) << target;
        const auto arguments = lastArguments();
        ASSERT_TRUE(arguments) << target;
        ASSERT_EQ(arguments->size(), 7u) << target;
        EXPECT_EQ(arguments->back(), target);
    }
}

// ---------------------------------------------------------------------------
// Time-outs: the call returns within its time-out plus the runner's grace,
// whatever the tool does.

TEST_F(TailscaleServiceTest, HangingToolsAreCutOffInTime)
{
    constexpr double timeout = 0.4;
    // SIGTERM, 0.5 s grace, SIGKILL, and room for a busy machine: anything
    // well short of the tools' 30 s sleep shows they were cut off.
    constexpr double limit = timeout + 10.0;

    // A tool that hangs while a grandchild, deaf to SIGTERM, holds both pipes.
    const std::string withGrandchild = dir.file("grandchild/tailscale");
    // The subshell ignores TERM and inherits both pipes, so they stay open for 30 s after the
    // script itself is stopped. Reading until the pipes close would hang.
    tw::test::writeFile(withGrandchild, "#!/bin/sh\n(trap '' TERM; /bin/sleep 30) &\n/bin/sleep 30\n", 0755);

    struct Case {
        const char* name;
        Response response;
        bool grandchild = false;
    };
    // The first three cases make the fake hang in the way each name says. The last runs the script
    // above, and its empty response only clears the record.
    const Case cases[] = {
        {"sleeps", {"", "", 0, 30}},
        {"ignores SIGTERM", {"", "", 0, 30, 0, true}},
        {"prints, then hangs", {"waiting for pong\n", "", 0, 0, 30}},
        {"a grandchild that ignores SIGTERM holds the pipes", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.response);
        const std::vector<std::string> where{c.grandchild ? withGrandchild : tool.path()};

        auto start = steady_clock::now();
        const auto status = ts::fetchSnapshot(timeout, where);
        double elapsed = secondsSince(start);
        // Status must really wait out its time-out before reporting Timeout; the network check and
        // ping are held only to the upper bound.
        EXPECT_GE(elapsed, timeout);
        EXPECT_LT(elapsed, limit);
        EXPECT_TRUE(status.cliInstalled);
        EXPECT_EQ(status.backendState, "Timeout");
        EXPECT_EQ(status.errorMessage, "Tailscale 状态查询超时");

        start = steady_clock::now();
        const auto network = ts::fetchNetworkSnapshot(timeout, where);
        elapsed = secondsSince(start);
        EXPECT_LT(elapsed, limit);
        EXPECT_FALSE(network.available);
        EXPECT_EQ(network.errorMessage, "Tailscale 网络检查超时");

        start = steady_clock::now();
        const auto ping = ts::pingPeer("gpu", where, timeout);
        elapsed = secondsSince(start);
        EXPECT_LT(elapsed, limit);
        EXPECT_FALSE(ping.success);
    }
}

TEST_F(TailscaleServiceTest, TimeoutKeepsWhatTheToolSaid)
{
    // The tool prints at once and then hangs. The time-out must leave a busy
    // machine time to start the script and read its line, so it is long; the
    // two calls wait it out side by side.
    constexpr double timeout = 5;
    // The fake writes its line on standard error at once and then hangs for 30 s.
    tool.on("ping", {"", "pong from gpu (100.64.0.5) via DERP(fra) in 80ms\n", 0, 0, 30});
    tool.on("netcheck", {"", "still working\n", 0, 0, 30});
    // std::async runs the network check on its own thread, so both time-outs pass together in
    // about 5 s rather than 10.
    auto network = std::async(std::launch::async, [&] { return ts::fetchNetworkSnapshot(timeout, candidates()); });
    const auto ping = ts::pingPeer("gpu", candidates(), timeout);
    // The text written before the hang becomes the summary, but the run timed out, so even a pong
    // is not a success.
    EXPECT_EQ(ping, (ts::PingResult{false, "pong from gpu (100.64.0.5) via DERP(fra) in 80ms"}))
        << "a run that timed out is never a success";
    EXPECT_EQ(network.get().errorMessage, "still working");
}

TEST_F(TailscaleServiceTest, GrandchildLeftBehindDoesNotSpoilACleanExit)
{
    // The script backgrounds a 30 s sleep that keeps copies of its output pipes, then prints a
    // running status and exits 0. Returning within 3 s shows the service stops at the script's
    // exit rather than waiting for those pipes to close, and the output is still decoded.
    const std::string path = dir.file("leaves-child/tailscale");
    tw::test::writeFile(path, "#!/bin/sh\n/bin/sleep 30 &\necho '{\"BackendState\":\"Running\"}'\nexit 0\n", 0755);
    const auto start = steady_clock::now();
    const auto snapshot = ts::fetchSnapshot(10.0, {path});
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(snapshot.backendState, "Running");
    EXPECT_FALSE(snapshot.errorMessage);
}

// ---------------------------------------------------------------------------
// down / up

TEST_F(TailscaleServiceTest, StackCommandsRunTheToolWithOneArgument)
{
    struct Case {
        ts::StackCommand command;
        const char* argument;
    };
    for (const auto& c : {Case{ts::StackCommand::down, "down"}, Case{ts::StackCommand::up, "up"}}) {
        // The spec runs the tool with only "down" or "up" and captures neither stream.
        const auto spec = ts::stackCommandSpec(tool.path(), c.command);
        EXPECT_EQ(spec.executable, tool.path());
        EXPECT_EQ(spec.arguments, std::vector<std::string>{c.argument});
        EXPECT_FALSE(spec.captureStandardOutput);
        EXPECT_FALSE(spec.captureStandardError);

        // Slower than any status time-out: the restart waits as long as the tool needs.
        answer({"noise\n", "more noise\n", 4, 0.5});
        // The fake prints to both streams and exits 4 after half a second. The result keeps that
        // exit code and is not marked as timed out.
        const auto result = ts::runStackCommand(tool.path(), c.command);
        EXPECT_TRUE(result.launched);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_EQ(lastArguments(), (Arguments{c.argument}));
    }

    // A path with no tool behind it reports launched as false rather than an exit code.
    const auto missing = ts::runStackCommand(dir.file("none/tailscale"), ts::StackCommand::down);
    EXPECT_FALSE(missing.launched);
}

} // namespace
