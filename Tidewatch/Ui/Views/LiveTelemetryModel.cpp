/*
 * Builds widget-free descriptions of the live telemetry tab's cards from one host's records: its
 * configuration, latest probe and tunnel state, plus the machine's network snapshot, diagnostic
 * stages, latency samples and event log. Each description holds texts, symbols, palette tints and
 * the list of buttons to show. Most functions only map their arguments, so the view can compare a
 * fresh result with the one it drew last and leave unchanged widgets alone. The time texts read
 * the system locale and time zone. The tunnel helpers feed the hero card's fourth tile, and
 * allBannerButtons runs bannerModel twice to list every banner button before any host is shown.
 */
#include "Ui/Views/LiveTelemetryModel.h"

#include "TidewatchCore/Model/DesktopTexts.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>

namespace tw::telemetry {

// --- Fall-backs -------------------------------------------------------------------

HostProbeSnapshot placeholderProbe(const SSHHostConfig& host, Date now)
{
    // Health is unknown and both percentages are zero. The check time is whatever the caller
    // passes: the view passes the moment the host came on screen, so repeated refreshes build
    // equal placeholders and redraw nothing.
    HostProbeSnapshot probe;
    probe.hostID = host.id;
    probe.alias = host.primaryAlias();
    probe.health = ProbeHealth::unknown;
    probe.packetLossPercent = 0;
    probe.uptimePercent = 0;
    probe.authVerified = false;
    probe.authMessage = "未检测";
    probe.lastCheckedAt = now;
    return probe;
}

TunnelRuntimeState placeholderTunnel(const Uuid& hostID)
{
    // Only the host id is set; every other field keeps its default from TunnelRuntimeState.
    TunnelRuntimeState tunnel;
    tunnel.hostID = hostID;
    return tunnel;
}

// --- Times ------------------------------------------------------------------------

namespace {

// The locale's pattern without its time-zone field, which a time of day on
// screen does not need.
QString withoutTimeZone(const QString& pattern)
{
    // Walks the pattern once and flips `quoted` at each apostrophe. A 't' inside quoted text is
    // literal and stays; any other 't' is dropped. The apostrophes themselves are always copied.
    // For example, "h:mm:ss t" becomes "h:mm:ss " before simplified() trims it.
    QString result;
    bool quoted = false;
    for (const QChar c : pattern) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (!quoted && c == QLatin1Char('t'))
            continue;
        result.append(c);
    }
    // Removing the field can leave a doubled or trailing space. simplified() collapses runs of
    // whitespace and trims both ends.
    return result.simplified();
}

const QString& standardPattern()
{
    // The static is computed on the first call and kept, so a locale change while the program runs
    // is not picked up.
    static const QString pattern = withoutTimeZone(QLocale::system().timeFormat(QLocale::LongFormat));
    return pattern;
}

// The regex strips a ':' or '.' followed by "s" or "ss". For example, "HH:mm:ss" becomes "HH:mm",
// and a pattern without seconds is left as it is.
const QString& shortPattern()
{
    // Some locales (C among them) keep the seconds in their short form.
    static const QString pattern = withoutTimeZone(QLocale::system().timeFormat(QLocale::ShortFormat))
                                       .remove(QRegularExpression(QStringLiteral("[:.]ss?")))
                                       .simplified();
    return pattern;
}

QDateTime localTime(Date date)
{
    // Sub-millisecond precision is truncated. fromMSecsSinceEpoch yields local time, so the shown
    // clock follows the system time zone.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

} // namespace

std::string standardTimeText(Date date)
{
    // Only the time of day is formatted. Two dates on different days at the same time give the
    // same text.
    return QLocale::system().toString(localTime(date).time(), standardPattern()).toStdString();
}

std::string shortTimeText(Date date)
{
    return QLocale::system().toString(localTime(date).time(), shortPattern()).toStdString();
}

// --- Tunnel state ---------------------------------------------------------------------

std::optional<std::string> nextRetryText(const TunnelRuntimeState& tunnel)
{
    // A retry text exists only for a tunnel that is wanted, neither running nor connecting, and
    // has a retry scheduled. Each of these four conditions alone yields none.
    if (!tunnel.isDesiredActive || tunnel.isRunning || tunnel.isConnecting || !tunnel.nextRetryAt)
        return std::nullopt;
    return "下次重试 " + standardTimeText(*tunnel.nextRetryAt);
}

std::optional<std::string> tunnelWaitText(const TunnelRuntimeState& tunnel)
{
    // This repeats nextRetryText's first three tests, so a running or connecting tunnel says
    // nothing even when it has an exit message left from before.
    if (!tunnel.isDesiredActive || tunnel.isRunning || tunnel.isConnecting)
        return std::nullopt;
    // The next try first: a long message is what a short room cuts.
    std::vector<std::string> parts;
    if (const auto retry = nextRetryText(tunnel))
        parts.push_back(*retry);
    if (tunnel.lastExitMessage && !tunnel.lastExitMessage->empty())
        parts.push_back(*tunnel.lastExitMessage);
    // A wanted, idle tunnel with no retry scheduled and an empty or absent exit message yields
    // none rather than an empty string.
    if (parts.empty())
        return std::nullopt;
    // With both parts present, the result is the retry text, then " · ", then the exit message.
    return text::join(parts, " · ");
}

// --- Hero card ------------------------------------------------------------------------

namespace {

std::string milliseconds(const std::optional<double>& value, const char* pattern, const char* absent)
{
    // The pattern receives the double itself. With "%.1f ms" and a value of 12.34, the result is
    // "12.3 ms"; an absent value gives the `absent` text unchanged.
    return value ? text::format(pattern, *value) : std::string(absent);
}

std::string tunnelStatusText(const TunnelRuntimeState& tunnel)
{
    // The order of the tests matters: a running tunnel reads as running even if it is also flagged
    // as connecting or wanted.
    if (tunnel.isRunning)
        return "运行中";
    if (tunnel.isConnecting)
        return "连接中";
    // Wanted with no try to come: a launch that can't work as the record stands.
    if (tunnel.isDesiredActive)
        return tunnel.nextRetryAt ? "等待重连" : "无法启动";
    return "未启动";
}

std::string tunnelDetailText(const SSHHostConfig& host, const TunnelRuntimeState& tunnel)
{
    // A process id wins over everything else and shows with the reconnect count. Without one, a
    // scheduled retry is shown; otherwise the number of enabled port forwards, which may be zero.
    if (tunnel.pid)
        return "PID " + std::to_string(*tunnel.pid) + " · 重连 " + std::to_string(tunnel.reconnectCount) + "次";
    if (const auto retry = nextRetryText(tunnel))
        return *retry;
    const auto enabled = std::count_if(host.portForwards.begin(), host.portForwards.end(),
                                       [](const PortForwardRule& rule) { return rule.isEnabled; });
    return std::to_string(enabled) + " 条映射待命";
}

} // namespace

HeroModel heroModel(const SSHHostConfig& host, const HostProbeSnapshot& probe, const TunnelRuntimeState& tunnel,
                    PreferredEditor editor, bool remoteDesktopAvailable)
{
    HeroModel model;
    // The hint picks the icon here, and the same hint gates the remote-desktop button and all
    // banner buttons further down.
    model.iconSymbol = host.isWindowsHint ? Symbol::pc : Symbol::serverRack;
    model.title = host.displayTitle();
    model.healthPill = PillSpec{std::string(displayTitle(probe.health)),
                                probe.health == ProbeHealth::connected ? Symbol::checkmarkShieldFill
                                                                       : Symbol::exclamationmarkTriangleFill,
                                Tint::health};
    // The path pill exists only when the probe carries a peer. A non-empty current address gives
    // the bolt symbol in the connected colour; an empty one gives the cloud symbol in indigo. In
    // both cases the text is the badge text, with the relay in parentheses when one is named.
    if (probe.tailscalePeer) {
        const TailscalePeer& peer = *probe.tailscalePeer;
        std::string text(badgeText(peer.pathMode()));
        if (!peer.relay.empty())
            text += " (" + peer.relay + ")";
        if (!peer.curAddr.empty())
            model.pathPill = PillSpec{text, Symbol::boltFill, Tint::connectedPrimary};
        else
            model.pathPill = PillSpec{text, Symbol::cloudFill, Tint::accentIndigo};
    }

    std::string subtitle;
    // The user part and its '@' are dropped when no user is set. For user "ops", host "box" and
    // port 22, the prefix is "ops@box:22  ·  ".
    if (!host.user.empty())
        subtitle += host.user + "@";
    subtitle += host.hostName + ":" + std::to_string(host.port) + "  ·  ";
    // The remote system summary is preferred over the SSH banner; the fixed text shows only when
    // neither is present.
    if (probe.remoteSystemSummary)
        subtitle += *probe.remoteSystemSummary;
    else if (probe.sshBanner)
        subtitle += *probe.sshBanner;
    else
        subtitle += "准备探测目标系统信息";
    model.subtitle = std::move(subtitle);

    model.buttons.push_back({heroAction::terminal, "打开终端 SSH", Symbol::terminalFill, true, Tint::accentCyan, false});
    model.buttons.push_back({heroAction::editor, std::string(rawValue(editor)) + " 远程开发",
                             Symbol::chevronLeftForwardslashChevronRight, false, Tint::accentCyan, false});
    // The label follows whether the tunnel is wanted, while the icon and the prominent look follow
    // whether it runs. A wanted tunnel waiting on a retry therefore offers "stop" with the plain
    // icon.
    model.buttons.push_back({heroAction::tunnel, tunnel.isDesiredActive ? "停止保活隧道" : "启动保活隧道",
                             tunnel.isRunning ? Symbol::boltHorizontalCircleFill : Symbol::boltHorizontalCircle,
                             tunnel.isRunning, Tint::connectedPrimary, false});
    model.buttons.push_back(
        {heroAction::ping, "Tailscale Ping", Symbol::antennaRadiowavesLeftAndRight, false, Tint::accentCyan, false});
    model.buttons.push_back(
        {heroAction::diagnostics, "复制 SSH 诊断", Symbol::docTextMagnifyingglass, false, Tint::accentCyan, false});
    // Five buttons are always present; the sixth needs both a remote-desktop client and a Windows
    // host. The view matches buttons by id, so this order only matters for the model's equality.
    if (remoteDesktopAvailable && host.isWindowsHint)
        model.buttons.push_back({heroAction::remoteDesktop, "远程桌面", Symbol::display, false, Tint::accentCyan, false});

    model.tiles[0] = {"实时 RTT 延迟", milliseconds(probe.latestRTTMs, "%.1f ms", "--"),
                      milliseconds(probe.avgRTTMs, "均值 %.1f ms", "等待 TCP 响应"), Symbol::speedometer, Tint::accentCyan};
    model.tiles[1] = {"链路抖动 (Jitter)", milliseconds(probe.jitterMs, "%.1f ms", "--"),
                      text::format("丢包率 %.0f%%", probe.packetLossPercent), Symbol::waveformPath, Tint::accentIndigo};
    // With no samples, the tile shows "--" instead of uptimePercent, which would otherwise read 0%
    // for a placeholder probe.
    model.tiles[2] = {"窗口在线率",
                      probe.samples.empty() ? std::string("--") : text::format("%.0f%%", probe.uptimePercent),
                      "最近 " + std::to_string(probe.samples.size()) + " 次探测", Symbol::checkmarkCircle,
                      Tint::connectedPrimary};
    model.tiles[3] = {"后台保活守护", tunnelStatusText(tunnel), tunnelDetailText(host, tunnel), Symbol::shieldCheckered,
                      tunnel.isRunning ? Tint::connectedPrimary : Tint::secondary};
    return model;
}

// --- Network environment card -----------------------------------------------------------

NetworkModel networkModel(const TailscaleNetworkSnapshot& network)
{
    NetworkModel model;
    // Health needs the snapshot to be available, with UDP and IPv4 working and no captive portal.
    // IPv6 plays no part in it.
    const bool healthy = network.available && network.udp && network.ipv4 && !network.captivePortal;
    // An unavailable snapshot is grey rather than warning-coloured, though its verdict still reads
    // as needing attention.
    if (!network.available)
        model.tint = Tint::secondary;
    else
        model.tint = healthy ? Tint::connectedPrimary : Tint::warningPrimary;
    model.verdict = healthy ? "适合稳定连接" : "需要关注";
    model.verdictSymbol = healthy ? Symbol::checkmarkCircleFill : Symbol::exclamationmarkTriangleFill;

    // Every flag cell reads "--" while the snapshot is unavailable, whatever the individual flag
    // holds.
    const auto flag = [&](bool on, const char* offText) -> std::string {
        if (!network.available)
            return "--";
        return on ? "可用" : offText;
    };
    model.cells[0] = {"UDP", Symbol::antennaRadiowavesLeftAndRight, flag(network.udp, "受限"),
                      network.udp ? Tint::connectedPrimary : model.tint};
    model.cells[1] = {"IPv4", Symbol::globe, flag(network.ipv4, "不可用"),
                      network.ipv4 ? Tint::connectedPrimary : model.tint};
    // Missing IPv6 is tinted grey rather than with the card's tint, because it does not count
    // against the verdict.
    model.cells[2] = {"IPv6", Symbol::sixCircle, flag(network.ipv6, "未启用"),
                      network.ipv6 ? Tint::connectedPrimary : Tint::secondary};
    model.cells[3] = {"最近 DERP", Symbol::arrowTriangle2Circlepath,
                      milliseconds(network.nearestDERPLatencyMs, "%.0f ms", "--"), Tint::accentIndigo};
    model.summary = network.summary();
    model.checkedAt = "检查于 " + shortTimeText(network.fetchedAt);
    return model;
}

// --- Fault-fix banner -----------------------------------------------------------------------

bool showsFaultFixBanner(ProbeHealth health)
{
    // Every enumerator is listed, so adding one to ProbeHealth makes the compiler warn here. The
    // trailing return covers values outside the enumeration.
    switch (health) {
    case ProbeHealth::tcpReadyAuthPending:
    case ProbeHealth::portRefused:
    case ProbeHealth::unreachable:
    case ProbeHealth::probing:
        return true;
    case ProbeHealth::connected:
    case ProbeHealth::unknown:
        return false;
    }
    return false;
}

BannerModel bannerModel(const SSHHostConfig& host, const HostProbeSnapshot& probe, bool hasMacPublicKey,
                        bool hasWakeAddress)
{
    BannerModel model;
    const bool refused = probe.health == ProbeHealth::portRefused;
    model.symbol = refused ? Symbol::wrenchAndScrewdriverFill : Symbol::exclamationmarkOctagonFill;
    model.title = refused ? "检测到 Windows 尚未启动 OpenSSH 服务 (22 端口拒绝连接)" : "链路诊断提醒";
    model.detail = probe.errorHint ? *probe.errorHint : std::string("请检查 Windows 服务与网络状态。");
    // A non-Windows host gets the title and detail only, with an empty button list. The view then
    // hides the whole button column.
    if (!host.isWindowsHint)
        return model;
    // Wake buttons appear only for an unreachable host. A known wake address gives the prominent
    // wake button; without one, the compact set-up button appears in its place.
    if (probe.health == ProbeHealth::unreachable) {
        if (hasWakeAddress)
            model.buttons.push_back(
                {bannerAction::wake, "WoL 远程唤醒开机", Symbol::powerCircleFill, true, Tint::warningPrimary, false});
        else
            model.buttons.push_back(
                {bannerAction::setUpWake, "设置 WoL 远程唤醒", Symbol::powerCircle, false, Tint::accentCyan, true});
    }
    // One of these two is always present for a Windows host: the script copy when a public key
    // exists, the key creation otherwise.
    if (hasMacPublicKey)
        model.buttons.push_back(
            {bannerAction::copyPairingScript, "复制管理员开启脚本", Symbol::docOnDocFill, true, Tint::health, false});
    else
        model.buttons.push_back({bannerAction::makeKey, std::string(DesktopTexts::createKeyButton.shown), Symbol::keyFill,
                                 true, Tint::health, false});
    // The guide button has no symbol, which makes makeButton choose the text-only constructor.
    model.buttons.push_back({bannerAction::guide, "查看图文引导", std::nullopt, false, Tint::accentCyan, true});
    return model;
}

std::vector<ButtonSpec> allBannerButtons()
{
    // A default host marked as Windows and a probe marked unreachable are the one combination that
    // yields three buttons from bannerModel.
    SSHHostConfig windows;
    windows.isWindowsHint = true;
    HostProbeSnapshot down;
    down.health = ProbeHealth::unreachable;
    // With both flags set, the result is [wake, copy script, guide]; with neither, [set up wake,
    // make key, guide]. The indices below depend on bannerModel pushing in exactly this order.
    const std::vector<ButtonSpec> ready = bannerModel(windows, down, true, true).buttons;
    const std::vector<ButtonSpec> bare = bannerModel(windows, down, false, false).buttons;
    // wake, set up wake, copy script, make key, guide.
    return {ready[0], bare[0], ready[1], bare[1], ready[2]};
}

// --- Diagnostic pipeline ---------------------------------------------------------------------

Symbol stageSymbol(DiagnosticStepStatus status)
{
    switch (status) {
    case DiagnosticStepStatus::passed:
        return Symbol::checkmarkCircleFill;
    case DiagnosticStepStatus::warning:
        return Symbol::exclamationmarkTriangleFill;
    case DiagnosticStepStatus::failed:
        return Symbol::xmarkCircleFill;
    case DiagnosticStepStatus::pending:
        return Symbol::clockFill;
    }
    return Symbol::clockFill;
}

Tint stageTint(DiagnosticStepStatus status)
{
    switch (status) {
    case DiagnosticStepStatus::passed:
        return Tint::connectedPrimary;
    case DiagnosticStepStatus::warning:
        return Tint::warningPrimary;
    case DiagnosticStepStatus::failed:
        return Tint::dangerPrimary;
    case DiagnosticStepStatus::pending:
        return Tint::secondary;
    }
    return Tint::secondary;
}

std::vector<StageCellSpec> pipelineCells(const std::vector<DiagnosticStage>& stages)
{
    std::vector<StageCellSpec> cells;
    cells.reserve(stages.size());
    // One cell per stage, in the stages' order. Status picks both the symbol and the tint.
    for (const DiagnosticStage& stage : stages)
        cells.push_back({stage.id, stage.title, stage.detail, stageSymbol(stage.status), stageTint(stage.status)});
    return cells;
}

std::string pipelineHeaderText(Date lastCheckedAt)
{
    return "上次检测: " + standardTimeText(lastCheckedAt);
}

// --- Latency chart card ------------------------------------------------------------------------

std::string sampleWindowText(const std::vector<LatencySample>& samples)
{
    return "采样窗口: 最近 " + std::to_string(samples.size()) + " 次";
}

bool hasAnyRTT(const std::vector<LatencySample>& samples)
{
    // This is true if at least one sample has an RTT value; an empty list gives false.
    return std::any_of(samples.begin(), samples.end(), [](const LatencySample& s) { return s.rttMs.has_value(); });
}

// --- Event stream ---------------------------------------------------------------------------------

Tint severityTint(EventSeverity severity)
{
    switch (severity) {
    case EventSeverity::info:
        return Tint::accentCyan;
    case EventSeverity::success:
        return Tint::connectedPrimary;
    case EventSeverity::warning:
        return Tint::warningPrimary;
    case EventSeverity::error:
        return Tint::dangerPrimary;
    }
    return Tint::accentCyan;
}

std::string eventCountText(std::size_t count)
{
    return std::to_string(count) + " 条记录";
}

std::vector<EventRowSpec> eventRows(const std::vector<ConnectionEvent>& events)
{
    std::vector<EventRowSpec> rows;
    // Only the first eventRowLimit events in the store's order become rows. With 10 events, rows
    // are built for indices 0 to 5; the count text reports all of them.
    const std::size_t count = std::min(events.size(), eventRowLimit);
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ConnectionEvent& event = events[i];
        // The alias is wrapped in square brackets, so the host column reads as "[alias]".
        rows.push_back({event.id, severityTint(event.severity), standardTimeText(event.timestamp),
                        "[" + event.hostAlias + "]", event.title, event.detail});
    }
    return rows;
}

} // namespace tw::telemetry
