#pragma once

// Reachability of one host: a raw TCP probe with the server's first line, the
// batch-mode ssh login check, and the host probe that folds both (and the
// Tailscale peer) into a HostProbeSnapshot. Everything here blocks its calling
// thread; the store runs it off the main thread. No state is kept between calls.
// The TCP probes of many hosts run together on one thread in TCPProbeBatch.

#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Model/Models.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tw {

// The outcome of one TCP probe. Cases in order: open, refused, unreachable.
struct TCPProbeResult {
    struct Open {
        double rttMs = 0;                  // connect time only, in milliseconds
        std::optional<std::string> banner; // the server's first text, trimmed
    };
    struct Refused {
        double rttMs = 0;
    };
    struct Unreachable {
        std::string reason; // shown to the user as it is
    };

    std::variant<Open, Refused, Unreachable> value;

    static TCPProbeResult open(double rttMs, std::optional<std::string> banner = std::nullopt)
    {
        return {Open{rttMs, std::move(banner)}};
    }
    static TCPProbeResult refused(double rttMs) { return {Refused{rttMs}}; }
    static TCPProbeResult unreachable(std::string reason) { return {Unreachable{std::move(reason)}}; }

    bool isOpen() const { return std::holds_alternative<Open>(value); }
    bool isRefused() const { return std::holds_alternative<Refused>(value); }
    bool isUnreachable() const { return std::holds_alternative<Unreachable>(value); }
    const Open* asOpen() const { return std::get_if<Open>(&value); }
    const Refused* asRefused() const { return std::get_if<Refused>(&value); }
    const Unreachable* asUnreachable() const { return std::get_if<Unreachable>(&value); }
    // The round-trip time of an open or refused port; none when unreachable.
    std::optional<double> rttMs() const;
};

// One TCP probe to run: the name or numeric address, the port and the connect time-out.
struct TCPProbeTarget {
    std::string host;
    int port = 0;
    double timeoutSeconds = 0;
};

// The verdict of the batch-mode login check.
struct SSHAuthResult {
    bool verified = false;
    std::string message;
    // "machine\user"; present only when verified.
    std::optional<std::string> remoteSummary;
    // The check ran out of time: no verdict of the server's came.
    bool timedOut = false;
    // How long the check's local look-up (ssh -G, before any traffic) took,
    // a measure of how busy the machine was while the check ran, and how
    // long the whole check took. None when the check never got that far.
    std::optional<double> lookupSeconds;
    std::optional<double> tookSeconds;
};

struct LatencyStats {
    std::optional<double> avgMs;
    std::optional<double> jitterMs;
    double lossPercent = 0;
    double uptimePercent = 0;
};

namespace ConnectionProbeService {

// The time-outs of one host probe. The store always uses the defaults; tests shorten them.
struct ProbeTimings {
    double tcpTimeoutSeconds = 4.5;
    // None: max(connectTimeout, 3) + 5 seconds.
    std::optional<double> authCheckTimeoutSeconds;
};

inline constexpr std::size_t maxSamples = 60;
inline constexpr const char* loginMarker = "TIDEWATCH_OK";
// What the login check keeps of ssh's stdout, and of the marker's line: the
// marker answer is one short line, whatever a login script prints around it.
inline constexpr std::size_t loginOutputByteLimit = 64 * 1024;
inline constexpr std::size_t loginLineByteLimit = 1024;

// Resolves host, connects to port and reads the first text the server sends.
// Blocks for up to (addresses that time out) x max(timeoutSeconds, 0.2 s), plus
// 0.9 s of banner wait on an open port. Never fails: every problem is a result.
TCPProbeResult syncProbeTCP(const std::string& host, int port, double timeoutSeconds);
// The same probe; kept as its own name for the callers that run it as a task.
TCPProbeResult probeTCP(const std::string& host, int port, double timeoutSeconds);

// The login check's ssh arguments (without the program), ending with "--",
// the destination and the marker command. sshConfigFile is what ssh reads
// (BackgroundConfig::fileFor the user's file).
std::vector<std::string> authCheckArguments(const SSHHostConfig& host, const std::string& sshConfigFile,
                                            const SSHCommandLine::KnownHostsFiles& knownHosts);
// max(connectTimeout, 3) + 5.
double authCheckTimeoutSeconds(const SSHHostConfig& host);
// Reads a finished check's outputs (raw bytes) into its verdict: the first
// marker anywhere in stdout, its line read up to loginLineByteLimit bytes.
SSHAuthResult interpretAuthCheck(const std::string& target, int exitCode, bool timedOut, double checkTimeoutSeconds,
                                 const std::string& standardOutput, const std::string& standardError);
// Runs ssh in batch mode with a marker command; never fails. The host keys it
// accepts go into the program's own known-hosts file (KnownHostsLookup).
SSHAuthResult verifySSHAuth(const SSHHostConfig& host, const std::string& configPath,
                            std::optional<double> checkTimeoutSeconds = std::nullopt);

// The first tailnet peer (in snapshot order) that answers to the host's
// address, DNS names or aliases; none when no peer does.
std::optional<TailscalePeer> matchTailscalePeer(const SSHHostConfig& host, const TailscaleSnapshot& tailscale);

// One host's new snapshot from its previous one. Never fails.
HostProbeSnapshot probeHost(const SSHHostConfig& host, const TailscaleSnapshot& tailscale,
                            const std::optional<HostProbeSnapshot>& previousSnapshot, bool forceAuthCheck,
                            double authCheckInterval, const std::string& configPath,
                            const ProbeTimings& timings = {});

// probeHost in its three steps, for a caller that runs the TCP probes of many
// hosts together: plan, probe the plan's target, then complete with the login
// verdict when loginCheckDue says the check runs. The steps give exactly what
// probeHost gives.
struct HostProbePlan {
    std::optional<TailscalePeer> peer;
    // The TCP probe to run; none when the peer is offline: nothing is sent and
    // offlineResult stands for the probe's result.
    std::optional<TCPProbeTarget> target;
    std::optional<TCPProbeResult> offlineResult;
};
HostProbePlan planHostProbe(const SSHHostConfig& host, const TailscaleSnapshot& tailscale,
                            const ProbeTimings& timings = {});
// Whether the login check runs after this TCP result, judged by the clock now.
bool loginCheckDue(const TCPProbeResult& tcp, bool forceAuthCheck,
                   const std::optional<HostProbeSnapshot>& previousSnapshot, double authCheckInterval);
// The new snapshot from the TCP result and the check's verdict, if it ran
// (none keeps the previous verdict; when the previous snapshot's port was
// not open, or there is none, the open port has login message "未检测").
// Makes no traffic and never blocks.
HostProbeSnapshot completeHostProbe(const SSHHostConfig& host, const TailscaleSnapshot& tailscale,
                                    const HostProbePlan& plan,
                                    const std::optional<HostProbeSnapshot>& previousSnapshot,
                                    const TCPProbeResult& tcp, const std::optional<SSHAuthResult>& verdict);

// A snapshot whose port was open (health connected or tcpReadyAuthPending)
// with a login verdict that came after it was made: the verdict, health, hint
// and login stage follow the verdict, lastCheckedAt becomes now, and the
// samples and round trips stay as they are.
HostProbeSnapshot applyLoginVerdict(const SSHHostConfig& host, HostProbeSnapshot snapshot,
                                    const SSHAuthResult& verdict);

// True when probeHost may keep the previous login verdict instead of checking again.
bool canSkipAuthCheck(bool forceAuthCheck, const std::optional<HostProbeSnapshot>& previousSnapshot,
                      double authCheckInterval, Date now);

LatencyStats computeStats(const std::vector<LatencySample>& samples);

std::vector<DiagnosticStage> buildDiagnosticStages(const SSHHostConfig& host, const TailscaleSnapshot& tailscale,
                                                   const std::optional<TailscalePeer>& peer,
                                                   const TCPProbeResult& tcpResult,
                                                   const std::optional<std::string>& banner, bool authVerified,
                                                   const std::string& authMessage);

// "Tailscale 节点离线，最后在线 " and the peer's last-seen time (or "未知").
std::string offlineReason(const std::optional<Date>& lastSeen);

} // namespace ConnectionProbeService
} // namespace tw
