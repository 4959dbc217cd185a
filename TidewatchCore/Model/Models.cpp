/*
 * Builds the derived values of the model records: display labels for the enumerations, the ssh
 * command-line and config forms of forward rules, and naming rules for hosts and Tailscale peers.
 * It also classifies Tailscale peer paths and summarises network checks. IPv6 literals are
 * bracketed wherever a port follows them, in both the flag form and the config form. The functions
 * keep no state apart from function-local statics, the preset rules and the empty snapshots, which
 * are built on first call and shared after that. Each enum switch falls back to an empty value for
 * an out-of-range enumerator.
 */
#include "TidewatchCore/Model/Models.h"

#include "TidewatchCore/Model/DesktopTexts.h"
#include "TidewatchCore/Model/TextUtil.h"

namespace tw {

// ---------------------------------------------------------------------------
// Forward rules

std::string_view displayName(PortForwardKind kind)
{
    switch (kind) {
    case PortForwardKind::local:
        return "本地映射 (-L)";
    case PortForwardKind::remote:
        return "远程暴露 (-R)";
    case PortForwardKind::dynamic:
        return "SOCKS5 代理 (-D)";
    }
    // Reached only for a value outside the enumeration. The same holds for every switch in this
    // file.
    return {};
}

std::string_view shortBadge(PortForwardKind kind)
{
    switch (kind) {
    case PortForwardKind::local:
        return "-L";
    case PortForwardKind::remote:
        return "-R";
    case PortForwardKind::dynamic:
        return "-D";
    }
    return {};
}

std::string_view configDirective(PortForwardKind kind)
{
    switch (kind) {
    case PortForwardKind::local:
        return "LocalForward";
    case PortForwardKind::remote:
        return "RemoteForward";
    case PortForwardKind::dynamic:
        return "DynamicForward";
    }
    return {};
}

namespace {

// An IPv6 literal must stand in brackets wherever a port follows it, or ssh
// reads its colons as separators.
std::string hostForAddressPort(const std::string& host)
{
    // Any colon marks an IPv6 literal; for example, "::1" becomes "[::1]". A host already in
    // brackets is kept as it is.
    if (host.find(':') != std::string::npos && !host.starts_with('['))
        return "[" + host + "]";
    return host;
}

std::string flagBindPrefix(const std::string& bindAddress)
{
    // No bind address gives no prefix, so ssh's own default applies on the command line.
    return bindAddress.empty() ? std::string() : hostForAddressPort(bindAddress) + ":";
}

std::string configBindPrefix(const std::string& bindAddress)
{
    if (bindAddress.empty() || bindAddress == "127.0.0.1" || bindAddress == "localhost")
        return "127.0.0.1:";
    return hostForAddressPort(bindAddress) + ":";
}

} // namespace

std::array<std::string, 2> PortForwardRule::sshFlagPair() const
{
    const std::string bind = flagBindPrefix(bindAddress);
    const std::string target = hostForAddressPort(remoteHost);
    switch (kind) {
    case PortForwardKind::local:
        return {"-L", bind + std::to_string(localPort) + ":" + target + ":" + std::to_string(remotePort)};
    case PortForwardKind::remote:
        // With -R the listen side comes first, so remotePort leads and remoteHost:localPort is the
        // destination; this is the reverse of -L.
        return {"-R", bind + std::to_string(remotePort) + ":" + target + ":" + std::to_string(localPort)};
    case PortForwardKind::dynamic:
        return {"-D", bind + std::to_string(localPort)};
    }
    return {};
}

std::string PortForwardRule::configLine() const
{
    // When bindAddress still equals the one that was read, the listen prefix is reused exactly as
    // read, so for example a read prefix of "" stays a bare port. Once bindAddress changes,
    // configBindPrefix rebuilds the prefix.
    const std::string bind =
        listenPrefixAsRead && bindAddress == bindAddressAsRead ? *listenPrefixAsRead : configBindPrefix(bindAddress);
    const std::string target = hostForAddressPort(remoteHost);
    switch (kind) {
    case PortForwardKind::local:
        return "    LocalForward " + bind + std::to_string(localPort) + " " + target + ":" + std::to_string(remotePort);
    case PortForwardKind::remote:
        return "    RemoteForward " + bind + std::to_string(remotePort) + " " + target + ":" + std::to_string(localPort);
    case PortForwardKind::dynamic:
        return "    DynamicForward " + bind + std::to_string(localPort);
    }
    return {};
}

std::string PortForwardRule::displayFlow() const
{
    switch (kind) {
    case PortForwardKind::local:
        return std::string(DesktopTexts::localForwardFrom) + std::to_string(localPort) + " → 远端 " + remoteHost + ":"
               + std::to_string(remotePort);
    case PortForwardKind::remote:
        return "远端 :" + std::to_string(remotePort) + std::string(DesktopTexts::remoteForwardTo) + remoteHost + ":"
               + std::to_string(localPort);
    case PortForwardKind::dynamic:
        return std::string(DesktopTexts::socksForwardFrom) + std::to_string(localPort);
    }
    return {};
}

bool PortForwardRule::isHTTPBrowsable() const
{
    // Only local forwards can open in a browser, and never those aimed at port 22 (ssh) or 3389
    // (RDP).
    return kind == PortForwardKind::local && remotePort != 22 && remotePort != 3389;
}

std::optional<std::string> PortForwardRule::localBrowserURL() const
{
    if (!isHTTPBrowsable())
        return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(localPort);
}

const std::vector<PortForwardRule>& PortForwardRule::presets()
{
    // A function-local static is built exactly once, even when first uses race.
    static const std::vector<PortForwardRule> rules = [] {
        struct Row {
            const char* label;
            std::int64_t localPort;
            std::int64_t remotePort;
        };
        static constexpr Row rows[] = {
            {"Ollama 大模型 API", 11434, 11434},
            {"ComfyUI 生图工作流", 8188, 8188},
            {"Gradio / WebUI", 7860, 7860},
            {"Jupyter Lab", 8888, 8888},
            {"Next.js / Dev Server", 3000, 3000},
            {"Windows RDP 远程桌面", 13389, 3389},
        };
        std::vector<PortForwardRule> list;
        for (const Row& row : rows)
            list.push_back({Uuid::generate(), PortForwardKind::local, "127.0.0.1", row.localPort, "127.0.0.1",
                            row.remotePort, row.label, true});
        return list;
    }();
    return rules;
}

// ---------------------------------------------------------------------------
// Hosts and documents

std::string SSHHostConfig::primaryAlias() const
{
    return aliases.empty() ? hostName : aliases.front();
}

std::string SSHHostConfig::effectiveTargetHost() const
{
    if (!hostName.empty())
        return hostName;
    // Without a host name, the first alias is used as the address; if there are no aliases either,
    // the result is empty.
    return aliases.empty() ? std::string() : aliases.front();
}

std::string SSHHostConfig::displayTitle() const
{
    if (aliases.empty())
        return hostName;
    if (aliases.size() == 1)
        return aliases.front();
    // For example, aliases {"a", "b", "c"} give "a (b, c)".
    std::vector<std::string> others(aliases.begin() + 1, aliases.end());
    return aliases.front() + " (" + text::join(others, ", ") + ")";
}

std::string SSHHostConfig::aliasesJoined() const
{
    return text::join(aliases, " ");
}

std::vector<SSHHostConfig> SSHConfigDocument::hosts() const
{
    std::vector<SSHHostConfig> list;
    list.reserve(entries.size());
    // Entries that are raw blocks are skipped, and each managed host is copied out.
    for (const SSHConfigEntry& entry : entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            list.push_back(*host);
    return list;
}

// ---------------------------------------------------------------------------
// Tailscale

std::string_view badgeText(TailscalePathMode mode)
{
    switch (mode) {
    case TailscalePathMode::directP2P:
        return "P2P 直连";
    case TailscalePathMode::derpRelay:
        return "DERP 中继";
    case TailscalePathMode::idleOnline:
        return "Tailscale 在线";
    case TailscalePathMode::offline:
        return "Tailscale 离线";
    case TailscalePathMode::notInTailnet:
        return "非 Tailscale 节点";
    }
    return {};
}

TailscalePathMode TailscalePeer::pathMode() const
{
    // The checks run in order. An offline peer is offline whatever addresses it holds, and a
    // current direct address wins over a relay. This function never gives notInTailnet.
    if (!online)
        return TailscalePathMode::offline;
    if (!curAddr.empty())
        return TailscalePathMode::directP2P;
    // A relay counts only when the peer is active or has moved bytes either way; otherwise an
    // online peer is idle.
    if (!relay.empty() && (active || rxBytes > 0 || txBytes > 0))
        return TailscalePathMode::derpRelay;
    return TailscalePathMode::idleOnline;
}

std::string TailscalePeer::shortDNSName() const
{
    std::string_view name = dnsName;
    while (!name.empty() && name.front() == '.')
        name.remove_prefix(1);
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    // Leading and trailing dots are trimmed, then the first label is kept; for example,
    // ".box.tail.ts.net." gives "box". If nothing is left, hostName is used instead.
    const std::string_view first = name.substr(0, name.find('.'));
    return first.empty() ? hostName : std::string(first);
}

std::string TailscalePeer::ipv4() const
{
    for (const std::string& address : tailscaleIPs)
        if (address.find(':') == std::string::npos)
            return address;
    // An address with no colon is taken as IPv4. Failing that, the first address is used, and an
    // empty list gives "".
    return tailscaleIPs.empty() ? std::string() : tailscaleIPs.front();
}

bool TailscalePeer::isWindows() const
{
    // The os text is lowercased for ASCII only, then searched for "win" anywhere in it.
    return text::contains(text::toLowerASCII(os), "win");
}

const TailscaleSnapshot& TailscaleSnapshot::empty()
{
    // Built on the first call, so fetchedAt is the time of that call and stays the same for the
    // rest of the run.
    static const TailscaleSnapshot value{false, "Unknown", std::nullopt, "", {}, std::chrono::system_clock::now(),
                                         std::nullopt};
    return value;
}

const TailscaleNetworkSnapshot& TailscaleNetworkSnapshot::empty()
{
    static const TailscaleNetworkSnapshot value{false, false, false, false, false, false, std::nullopt,
                                                std::nullopt, std::nullopt, std::chrono::system_clock::now(),
                                                std::nullopt};
    return value;
}

bool TailscaleNetworkSnapshot::isHealthy() const
{
    // The IPv6 and DERP fields do not affect health.
    return available && udp && ipv4 && !captivePortal;
}

std::string TailscaleNetworkSnapshot::summary() const
{
    if (!available)
        return errorMessage ? *errorMessage : std::string("等待网络检查");
    if (captivePortal)
        return "检测到 Captive Portal";
    if (!udp)
        return "UDP 不可用，连接可能依赖 DERP";
    if (!ipv4)
        return "IPv4 出口不可用";
    if (!nearestDERP || !nearestDERPLatencyMs)
        return "UDP 与 IPv4 出口正常";
    // The latency is rounded to whole milliseconds; for example, DERP 7 at 23.6 ms gives "UDP 可用 ·
    // 最近 DERP #7 · 24 ms".
    return "UDP 可用 · 最近 DERP #" + std::to_string(*nearestDERP) + " · " +
           text::format("%.0f ms", *nearestDERPLatencyMs);
}

// ---------------------------------------------------------------------------
// Probes

std::string_view displayTitle(ProbeHealth health)
{
    switch (health) {
    case ProbeHealth::connected:
        return "SSH 已就绪";
    case ProbeHealth::tcpReadyAuthPending:
        return "端口畅通 · 待密钥";
    case ProbeHealth::portRefused:
        return "SSH 服务未开启";
    case ProbeHealth::unreachable:
        return "主机不可达";
    case ProbeHealth::probing:
        return "探测中...";
    case ProbeHealth::unknown:
        return "等待探测";
    }
    return {};
}

// ---------------------------------------------------------------------------
// Settings and tabs

std::string_view urlSchemePrefix(PreferredEditor editor)
{
    switch (editor) {
    case PreferredEditor::antigravity:
        return "antigravity://vscode-remote/ssh-remote+";
    case PreferredEditor::vscode:
        return "vscode://vscode-remote/ssh-remote+";
    case PreferredEditor::cursor:
        return "cursor://vscode-remote/ssh-remote+";
    }
    return {};
}

Symbol systemImage(WorkspaceTab tab)
{
    switch (tab) {
    case WorkspaceTab::telemetry:
        return Symbol::waveformPathEcg;
    case WorkspaceTab::control:
        return Symbol::cpuFill;
    case WorkspaceTab::config:
        return Symbol::sliderHorizontal3;
    case WorkspaceTab::tunnels:
        return Symbol::arrowLeftArrowRightCircle;
    case WorkspaceTab::pairing:
        return Symbol::shieldLefthalfFilledBadgeCheckmark;
    }
    // For an out-of-range tab, this gives a value-initialised Symbol.
    return {};
}

} // namespace tw
