/*
 * Probes one SSH host end to end and turns the findings into a HostProbeSnapshot. probeHost runs
 * the steps in order. First planHostProbe matches a Tailscale peer and picks either a TCP target
 * or, for an offline peer, a ready unreachable result. Next the TCP probe runs, and loginCheckDue
 * decides whether verifySSHAuth runs ssh with a marker command. Finally completeHostProbe merges
 * the outcome with the previous snapshot, appends a latency sample, recomputes statistics and
 * builds the four diagnostic stages. applyLoginVerdict later folds a separately obtained verdict
 * into an existing snapshot.
 */
#include "TidewatchCore/Probe/ConnectionProbeService.h"

#include "TidewatchCore/Config/BackgroundConfig.h"
#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Probe/TCPProbeBatch.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace tw {

std::optional<double> TCPProbeResult::rttMs() const
{
    // Open and refused ports both answered, so both carry a round trip; only an unreachable result
    // has none.
    if (const auto* open = asOpen())
        return open->rttMs;
    if (const auto* refused = asRefused())
        return refused->rttMs;
    return std::nullopt;
}

namespace ConnectionProbeService {
namespace {

// Output that is not UTF-8 counts as empty.
std::string_view trimmedIfUTF8(std::string_view bytes)
{
    // Invalid bytes empty the whole stream rather than leaving it partly decoded. The result is a
    // view into bytes, so it must not outlive the string passed in.
    if (!text::isValidUTF8(bytes))
        return {};
    return text::trim(bytes);
}

std::string wholeSeconds(double seconds)
{
    // NaN and infinities give "0". Other values are truncated toward zero, so 8.9 gives "8" and
    // -2.5 gives "-2".
    if (!std::isfinite(seconds))
        return "0";
    // Beyond what a long long holds the conversion is undefined; no real wait is that long.
    constexpr double limit = 1e15;
    return std::to_string(static_cast<long long>(std::trunc(std::clamp(seconds, -limit, limit))));
}

std::string formatMilliseconds(double ms)
{
    // text::format uses the C locale, so 12.345 becomes "12.3" with a point whatever locale the
    // application set.
    return text::format("%.1f", ms);
}

bool equalNonEmpty(const std::string& a, const std::string& b)
{
    return !a.empty() && a == b;
}

std::string portText(std::int64_t port)
{
    return std::to_string(port);
}

// The login stage of a host whose port is open, and the hint when the login failed.
DiagnosticStage openPortAuthStage(bool authVerified, const std::string& authMessage)
{
    // The id "auth" is how applyLoginVerdict finds this stage again to replace it.
    if (authVerified)
        return {"auth", "Ed25519 免密", "免密认证成功", DiagnosticStepStatus::passed};
    return {"auth", "Ed25519 免密", authMessage, DiagnosticStepStatus::warning};
}

// ssh's last line when the host's key contradicts the one its known-hosts
// files hold (a changed key under strict checking, or a host whose key no
// file may record).
constexpr std::string_view hostKeyFailure = "Host key verification failed.";

// The name ssh files the host's key under, as ssh-keygen -F and -R take it.
std::string knownHostsName(const SSHHostConfig& host)
{
    const std::string name = host.effectiveTargetHost();
    // Port 22 uses the bare name and any other port the bracketed form: host "box" on 2222 gives
    // "[box]:2222".
    return host.port == 22 ? name : "[" + name + "]:" + portText(host.port);
}

// Why an open port's login failed, for the user. A host whose key does not
// match the recorded one may not be the user's machine at all: that hint
// points at the recorded key, never at the user's own key.
std::string loginFailureHint(const SSHHostConfig& host, const std::string& authMessage)
{
    const std::string opened = "TCP " + portText(host.port) + " 已通，";
    // Only a message containing ssh's host key failure line gets the known-hosts advice. Any other
    // failure is quoted after a generic login failure text.
    if (authMessage.find(hostKeyFailure) == std::string::npos)
        return opened + "但密钥认证未通过：" + authMessage;
    const std::string name = knownHostsName(host);
    return opened + "但主机密钥与已记录的不一致：" + authMessage
        + " 这台主机可能重装过，也可能不是原来那台。请先核对 known_hosts 文件中 " + name
        + " 的记录（ssh-keygen -F '" + name + "' 可查看）；确认新密钥无误后，用 ssh-keygen -R '" + name
        + "' 删除旧记录再重测。";
}

} // namespace

TCPProbeResult syncProbeTCP(const std::string& host, int port, double timeoutSeconds)
{
    // The result is preset to a time-out, so if the batch never reports its single target, the
    // caller still gets a result.
    TCPProbeResult result = TCPProbeResult::unreachable("连接超时");
    TCPProbeBatch::run({TCPProbeTarget{host, port, timeoutSeconds}},
                       [&result](std::size_t, TCPProbeResult finished) { result = std::move(finished); });
    return result;
}

TCPProbeResult probeTCP(const std::string& host, int port, double timeoutSeconds)
{
    // This runs synchronously on the calling thread, and probeHost uses it for its single host.
    return syncProbeTCP(host, port, timeoutSeconds);
}

// ---------------------------------------------------------------------------
// Login check

namespace {

// Both commands print one marker line with the machine and user names separated by "|", which
// interpretAuthCheck splits. The Windows form reads the same names from PowerShell environment
// variables.
const char* const posixMarkerCommand = "echo \"TIDEWATCH_OK|$(hostname)|$(whoami)\"";
const char* const windowsMarkerCommand =
    "powershell.exe -NoLogo -NoProfile -NonInteractive -Command "
    "\"Write-Output 'TIDEWATCH_OK|$env:COMPUTERNAME|$env:USERNAME'\"";

} // namespace

std::vector<std::string> authCheckArguments(const SSHHostConfig& host, const std::string& sshConfigFile,
                                            const SSHCommandLine::KnownHostsFiles& knownHosts)
{
    std::vector<std::string> arguments = SSHCommandLine::backgroundOptions(sshConfigFile, SSHCommandLine::Forwardings::keep);
    // 3 is the connect timeout used when the host sets none. authCheckTimeoutSeconds uses the same
    // default, so the two agree.
    SSHCommandLine::appendOption(arguments, SSHCommandLine::connectTimeoutOption(host.connectTimeout, 3));
    SSHCommandLine::appendKnownHosts(arguments, knownHosts);
    // ControlMaster=no keeps the check from setting up a master connection for others to share.
    // ClearAllForwardings=yes keeps forwards named in the configuration from being opened by a
    // mere check.
    SSHCommandLine::appendOption(arguments, "ControlMaster=no");
    SSHCommandLine::appendOption(arguments, "ClearAllForwardings=yes");
    SSHCommandLine::appendPort(arguments, host.port);
    SSHCommandLine::appendDestination(arguments, host.primaryAlias());
    // The remote command comes last, after the destination, where ssh takes it as the command to
    // run.
    arguments.emplace_back(host.isWindowsHint ? windowsMarkerCommand : posixMarkerCommand);
    return arguments;
}

double authCheckTimeoutSeconds(const SSHHostConfig& host)
{
    // The budget is five seconds past the connect timeout: an effective 3-second connect timeout
    // gives 8.
    return static_cast<double>(SSHCommandLine::effectiveConnectTimeout(host.connectTimeout, 3) + 5);
}

SSHAuthResult interpretAuthCheck(const std::string& target, int exitCode, bool timedOut, double checkTimeoutSeconds,
                                 const std::string& standardOutput, const std::string& standardError)
{
    // A time-out wins over any output, and it is the only verdict built with the fourth field set
    // to true.
    if (timedOut)
        return {false, "SSH 握手超时 (" + wholeSeconds(checkTimeoutSeconds) + "s)", std::nullopt, true};

    const std::string_view output = trimmedIfUTF8(standardOutput);
    const std::string_view errors = trimmedIfUTF8(standardError);

    // The marker counts only when ssh exited 0, so a marker printed by a login that then failed is
    // ignored.
    const std::size_t at = exitCode == 0 ? output.find(loginMarker) : std::string_view::npos;
    if (at != std::string_view::npos) {
        // Login scripts may print banners, MOTDs or their own "|" characters;
        // only the marker's own line carries the machine and user names, and
        // only its first loginLineByteLimit bytes are read.
        std::string_view markerLine = output.substr(at);
        markerLine = markerLine.substr(0, markerLine.find('\n'));
        // The line is capped at a UTF-8 boundary before trimming, so a huge line cannot bloat the
        // summary.
        markerLine = text::trim(markerLine.substr(0, text::utf8HeadLength(markerLine, loginLineByteLimit)));
        std::string summary = target;
        // "TIDEWATCH_OK|box|ann|x" gives "box\ann", because a third "|" ends the user name and the
        // rest is dropped. With fewer than two "|" the summary stays the target alias.
        const std::size_t first = markerLine.find('|');
        const std::size_t second = first == std::string_view::npos ? first : markerLine.find('|', first + 1);
        if (second != std::string_view::npos) {
            const std::size_t third = markerLine.find('|', second + 1);
            const std::string_view machine = markerLine.substr(first + 1, second - first - 1);
            const std::string_view user =
                markerLine.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
            summary = std::string(machine) + "\\" + std::string(user);
        }
        return {true, "Ed25519 免密认证通过", summary};
    }

    std::string_view message;
    // maxLineBytes is the whole length, so no line is ever cut. The loop keeps the last non-empty
    // line, which is where ssh puts its final error.
    text::forEachLine(errors, errors.size(), [&](std::string_view line, bool) {
        if (!line.empty())
            message = line;
        return true;
    });
    // A failure with no error text falls back to the exit code, such as "exit 255".
    if (message.empty())
        return {false, "exit " + std::to_string(exitCode), std::nullopt};
    return {false, text::boundedMessage(message), std::nullopt};
}

SSHAuthResult verifySSHAuth(const SSHHostConfig& host, const std::string& configPath,
                            std::optional<double> checkTimeoutSeconds)
{
    const std::string target = host.primaryAlias();
    // A destination such as "-oProxyCommand=..." would run a local command if
    // ssh ever read it as an option; such a host never reaches ssh.
    if (!SSHCommandLine::isSafeDestination(target))
        return {false, "主机名无效，已拒绝: " + target, std::nullopt};

    // An explicit time-out overrides the one derived from the host's connect timeout.
    const double timeout = checkTimeoutSeconds.value_or(authCheckTimeoutSeconds(host));
    const std::string sshConfigFile = BackgroundConfig::fileFor(configPath);
    // The lookup run and the ssh run are both judged here, so a failed lookup is reported with its
    // own stderr and an empty output.
    const auto verdictOf = [&](const ProcessResult& result, const std::string& standardOutput) -> SSHAuthResult {
        if (!result.launched)
            return {false, "无法启动 ssh 客户端: " + result.launchError, std::nullopt};
        return interpretAuthCheck(target, result.exitCode, result.timedOut, timeout, standardOutput,
                                  BackgroundConfig::namingUserFile(result.standardError, sshConfigFile, configPath));
    };

    // The check's time-out covers both runs.
    const KnownHostsLookup::Lookup knownHosts = KnownHostsLookup::lookUp(configPath, host.port, target, timeout);
    // Without known-hosts files no ssh run happens. The lookup's own result becomes the verdict,
    // and its duration is recorded only if the lookup actually started.
    if (!knownHosts.files) {
        SSHAuthResult verdict = verdictOf(knownHosts.run, {});
        if (knownHosts.run.launched)
            verdict.lookupSeconds = knownHosts.run.durationMs / 1000.0;
        return verdict;
    }

    ProcessSpec spec;
    spec.executable = SSHCommandLine::sshPath;
    spec.arguments = authCheckArguments(host, sshConfigFile, *knownHosts.files);
    RunOptions options;
    // The ssh run gets whatever the lookup left: 8 seconds with a 1.5-second lookup leaves 6.5. A
    // lookup that used the whole budget leaves 0 rather than a negative time-out.
    options.timeoutSeconds = std::max(0.0, timeout - knownHosts.run.durationMs / 1000.0);
    options.standardOutputLimit = loginOutputByteLimit;

    const ProcessResult result = runProcess(spec, options);
    SSHAuthResult verdict = verdictOf(result, result.standardOutput);
    verdict.lookupSeconds = knownHosts.run.durationMs / 1000.0;
    // tookSeconds covers both runs, while lookupSeconds covers only the first.
    verdict.tookSeconds = (knownHosts.run.durationMs + result.durationMs) / 1000.0;
    return verdict;
}

// ---------------------------------------------------------------------------
// Host probe

std::optional<TailscalePeer> matchTailscalePeer(const SSHHostConfig& host, const TailscaleSnapshot& tailscale)
{
    // Every comparison ignores ASCII case. The target is checked against each peer's IPs, DNS
    // name, short name and host name; the aliases are checked only against the short and host
    // names.
    const std::string target = text::toLowerASCII(host.effectiveTargetHost());
    std::vector<std::string> aliases;
    aliases.reserve(host.aliases.size());
    for (const std::string& alias : host.aliases)
        aliases.push_back(text::toLowerASCII(alias));

    // Empty texts never match: a host without an address must not match every
    // peer without a DNS name.
    const auto aliasesContain = [&](const std::string& name) {
        return !name.empty() && std::find(aliases.begin(), aliases.end(), name) != aliases.end();
    };

    // The first matching peer in snapshot order wins, even if a later peer matches more fields.
    for (const TailscalePeer& peer : tailscale.peers) {
        const std::string dnsName = text::toLowerASCII(peer.dnsName);
        const std::string shortName = text::toLowerASCII(peer.shortDNSName());
        const std::string hostName = text::toLowerASCII(peer.hostName);
        const bool ipMatches = std::any_of(peer.tailscaleIPs.begin(), peer.tailscaleIPs.end(),
                                           [&](const std::string& ip) { return equalNonEmpty(text::toLowerASCII(ip), target); });
        if (ipMatches || equalNonEmpty(dnsName, target) || equalNonEmpty(shortName, target)
            || equalNonEmpty(hostName, target) || aliasesContain(shortName) || aliasesContain(hostName))
            return peer;
    }
    return std::nullopt;
}

bool canSkipAuthCheck(bool forceAuthCheck, const std::optional<HostProbeSnapshot>& previousSnapshot,
                      double authCheckInterval, Date now)
{
    // A check is skipped only when it is not forced and the last snapshot was fully connected; any
    // other previous health means a new check.
    if (forceAuthCheck || !previousSnapshot || previousSnapshot->health != ProbeHealth::connected)
        return false;
    const double age = std::chrono::duration<double>(now - previousSnapshot->lastCheckedAt).count();
    // A lastCheckedAt in the future gives a negative age, which counts as fresh.
    return age < authCheckInterval;
}

LatencyStats computeStats(const std::vector<LatencySample>& samples)
{
    LatencyStats stats;
    if (samples.empty())
        return stats;

    const auto successes = std::count_if(samples.begin(), samples.end(), [](const LatencySample& s) { return s.success; });
    // Uptime counts successes among all samples, those without a round trip included: three
    // successes out of four give 75 and a loss of 25.
    stats.uptimePercent = static_cast<double>(successes) / static_cast<double>(samples.size()) * 100.0;
    stats.lossPercent = std::max(0.0, 100.0 - stats.uptimePercent);

    std::vector<double> rtts;
    // Average and jitter use every finite round trip, including those of refused samples that
    // count as failures for uptime.
    for (const LatencySample& sample : samples)
        if (sample.rttMs && std::isfinite(*sample.rttMs))
            rtts.push_back(*sample.rttMs);
    if (rtts.empty())
        return stats;

    double sum = 0;
    for (double rtt : rtts)
        sum += rtt;
    stats.avgMs = sum / static_cast<double>(rtts.size());

    if (rtts.size() >= 2) {
        double jitter = 0;
        // Jitter is the mean absolute difference between consecutive round trips: 10, 14 and 11
        // give (4 + 3) / 2 = 3.5. With fewer than two round trips it keeps its default.
        for (std::size_t i = 1; i < rtts.size(); ++i)
            jitter += std::fabs(rtts[i] - rtts[i - 1]);
        stats.jitterMs = jitter / static_cast<double>(rtts.size() - 1);
    }
    return stats;
}

std::vector<DiagnosticStage> buildDiagnosticStages(const SSHHostConfig& host, const TailscaleSnapshot& tailscale,
                                                   const std::optional<TailscalePeer>& peer,
                                                   const TCPProbeResult& tcpResult,
                                                   const std::optional<std::string>& banner, bool authVerified,
                                                   const std::string& authMessage)
{
    // There are always four stages, in the order tailscale, route, tcp, auth, and their ids are
    // fixed so the auth stage can be found later.
    std::vector<DiagnosticStage> stages;
    stages.reserve(4);
    const std::string port = portText(host.port);

    // A matched peer decides the first stage. Without one, a running Tailscale backend means a
    // direct target and passes; any other state is a warning carrying the snapshot's error text.
    if (peer && peer->online)
        stages.push_back({"tailscale", "Tailscale 组网", peer->shortDNSName() + " 在线 · " + peer->ipv4(), DiagnosticStepStatus::passed});
    else if (peer)
        stages.push_back({"tailscale", "Tailscale 组网", peer->shortDNSName() + " 当前离线", DiagnosticStepStatus::failed});
    else if (tailscale.backendState == "Running")
        stages.push_back({"tailscale", "网络目标", "直连 " + host.effectiveTargetHost(), DiagnosticStepStatus::passed});
    else
        stages.push_back({"tailscale", "Tailscale 组网", tailscale.errorMessage.value_or("Tailscale 未运行"), DiagnosticStepStatus::warning});

    if (const auto rtt = tcpResult.rttMs()) {
        std::string route = "TCP 路由";
        // The route label comes from the peer: a current address means a direct path, a relay name
        // means a DERP relay, and neither means a plain Tailscale route.
        if (peer) {
            if (!peer->curAddr.empty())
                route = "P2P 直连";
            else if (!peer->relay.empty())
                route = "DERP(" + peer->relay + ") 中继";
            else
                route = "Tailscale 路由";
        }
        stages.push_back({"route", "链路往返", route + " · " + formatMilliseconds(*rtt) + " ms", DiagnosticStepStatus::passed});
    } else {
        // A result with no round trip is the unreachable kind, and its reason is shown.
        stages.push_back({"route", "链路往返", tcpResult.asUnreachable()->reason, DiagnosticStepStatus::failed});
    }

    const std::string tcpTitle = "SSH " + port + " 端口";
    // The probe's own banner comes first, then the one passed in from earlier probes, then a stock
    // text.
    if (const auto* open = tcpResult.asOpen())
        stages.push_back({"tcp", tcpTitle, open->banner ? *open->banner : banner.value_or("sshd 服务运行中"), DiagnosticStepStatus::passed});
    else if (tcpResult.isRefused())
        stages.push_back({"tcp", tcpTitle, "拒绝连接 (sshd 未开启)", DiagnosticStepStatus::failed});
    else
        stages.push_back({"tcp", tcpTitle, "未响应 (超时/拦截)", DiagnosticStepStatus::pending});

    // The login stage is judged only when the port is open; otherwise it waits on the port.
    if (tcpResult.isOpen())
        stages.push_back(openPortAuthStage(authVerified, authMessage));
    else
        stages.push_back({"auth", "Ed25519 免密", "等待 " + port + " 端口就绪", DiagnosticStepStatus::pending});

    return stages;
}

std::string offlineReason(const std::optional<Date>& lastSeen)
{
    std::string when = "未知";
    if (lastSeen) {
        // The time is shown in the local time zone. If conversion or formatting fails, it stays
        // "未知".
        const std::time_t seconds = std::chrono::system_clock::to_time_t(*lastSeen);
        std::tm local{};
        if (::localtime_r(&seconds, &local)) {
            // The abbreviated date and short time of the interface's Chinese locale.
            char buffer[64];
            if (std::strftime(buffer, sizeof buffer, "%Y年%-m月%-d日 %H:%M", &local) > 0)
                when = buffer;
        }
    }
    return "Tailscale 节点离线，最后在线 " + when;
}

HostProbePlan planHostProbe(const SSHHostConfig& host, const TailscaleSnapshot& tailscale, const ProbeTimings& timings)
{
    HostProbePlan plan;
    plan.peer = matchTailscalePeer(host, tailscale);
    // An offline peer skips the TCP probe entirely. This plan sets exactly one of target and
    // offlineResult, and probeHost uses whichever is set.
    if (plan.peer && !plan.peer->online)
        plan.offlineResult = TCPProbeResult::unreachable(offlineReason(plan.peer->lastSeen));
    else
        plan.target = TCPProbeTarget{host.effectiveTargetHost(), static_cast<int>(host.port), timings.tcpTimeoutSeconds};
    return plan;
}

bool loginCheckDue(const TCPProbeResult& tcp, bool forceAuthCheck,
                   const std::optional<HostProbeSnapshot>& previousSnapshot, double authCheckInterval)
{
    // A login check needs an open port, and either a forced check or a previous snapshot that is
    // absent, not connected or too old.
    return tcp.isOpen()
           && !canSkipAuthCheck(forceAuthCheck, previousSnapshot, authCheckInterval, std::chrono::system_clock::now());
}

HostProbeSnapshot completeHostProbe(const SSHHostConfig& host, const TailscaleSnapshot& tailscale,
                                    const HostProbePlan& plan,
                                    const std::optional<HostProbeSnapshot>& previousSnapshot,
                                    const TCPProbeResult& tcp, const std::optional<SSHAuthResult>& verdict)
{
    const std::optional<TailscalePeer>& peer = plan.peer;
    const std::string port = portText(host.port);
    const std::string target = host.effectiveTargetHost();

    HostProbeSnapshot snapshot;
    snapshot.hostID = host.id;
    snapshot.alias = host.primaryAlias();
    snapshot.tailscalePeer = peer;
    // Banner and remote summary carry over, so a probe that does not learn them anew still shows
    // them.
    if (previousSnapshot) {
        snapshot.sshBanner = previousSnapshot->sshBanner;
        snapshot.remoteSystemSummary = previousSnapshot->remoteSystemSummary;
    }

    const bool peerOffline = peer && !peer->online;
    std::optional<double> sampleRTT;
    bool sampleSuccess = false;

    if (const auto* open = tcp.asOpen()) {
        if (open->banner)
            snapshot.sshBanner = open->banner;
        // A fresh verdict wins. Without one, the previous verdict is kept only if the port was
        // open last time too, connected or waiting for login.
        if (verdict) {
            snapshot.authVerified = verdict->verified;
            snapshot.authMessage = verdict->message;
            if (verdict->remoteSummary)
                snapshot.remoteSystemSummary = verdict->remoteSummary;
        } else if (previousSnapshot
                   && (previousSnapshot->health == ProbeHealth::connected
                       || previousSnapshot->health == ProbeHealth::tcpReadyAuthPending)) {
            snapshot.authVerified = previousSnapshot->authVerified;
            snapshot.authMessage = previousSnapshot->authMessage;
        } else {
            // The port was not open before, so there is no login verdict to keep yet.
            snapshot.authVerified = false;
            snapshot.authMessage = "未检测";
        }
        // Health follows the login result, and an unverified open port also gets a hint, which for
        // a host key mismatch points at known_hosts.
        snapshot.health = snapshot.authVerified ? ProbeHealth::connected : ProbeHealth::tcpReadyAuthPending;
        snapshot.latestRTTMs = open->rttMs;
        if (!snapshot.authVerified)
            snapshot.errorHint = loginFailureHint(host, snapshot.authMessage);
        sampleRTT = open->rttMs;
        sampleSuccess = true;
    } else if (const auto* refused = tcp.asRefused()) {
        snapshot.health = ProbeHealth::portRefused;
        snapshot.latestRTTMs = refused->rttMs;
        snapshot.authVerified = false;
        snapshot.authMessage = "等待 OpenSSH 服务启动";
        if (host.isWindowsHint)
            snapshot.errorHint = "Tailscale 已到达 " + target
                + "，但 Windows 的 OpenSSH Server (sshd) 尚未运行（22 端口 Connection refused）。请在 Windows 管理员终端运行配对脚本。";
        else
            snapshot.errorHint = "主机已到达，但 " + port + " 端口拒绝连接（sshd 未启动或监听端口不同）。";
        // A refused port has a round trip, but its sample stays a failure.
        sampleRTT = refused->rttMs;
    } else {
        snapshot.health = ProbeHealth::unreachable;
        snapshot.authVerified = false;
        snapshot.authMessage = "链路不通，无法握手";
        // For an offline peer the hint names the device; other unreachable results quote the
        // probe's reason.
        if (peerOffline)
            snapshot.errorHint = "Tailscale 显示设备「" + peer->shortDNSName() + "」当前离线（可能已休眠或关机）。";
        else
            snapshot.errorHint = tcp.asUnreachable()->reason
                + "。若确认 Windows 在线，请检查 Windows 防火墙是否放行 22 端口，或 Clash/代理 TUN 是否拦截了 100.64.0.0/10。";
    }

    const std::string pathLabel = peer ? std::string(badgeText(peer->pathMode())) : std::string("直连路由");
    // Samples accumulate from the previous snapshot. Once the list passes maxSamples, the oldest
    // are erased so the newest maxSamples remain.
    std::vector<LatencySample> samples = previousSnapshot ? previousSnapshot->samples : std::vector<LatencySample>{};
    samples.push_back({Uuid::generate(), std::chrono::system_clock::now(), sampleRTT, sampleSuccess, pathLabel});
    if (samples.size() > maxSamples)
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - maxSamples));

    // Statistics are recomputed from the trimmed list on every probe.
    const LatencyStats stats = computeStats(samples);
    snapshot.avgRTTMs = stats.avgMs;
    snapshot.jitterMs = stats.jitterMs;
    snapshot.packetLossPercent = stats.lossPercent;
    snapshot.uptimePercent = stats.uptimePercent;

    // The stages use snapshot.sshBanner, which may be a banner carried over from an earlier probe.
    snapshot.stages = buildDiagnosticStages(host, tailscale, peer, tcp, snapshot.sshBanner, snapshot.authVerified,
                                            snapshot.authMessage);
    snapshot.samples = std::move(samples);
    // canSkipAuthCheck measures the next check's age from this time.
    snapshot.lastCheckedAt = std::chrono::system_clock::now();
    return snapshot;
}

HostProbeSnapshot applyLoginVerdict(const SSHHostConfig& host, HostProbeSnapshot snapshot,
                                    const SSHAuthResult& verdict)
{
    // Only the login fields, hint, auth stage and check time change. Samples, statistics and the
    // other stages stay as they were, which fits a verdict that arrives after completeHostProbe
    // ran without one.
    snapshot.authVerified = verdict.verified;
    snapshot.authMessage = verdict.message;
    if (verdict.remoteSummary)
        snapshot.remoteSystemSummary = verdict.remoteSummary;
    snapshot.health = verdict.verified ? ProbeHealth::connected : ProbeHealth::tcpReadyAuthPending;
    // The hint is cleared on success and otherwise rebuilt from the new message.
    snapshot.errorHint = verdict.verified ? std::nullopt : std::optional<std::string>(loginFailureHint(host, verdict.message));
    for (DiagnosticStage& stage : snapshot.stages)
        if (stage.id == "auth")
            stage = openPortAuthStage(snapshot.authVerified, snapshot.authMessage);
    snapshot.lastCheckedAt = std::chrono::system_clock::now();
    return snapshot;
}

HostProbeSnapshot probeHost(const SSHHostConfig& host, const TailscaleSnapshot& tailscale,
                            const std::optional<HostProbeSnapshot>& previousSnapshot, bool forceAuthCheck,
                            double authCheckInterval, const std::string& configPath, const ProbeTimings& timings)
{
    const HostProbePlan plan = planHostProbe(host, tailscale, timings);
    // The plan sets either target or offlineResult, so exactly one of the two is present.
    const TCPProbeResult tcp =
        plan.target ? probeTCP(plan.target->host, plan.target->port, plan.target->timeoutSeconds) : *plan.offlineResult;
    std::optional<SSHAuthResult> verdict;
    if (loginCheckDue(tcp, forceAuthCheck, previousSnapshot, authCheckInterval))
        verdict = verifySSHAuth(host, configPath, timings.authCheckTimeoutSeconds);
    return completeHostProbe(host, tailscale, plan, previousSnapshot, tcp, verdict);
}

} // namespace ConnectionProbeService
} // namespace tw
