// The probe's pure rules: the login check's command line and verdict, peer
// matching, the skip rule, statistics and stages. The network-facing half is in
// ConnectionProbeNetworkTests.cpp.

#include "TidewatchCore/Probe/ConnectionProbeService.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <limits>

using namespace tw;
using namespace std::chrono_literals;
namespace CPS = tw::ConnectionProbeService;

namespace {

SSHHostConfig probedHost(std::vector<std::string> aliases, std::string hostName, std::int64_t port = 22,
                       bool windows = false, std::int64_t connectTimeout = 6)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = std::move(aliases);
    host.hostName = std::move(hostName);
    host.port = port;
    host.connectTimeout = connectTimeout;
    host.isWindowsHint = windows;
    return host;
}

TailscalePeer makePeer(std::string id, std::string hostName, std::string dnsName, std::vector<std::string> ips,
                       bool online = true)
{
    TailscalePeer peer;
    peer.id = std::move(id);
    peer.hostName = std::move(hostName);
    peer.dnsName = std::move(dnsName);
    peer.os = "linux";
    peer.tailscaleIPs = std::move(ips);
    peer.online = online;
    return peer;
}

TailscaleSnapshot snapshotWith(std::vector<TailscalePeer> peers, std::string backendState = "Running")
{
    TailscaleSnapshot snapshot;
    snapshot.cliInstalled = true;
    snapshot.backendState = std::move(backendState);
    snapshot.peers = std::move(peers);
    snapshot.fetchedAt = std::chrono::system_clock::now();
    return snapshot;
}

LatencySample sample(std::optional<double> rtt, bool success)
{
    return {Uuid::generate(), std::chrono::system_clock::now(), rtt, success, "直连路由"};
}

} // namespace

// ---------------------------------------------------------------------------
// Login check command line

const SSHCommandLine::KnownHostsFiles knownHosts{"/home/u/.local/share/Tidewatch/known_hosts",
                                                 {"/home/u/.ssh/known_hosts", "/home/u/.ssh/known_hosts2"}};

// Pins the whole argument vector for a POSIX host: "-F" with the given config path, then seven
// "-o" pairs, then "--", the first alias and the remote marker command. Port 22 adds no "-p". The
// known-hosts option joins the program's file and the user's two files, each quoted, into one
// value.
TEST(AuthCheckArguments, ExactCommandLineForAPosixHost)
{
    const SSHHostConfig host = probedHost({"box", "box-lan"}, "10.0.0.5", 22, false, 6);
    // The program's file that includes the user's (BackgroundConfig).
    const std::string standIn = "/home/u/.local/share/Tidewatch/ssh_config-0123456789abcdef";
    const std::vector<std::string> expected{
        "-F", standIn, "-o", "BatchMode=yes", "-o", "UpdateHostKeys=no", "-o", "ConnectTimeout=6",
        "-o", "UserKnownHostsFile=\"/home/u/.local/share/Tidewatch/known_hosts\" \"/home/u/.ssh/known_hosts\" "
              "\"/home/u/.ssh/known_hosts2\"",
        "-o", "StrictHostKeyChecking=accept-new", "-o", "ControlMaster=no", "-o", "ClearAllForwardings=yes",
        "--", "box", "echo \"TIDEWATCH_OK|$(hostname)|$(whoami)\""};
    EXPECT_EQ(CPS::authCheckArguments(host, standIn, knownHosts), expected);
    // Counting echo, a space and the quoted marker with its two substitutions gives 41 characters.
    // The check catches a stray invisible character in either literal.
    EXPECT_EQ(expected.back().size(), 41u);
}

TEST(AuthCheckArguments, WindowsMarkerCommand)
{
    // A Windows hint swaps the shell command for a PowerShell one that prints the same marker
    // shape from environment variables. The alias "pc" is the target even though the host name is
    // empty.
    const auto arguments = CPS::authCheckArguments(probedHost({"pc"}, "", 22, true), "/c", knownHosts);
    EXPECT_EQ(arguments.back(),
              "powershell.exe -NoLogo -NoProfile -NonInteractive -Command "
              "\"Write-Output 'TIDEWATCH_OK|$env:COMPUTERNAME|$env:USERNAME'\"");
    // As above, the exact length guards the long literal against hidden characters.
    EXPECT_EQ(arguments.back().size(), 120u);
}

// Table of the connect-time-out clamp, the "-p" rule and the target choice. The check time-out is
// the clamped value plus 5 seconds: 6 gives 11, 3 gives 8, 120 gives 125.
TEST(AuthCheckArguments, PortConnectTimeoutAndTargetTable)
{
    struct Case {
        std::vector<std::string> aliases;
        std::string hostName;
        std::int64_t port;
        std::int64_t connectTimeout;
        std::vector<std::string> tailBeforeCommand; // the arguments after ClearAllForwardings
        std::string connectOption;
        double checkTimeout;
    };
    // The clamp keeps ConnectTimeout between 3 and 120, so 0, 2 and INT64_MIN all give 3, and
    // 2'000'000'000 and INT64_MAX give 120. The target is the first alias when there is one ("a"
    // over "b"), else the host name. Only a port other than 22 adds "-p 2222" before "--".
    const Case cases[] = {
        {{"box"}, "", 22, 6, {"--", "box"}, "ConnectTimeout=6", 11},
        {{"box"}, "", 2222, 6, {"-p", "2222", "--", "box"}, "ConnectTimeout=6", 11},
        {{}, "10.0.0.9", 22, 0, {"--", "10.0.0.9"}, "ConnectTimeout=3", 8},
        {{"a", "b"}, "x", 22, 2, {"--", "a"}, "ConnectTimeout=3", 8},
        {{"a"}, "x", 22, 10, {"--", "a"}, "ConnectTimeout=10", 15},
        // A value from the file never overflows and never makes the check wait for ever.
        {{"a"}, "x", 22, 120, {"--", "a"}, "ConnectTimeout=120", 125},
        {{"a"}, "x", 22, 2'000'000'000, {"--", "a"}, "ConnectTimeout=120", 125},
        {{"a"}, "x", 22, INT64_MAX, {"--", "a"}, "ConnectTimeout=120", 125},
        {{"a"}, "x", 22, INT64_MIN, {"--", "a"}, "ConnectTimeout=3", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connectOption + " port " + std::to_string(c.port));
        const SSHHostConfig host = probedHost(c.aliases, c.hostName, c.port, false, c.connectTimeout);
        const auto arguments = CPS::authCheckArguments(host, "/c", knownHosts);
        // Index 16 is where the tail starts: "-F" and its path take two slots and the seven "-o"
        // pairs take fourteen. That also puts the ConnectTimeout value at index 7.
        ASSERT_GE(arguments.size(), 16u + c.tailBeforeCommand.size() + 1);
        EXPECT_EQ(arguments[7], c.connectOption);
        // Drops the last argument, the remote command, so the tail is only "-p"/"--" and the
        // target.
        const std::vector<std::string> tail(arguments.begin() + 16, arguments.end() - 1);
        EXPECT_EQ(tail, c.tailBeforeCommand);
        EXPECT_EQ(CPS::authCheckTimeoutSeconds(host), c.checkTimeout);
        // A timed-out verdict ignores the exit code and output and embeds the check time-out as
        // whole seconds, e.g. 125.0 becomes "(125s)". So clamping also bounds this message.
        EXPECT_EQ(CPS::interpretAuthCheck("a", -1, true, CPS::authCheckTimeoutSeconds(host), "", "").message,
                  "SSH 握手超时 (" + std::to_string(static_cast<int>(c.checkTimeout)) + "s)");
    }
}

// An alias starting with '-' is rejected before any ssh process runs. If ssh had parsed
// "-oProxyCommand=touch …" as an option, its proxy command would create the proof file.
TEST(AuthCheckArguments, DestinationThatLooksLikeAnOptionNeverStartsSsh)
{
    test::TempDir dir;
    const std::string proof = dir.file("ran");
    // Two shapes: an option carrying a command, and a bare flag with no value.
    for (const std::string& alias : {std::string("-oProxyCommand=touch ") + proof, std::string("-V")}) {
        SCOPED_TRACE(alias);
        const SSHHostConfig host = probedHost({alias}, "127.0.0.1");
        // The verdict carries the rejection text with the alias appended and no remote summary.
        const SSHAuthResult verdict = CPS::verifySSHAuth(host, dir.file("config"), 5.0);
        EXPECT_FALSE(verdict.verified);
        EXPECT_EQ(verdict.message, "主机名无效，已拒绝: " + alias);
        EXPECT_FALSE(verdict.remoteSummary);
    }
    EXPECT_FALSE(test::pathExists(proof));
}

// ---------------------------------------------------------------------------
// Login check verdict

TEST(InterpretAuthCheck, VerdictTable)
{
    struct Case {
        const char* name;
        int exitCode;
        bool timedOut;
        std::string out;
        std::string err;
        bool verified;
        std::string message;
        std::optional<std::string> summary;
    };
    const Case cases[] = {
        {"marker", 0, false, "TIDEWATCH_OK|box|ann\n", "", true, "Ed25519 免密认证通过", "box\\ann"},
        {"windows marker with CRLF", 0, false, "TIDEWATCH_OK|DESKTOP-1|ann\r\n", "", true, "Ed25519 免密认证通过",
         "DESKTOP-1\\ann"},
        {"marker with one bar gives the target", 0, false, "TIDEWATCH_OK|box\n", "", true, "Ed25519 免密认证通过",
         "target"},
        {"lines before the marker", 0, false, "Welcome\nlast login: x\nTIDEWATCH_OK|box|ann\n", "", true,
         "Ed25519 免密认证通过", "box\\ann"},
        {"a bar in the motd does not shift the names", 0, false, "status | ok | fine\nTIDEWATCH_OK|box|ann\nbye|x\n",
         "", true, "Ed25519 免密认证通过", "box\\ann"},
        {"text before the marker on its line", 0, false, "motd: TIDEWATCH_OK|box|ann", "", true, "Ed25519 免密认证通过",
         "box\\ann"},
        {"a long line before the marker on its line", 0, false, std::string(5000, 'x') + "TIDEWATCH_OK|box|ann\n", "",
         true, "Ed25519 免密认证通过", "box\\ann"},
        {"a marker line cut before the user", 0, false, "TIDEWATCH_OK|" + std::string(2000, 'm') + "|ann\n", "", true,
         "Ed25519 免密认证通过", "target"},
        {"extra parts after the user", 0, false, "TIDEWATCH_OK|box|ann|more|parts\n", "", true, "Ed25519 免密认证通过",
         "box\\ann"},
        {"empty names", 0, false, "TIDEWATCH_OK||\n", "", true, "Ed25519 免密认证通过", "\\"},
        {"time-out wins over the marker", 0, true, "TIDEWATCH_OK|box|ann", "", false, "SSH 握手超时 (11s)",
         std::nullopt},
        {"permission denied", 255, false, "", "Warning: added\r\nuser@127.0.0.1: Permission denied (publickey).\r\n",
         false, "user@127.0.0.1: Permission denied (publickey).", std::nullopt},
        {"blank lines after the reason", 255, false, "", "first\n\nsecond\n\n\n", false, "second", std::nullopt},
        {"non-zero exit without stderr", 255, false, "", "", false, "exit 255", std::nullopt},
        {"exit 0 without marker", 0, false, "hello", "", false, "exit 0", std::nullopt},
        {"exit 0 without marker but stderr", 0, false, "hello", "note\n", false, "note", std::nullopt},
        {"marker but non-zero exit", 1, false, "TIDEWATCH_OK|box|ann", "boom", false, "boom", std::nullopt},
        {"undecodable stdout counts as empty", 0, false, "TIDEWATCH_OK|box|\xff", "", false, "exit 0", std::nullopt},
        {"undecodable stderr counts as empty", 255, false, "", "bad \xfe", false, "exit 255", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "target" is the fallback summary. 11.0 is the check time-out that the time-out case
        // prints as "(11s)".
        const SSHAuthResult verdict = CPS::interpretAuthCheck("target", c.exitCode, c.timedOut, 11.0, c.out, c.err);
        EXPECT_EQ(verdict.verified, c.verified);
        EXPECT_EQ(verdict.message, c.message);
        EXPECT_EQ(verdict.remoteSummary, c.summary);
    }
}

// ---------------------------------------------------------------------------
// Peer matching

TEST(MatchTailscalePeer, MatchRules)
{
    // Each peer is reachable by a different field: an IP list holding both families, a mixed-case
    // DNS name, and a host name with no DNS name.
    const TailscalePeer byIP = makePeer("1", "alpha", "alpha.tail.ts.net", {"100.64.0.1", "fd7a::1"});
    const TailscalePeer byDNS = makePeer("2", "beta-host", "Beta.tail.ts.net", {"100.64.0.2"});
    const TailscalePeer byHostName = makePeer("3", "GPU", "", {"100.64.0.3"});
    const TailscaleSnapshot snapshot = snapshotWith({byIP, byDNS, byHostName});

    struct Case {
        const char* name;
        SSHHostConfig host;
        std::optional<std::string> peerID;
    };
    // Matching ignores case for IPv6 text, DNS names and host names. It also accepts the DNS
    // name's first label ("beta"). Aliases are tried against the same names, so "ALPHA" finds peer
    // 1 even though the host name is a LAN address.
    const Case cases[] = {
        {"IPv4 address", probedHost({"x"}, "100.64.0.1"), "1"},
        {"IPv6 address", probedHost({"x"}, "FD7A::1"), "1"},
        {"full DNS name, case ignored", probedHost({"x"}, "beta.TAIL.ts.net"), "2"},
        {"short DNS name", probedHost({"x"}, "beta"), "2"},
        {"host name", probedHost({"x"}, "gpu"), "3"},
        {"alias equals short DNS name", probedHost({"nas", "ALPHA"}, "192.168.1.5"), "1"},
        {"alias equals host name, LAN address", probedHost({"Gpu"}, "192.168.1.9"), "3"},
        {"nothing matches", probedHost({"other"}, "10.1.1.1"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peer = CPS::matchTailscalePeer(c.host, snapshot);
        ASSERT_EQ(peer.has_value(), c.peerID.has_value());
        if (peer) {
            EXPECT_EQ(peer->id, *c.peerID);
        }
    }
}

// An empty alias or host name must not equal a peer's empty names. Otherwise every nameless peer
// would match every host.
TEST(MatchTailscalePeer, EmptyTextsNeverMatch)
{
    // A peer with no DNS name and no host name has an empty short name too.
    const TailscalePeer nameless = makePeer("n", "", "", {});
    const TailscaleSnapshot snapshot = snapshotWith({nameless});
    EXPECT_FALSE(CPS::matchTailscalePeer(probedHost({}, ""), snapshot));
    EXPECT_FALSE(CPS::matchTailscalePeer(probedHost({""}, ""), snapshot));
    EXPECT_FALSE(CPS::matchTailscalePeer(probedHost({"box"}, ""), snapshot));
}

// Both peers are named "gpu". The one listed first is returned. The self node is excluded from
// matching, even by its own name and Tailscale IP.
TEST(MatchTailscalePeer, FirstPeerInSnapshotOrderWinsAndSelfIsIgnored)
{
    const TailscalePeer online = makePeer("on", "gpu", "gpu.tail.ts.net", {}, true);
    const TailscalePeer offline = makePeer("off", "gpu", "gpu.other.ts.net", {}, false);
    TailscaleSnapshot snapshot = snapshotWith({online, offline});
    snapshot.selfNode = makePeer("self", "mac", "mac.tail.ts.net", {"100.64.0.99"});
    EXPECT_EQ(CPS::matchTailscalePeer(probedHost({"gpu"}, ""), snapshot)->id, "on");
    EXPECT_FALSE(CPS::matchTailscalePeer(probedHost({"mac"}, "100.64.0.99"), snapshot));
}

// ---------------------------------------------------------------------------
// The login-check skip rule

TEST(CanSkipAuthCheck, Table)
{
    // Only an unforced probe whose previous snapshot was connected and checked less than 30
    // seconds ago skips the login check. 29.9 seconds skips and 30 does not, so the bound is
    // strict.
    const Date now = std::chrono::system_clock::now();
    struct Case {
        bool forced;
        std::optional<ProbeHealth> previousHealth; // none: no previous snapshot
        double ageSeconds;
        bool skip;
    };
    const Case cases[] = {
        {false, ProbeHealth::connected, 10, true},
        {false, ProbeHealth::connected, 29.9, true},
        {false, ProbeHealth::connected, 30, false},
        {false, ProbeHealth::connected, 45, false},
        {true, ProbeHealth::connected, 10, false},
        {false, ProbeHealth::tcpReadyAuthPending, 1, false},
        {false, ProbeHealth::portRefused, 1, false},
        {false, ProbeHealth::unreachable, 1, false},
        {false, std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "forced " << c.forced << " health "
                                        << (c.previousHealth ? rawValue(*c.previousHealth) : "none") << " age "
                                        << c.ageSeconds);
        std::optional<HostProbeSnapshot> previous;
        if (c.previousHealth) {
            previous.emplace();
            previous->health = *c.previousHealth;
            // Turns the fractional age into a clock duration so that 29.9 seconds is not truncated
            // to 29.
            previous->lastCheckedAt =
                now - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(c.ageSeconds));
        }
        // 30 is the maximum age in seconds that still allows a skip.
        EXPECT_EQ(CPS::canSkipAuthCheck(c.forced, previous, 30, now), c.skip);
    }
}

// A verdict that arrives after its probe was published must leave the host as
// the probe would have with the verdict in hand: only the sample's identity,
// its time and the check time may differ.
TEST(ApplyLoginVerdict, GivesWhatTheProbeGivesWithTheVerdict)
{
    // Port 2222 makes the plan and the stages carry a non-default port.
    const SSHHostConfig host = probedHost({"box"}, "10.0.0.5", 2222);
    const TailscaleSnapshot tailscale = snapshotWith({});
    // One plan is shared by both paths so only the verdict's timing differs.
    const CPS::HostProbePlan plan = CPS::planHostProbe(host, tailscale);
    const TCPProbeResult open = TCPProbeResult::open(12.5, std::string("SSH-2.0-OpenSSH_9.9"));

    struct Case {
        const char* name;
        std::optional<ProbeHealth> previousHealth; // none: the host's first probe
        SSHAuthResult verdict;
    };
    const Case cases[] = {
        {"first probe, login works", std::nullopt, {true, "Ed25519 免密认证通过", "box\\ann"}},
        {"connected, login now refused", ProbeHealth::connected, {false, "Permission denied (publickey).", std::nullopt}},
        {"pending, login works", ProbeHealth::tcpReadyAuthPending, {true, "Ed25519 免密认证通过", std::nullopt}},
        {"connected, host key changed", ProbeHealth::connected, {false, "Host key verification failed.", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HostProbeSnapshot> previous;
        if (c.previousHealth) {
            previous.emplace();
            previous->hostID = host.id;
            previous->health = *c.previousHealth;
            // A previous snapshot counts as verified only when it was connected, so the pending
            // case starts unverified.
            previous->authVerified = *c.previousHealth == ProbeHealth::connected;
            previous->authMessage = "kept";
            previous->remoteSystemSummary = "old\\summary";
            previous->samples = {sample(8.0, true)};
        }
        // One path passes the verdict straight in. The other completes without it and then applies
        // it, as a late login check would.
        const HostProbeSnapshot atOnce = CPS::completeHostProbe(host, tailscale, plan, previous, open, c.verdict);
        HostProbeSnapshot late = CPS::applyLoginVerdict(
            host, CPS::completeHostProbe(host, tailscale, plan, previous, open, std::nullopt), c.verdict);

        // Each path appends its own sample with a fresh id and time, so only the count, round-trip
        // time and success are compared. The samples are then copied across.
        ASSERT_EQ(late.samples.size(), atOnce.samples.size());
        EXPECT_EQ(late.samples.back().rttMs, atOnce.samples.back().rttMs);
        EXPECT_EQ(late.samples.back().success, atOnce.samples.back().success);
        late.samples = atOnce.samples;
        // The late path runs second, so its check time may be later but never earlier. It is
        // aligned before the whole-snapshot comparison.
        EXPECT_GE(late.lastCheckedAt, atOnce.lastCheckedAt);
        late.lastCheckedAt = atOnce.lastCheckedAt;
        EXPECT_EQ(late, atOnce);
    }
}

// ---------------------------------------------------------------------------
// Statistics

TEST(ComputeStats, Table)
{
    // The average covers every finite round-trip time, failed samples included: a refusal of 2 ms
    // with 10 ms gives 6. Jitter is the mean absolute step between successive times: 10, 20, 5
    // gives (10 + 15) / 2 = 12.5. It needs at least two times. Loss and uptime are failures and
    // successes over all samples: 1 failure in 3 gives 33.3 and 66.7.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<LatencySample> samples;
        std::optional<double> avg;
        std::optional<double> jitter;
        double loss;
        double uptime;
    };
    const Case cases[] = {
        {"no samples", {}, std::nullopt, std::nullopt, 0, 0},
        {"one open sample", {sample(20, true)}, 20, std::nullopt, 0, 100},
        {"one unreachable sample", {sample(std::nullopt, false)}, std::nullopt, std::nullopt, 100, 0},
        {"two samples", {sample(10, true), sample(30, true)}, 20, 20, 0, 100},
        {"two samples and a failure without rtt",
         {sample(10, true), sample(30, true), sample(std::nullopt, false)}, 20, 20, 100.0 / 3, 200.0 / 3},
        {"a refusal counts its rtt but fails", {sample(10, true), sample(2, false)}, 6, 8, 50, 50},
        {"three rtts", {sample(10, true), sample(20, true), sample(5, true)}, 35.0 / 3, 12.5, 0, 100},
        {"only failures without rtt", {sample(std::nullopt, false), sample(std::nullopt, false)}, std::nullopt,
         std::nullopt, 100, 0},
        {"non-finite rtts are left out", {sample(nan, true), sample(10, true), sample(inf, true)}, 10, std::nullopt, 0,
         100},
    };
    // NaN and infinity are dropped before averaging. In the last case only 10 remains, so there is
    // an average but no jitter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LatencyStats stats = CPS::computeStats(c.samples);
        ASSERT_EQ(stats.avgMs.has_value(), c.avg.has_value());
        if (c.avg) {
            EXPECT_NEAR(*stats.avgMs, *c.avg, 1e-9);
        }
        ASSERT_EQ(stats.jitterMs.has_value(), c.jitter.has_value());
        if (c.jitter) {
            EXPECT_NEAR(*stats.jitterMs, *c.jitter, 1e-9);
        }
        EXPECT_NEAR(stats.lossPercent, c.loss, 1e-9);
        EXPECT_NEAR(stats.uptimePercent, c.uptime, 1e-9);
        // With no samples both percentages are 0 rather than a division by zero.
        EXPECT_TRUE(std::isfinite(stats.lossPercent) && std::isfinite(stats.uptimePercent));
    }
}

// ---------------------------------------------------------------------------
// Diagnostic stages

TEST(BuildDiagnosticStages, TailscaleStageTable)
{
    TailscalePeer online = makePeer("1", "gpu", "gpu.tail.ts.net", {"fd7a::5", "100.64.0.5"});
    TailscalePeer offline = online;
    offline.online = false;
    TailscaleSnapshot stopped = snapshotWith({}, "Stopped");
    TailscaleSnapshot failed = snapshotWith({}, "Error");
    failed.errorMessage = "boom";

    struct Case {
        const char* name;
        std::optional<TailscalePeer> peer;
        TailscaleSnapshot snapshot;
        DiagnosticStage expected;
    };
    const SSHHostConfig host = probedHost({"gpu"}, "10.0.0.5");
    // Without a peer, a running backend gives a passed direct-target stage naming the host name. A
    // stopped backend gives a warning. An error message is shown in place of the state text.
    const Case cases[] = {
        {"online peer", online, snapshotWith({online}),
         {"tailscale", "Tailscale 组网", "gpu 在线 · 100.64.0.5", DiagnosticStepStatus::passed}},
        {"offline peer", offline, snapshotWith({offline}),
         {"tailscale", "Tailscale 组网", "gpu 当前离线", DiagnosticStepStatus::failed}},
        {"no peer, running", std::nullopt, snapshotWith({}),
         {"tailscale", "网络目标", "直连 10.0.0.5", DiagnosticStepStatus::passed}},
        {"no peer, stopped", std::nullopt, stopped,
         {"tailscale", "Tailscale 组网", "Tailscale 未运行", DiagnosticStepStatus::warning}},
        {"no peer, error text", std::nullopt, failed,
         {"tailscale", "Tailscale 组网", "boom", DiagnosticStepStatus::warning}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case yields four stages: Tailscale, route, TCP and login. Only the first is
        // checked here.
        const auto stages = CPS::buildDiagnosticStages(host, c.snapshot, c.peer, TCPProbeResult::open(1.0), std::nullopt,
                                                       true, "");
        ASSERT_EQ(stages.size(), 4u);
        EXPECT_EQ(stages[0], c.expected);
    }
}

// Route labels follow the peer: a current address means a direct link, a relay alone means a named
// relay, and neither means a plain Tailscale route. No peer means a TCP route. Round-trip times
// print with one decimal: 12.345 gives 12.3 and 40.06 gives 40.1.
TEST(BuildDiagnosticStages, RouteTcpAndAuthStagesTable)
{
    const SSHHostConfig host = probedHost({"box"}, "10.0.0.5", 2222);
    TailscalePeer direct = makePeer("1", "box", "box.ts.net", {"100.64.0.5"});
    direct.curAddr = "1.2.3.4:41641";
    direct.relay = "fra";
    TailscalePeer relayed = direct;
    relayed.curAddr = "";
    TailscalePeer bare = relayed;
    bare.relay = "";
    // The snapshot is empty because the stage-0 text is not under test here.
    const TailscaleSnapshot ts = snapshotWith({});

    struct Case {
        const char* name;
        std::optional<TailscalePeer> peer;
        TCPProbeResult tcp;
        std::optional<std::string> banner;
        bool verified;
        std::vector<DiagnosticStage> expected; // stages 1 to 3
    };
    using S = DiagnosticStepStatus;
    // The TCP stage prefers the probe's banner, then the kept banner, then a generic running text.
    // The login stage passes when verified and shows the given message as a warning otherwise.
    // Unless the port is open it stays pending, even when verified is true, as in the unreachable
    // case.
    const Case cases[] = {
        {"open, no peer, verified, banner from the probe", std::nullopt, TCPProbeResult::open(12.345, "SSH-2.0-x"),
         "SSH-2.0-old", true,
         {{"route", "链路往返", "TCP 路由 · 12.3 ms", S::passed},
          {"tcp", "SSH 2222 端口", "SSH-2.0-x", S::passed},
          {"auth", "Ed25519 免密", "免密认证成功", S::passed}}},
        {"open without banner falls back to the kept one", direct, TCPProbeResult::open(3.0), "SSH-2.0-old", false,
         {{"route", "链路往返", "P2P 直连 · 3.0 ms", S::passed},
          {"tcp", "SSH 2222 端口", "SSH-2.0-old", S::passed},
          {"auth", "Ed25519 免密", "denied", S::warning}}},
        {"open without any banner", relayed, TCPProbeResult::open(40.06), std::nullopt, false,
         {{"route", "链路往返", "DERP(fra) 中继 · 40.1 ms", S::passed},
          {"tcp", "SSH 2222 端口", "sshd 服务运行中", S::passed},
          {"auth", "Ed25519 免密", "denied", S::warning}}},
        {"refused", bare, TCPProbeResult::refused(0.31), std::nullopt, false,
         {{"route", "链路往返", "Tailscale 路由 · 0.3 ms", S::passed},
          {"tcp", "SSH 2222 端口", "拒绝连接 (sshd 未开启)", S::failed},
          {"auth", "Ed25519 免密", "等待 2222 端口就绪", S::pending}}},
        {"unreachable", std::nullopt, TCPProbeResult::unreachable("连接超时"), "SSH-2.0-old", true,
         {{"route", "链路往返", "连接超时", S::failed},
          {"tcp", "SSH 2222 端口", "未响应 (超时/拦截)", S::pending},
          {"auth", "Ed25519 免密", "等待 2222 端口就绪", S::pending}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "denied" is the login message shown when the check did not verify.
        const auto stages = CPS::buildDiagnosticStages(host, ts, c.peer, c.tcp, c.banner, c.verified, "denied");
        ASSERT_EQ(stages.size(), 4u);
        EXPECT_EQ(stages[0].id, "tailscale");
        const std::vector<DiagnosticStage> rest(stages.begin() + 1, stages.end());
        EXPECT_EQ(rest, c.expected);
    }
}

// With no last-seen time the reason ends in the unknown marker. A known time gives different text,
// whose exact format is not pinned.
TEST(OfflineReason, KnownAndUnknownLastSeen)
{
    EXPECT_EQ(CPS::offlineReason(std::nullopt), "Tailscale 节点离线，最后在线 未知");
    const std::string known = CPS::offlineReason(std::chrono::system_clock::now() - 1h);
    EXPECT_TRUE(known.starts_with("Tailscale 节点离线，最后在线 "));
    EXPECT_NE(known, "Tailscale 节点离线，最后在线 未知");
}

// Open and refused results both carry a round-trip time and unreachable has none. That is why a
// refusal adds to the average above while an unreachable sample does not.
TEST(TCPProbeResult, RoundTripTimeOfEachCase)
{
    EXPECT_EQ(TCPProbeResult::open(1.5, "b").rttMs(), 1.5);
    EXPECT_EQ(TCPProbeResult::refused(0.5).rttMs(), 0.5);
    EXPECT_FALSE(TCPProbeResult::unreachable("x").rttMs());
}
