// What the telemetry tab derives from the store's values: fall-backs, the
// hero card's figures and buttons, the network verdict, the repair banner's
// buttons, the stage cells and the event rows.

#include "Ui/Views/LiveTelemetryModel.h"
#include "SymbolPrinting.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <chrono>

namespace tw::telemetry {
namespace {

using namespace std::chrono_literals;

// Tests for the telemetry tab's view-model functions: the placeholder probe and tunnel, the hero
// card, the tunnel wait text, the network card, time-of-day text, the repair banner, the stage
// cells, the chart window and the event rows. Each test builds inputs with the helpers below.
// Those helpers start from the placeholders and change only the fields a case is about. Most tests
// are tables of cases run in a loop, with SCOPED_TRACE naming the failing case. All times derive
// from one fixed instant, so expected time strings are computed with the same formatting functions
// rather than written out.
const Date someTime = Date(std::chrono::seconds(1'800'000'000));

// Each call generates a new Uuid, so no two hosts share an id. The windows flag sets
// isWindowsHint, which the tests below tie to the icon, the remote-desktop button and the banner
// buttons. "win" is the first alias, which the probe alias and the hero title are checked against.
SSHHostConfig makeHost(bool windows = false)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {"win"};
    host.hostName = "100.64.0.7";
    host.user = "dev";
    host.port = 22;
    host.isWindowsHint = windows;
    return host;
}

// Starts from placeholderTunnel so fields not passed here (connectedSince, lastExitMessage,
// nextRetryAt) keep their placeholder values. The three bools are positional: desired, connecting,
// running.
TunnelRuntimeState tunnelState(const Uuid& id, bool desired, bool connecting, bool running,
                               std::optional<std::int32_t> pid = std::nullopt, std::int64_t reconnects = 0)
{
    TunnelRuntimeState state = placeholderTunnel(id);
    state.isDesiredActive = desired;
    state.isConnecting = connecting;
    state.isRunning = running;
    state.pid = pid;
    state.reconnectCount = reconnects;
    return state;
}

// Only health differs from the placeholder, so peer, RTT figures, banner, summary and error hint
// stay empty unless a test sets them.
HostProbeSnapshot makeProbe(const SSHHostConfig& host, ProbeHealth health)
{
    HostProbeSnapshot probe = placeholderProbe(host, someTime);
    probe.health = health;
    return probe;
}

// Flattens a button row to its texts so the whole row, order included, compares as one vector.
std::vector<std::string> buttonTexts(const std::vector<ButtonSpec>& buttons)
{
    std::vector<std::string> texts;
    for (const ButtonSpec& button : buttons)
        texts.push_back(button.text);
    return texts;
}

// The placeholders carry only identity (id, first alias), the given time and a fixed auth message.
// Every optional is empty, every figure is zero and every flag is off.
TEST(TelemetryFallbacks, PlaceholderProbeAndTunnelStandInForMissingData)
{
    const SSHHostConfig host = makeHost();
    const HostProbeSnapshot probe = placeholderProbe(host, someTime);
    EXPECT_EQ(probe.hostID, host.id);
    EXPECT_EQ(probe.alias, "win");
    EXPECT_EQ(probe.health, ProbeHealth::unknown);
    // One EXPECT_FALSE over an `||` of optionals fails if any single one is engaged.
    EXPECT_FALSE(probe.tailscalePeer || probe.latestRTTMs || probe.avgRTTMs || probe.jitterMs || probe.sshBanner
                 || probe.remoteSystemSummary || probe.errorHint);
    EXPECT_EQ(probe.packetLossPercent, 0);
    EXPECT_EQ(probe.uptimePercent, 0);
    EXPECT_FALSE(probe.authVerified);
    EXPECT_EQ(probe.authMessage, "未检测");
    EXPECT_EQ(probe.lastCheckedAt, someTime);
    EXPECT_TRUE(probe.stages.empty());
    EXPECT_TRUE(probe.samples.empty());

    const TunnelRuntimeState tunnel = placeholderTunnel(host.id);
    EXPECT_EQ(tunnel.hostID, host.id);
    EXPECT_FALSE(tunnel.isDesiredActive || tunnel.isConnecting || tunnel.isRunning || tunnel.pid
                 || tunnel.connectedSince || tunnel.lastExitMessage);
    EXPECT_EQ(tunnel.reconnectCount, 0);
}

// Runs 6 healths by 4 peer cases, 24 combinations in all. The pill text and symbol must depend
// only on health, and the path badge only on the peer.
TEST(TelemetryHero, HealthPillAndPathBadgeForEveryHealthWithAndWithoutPeer)
{
    TailscalePeer direct;
    direct.online = true;
    direct.curAddr = "192.168.1.20:41641";
    TailscalePeer relayed;
    relayed.online = true;
    relayed.active = true;
    relayed.relay = "tok";
    TailscalePeer offlineStale; // offline, but still carrying an old current address
    offlineStale.curAddr = "10.0.0.5:41641";
    offlineStale.relay = "fra";

    struct PeerCase {
        std::optional<TailscalePeer> peer;
        std::optional<PillSpec> badge;
    };
    // No peer gives no badge. A peer with a current address and no relay gets the bolt direct
    // badge. An online, active peer with a relay gets the cloud badge with the relay name in
    // parentheses. The offline peer still names its relay but keeps the bolt symbol and connected
    // tint.
    const std::vector<PeerCase> peers{
        {std::nullopt, std::nullopt},
        {direct, PillSpec{"P2P 直连", Symbol::boltFill, Tint::connectedPrimary}},
        {relayed, PillSpec{"DERP 中继 (tok)", Symbol::cloudFill, Tint::accentIndigo}},
        {offlineStale, PillSpec{"Tailscale 离线 (fra)", Symbol::boltFill, Tint::connectedPrimary}},
    };
    const std::vector<std::pair<ProbeHealth, std::string>> healths{
        {ProbeHealth::connected, "SSH 已就绪"},     {ProbeHealth::tcpReadyAuthPending, "端口畅通 · 待密钥"},
        {ProbeHealth::portRefused, "SSH 服务未开启"}, {ProbeHealth::unreachable, "主机不可达"},
        {ProbeHealth::probing, "探测中..."},          {ProbeHealth::unknown, "等待探测"},
    };
    for (const auto& [health, title] : healths) {
        for (const PeerCase& c : peers) {
            SCOPED_TRACE(title + (c.peer ? " with a peer" : " without a peer"));
            const SSHHostConfig host = makeHost();
            HostProbeSnapshot probe = makeProbe(host, health);
            probe.tailscalePeer = c.peer;
            // A placeholder tunnel and no remote-desktop client keep the button logic out of this
            // test.
            const HeroModel hero = heroModel(host, probe, placeholderTunnel(host.id), PreferredEditor::vscode, false);
            EXPECT_EQ(hero.healthPill.text, title);
            // Only connected gets the shield symbol; every other health, unknown included, shares
            // the warning triangle.
            EXPECT_EQ(hero.healthPill.symbol, health == ProbeHealth::connected ? Symbol::checkmarkShieldFill
                                                                               : Symbol::exclamationmarkTriangleFill);
            EXPECT_EQ(hero.healthPill.tint, Tint::health);
            EXPECT_EQ(hero.pathPill, c.badge);
        }
    }
}

TEST(TelemetryHero, IdentityLine)
{
    struct Case {
        std::string name;
        std::string user;
        std::string hostName;
        std::int64_t port;
        std::optional<std::string> summary;
        std::optional<std::string> banner;
        std::string subtitle;
    };
    // Traced rules: a user gives "user@host:port" and an empty user drops the "@". An empty host
    // name leaves just ":22". After the two-space dot separator comes the system summary, which
    // wins over the banner when both are set. The banner is used when it is alone, and a fixed
    // waiting text when neither is known.
    const std::vector<Case> cases{
        {"user and both texts", "dev", "pc.lan", 22, "Windows 11 Pro", "SSH-2.0-OpenSSH_for_Windows_9.5",
         "dev@pc.lan:22  ·  Windows 11 Pro"},
        {"banner only", "dev", "pc.lan", 2222, std::nullopt, "SSH-2.0-OpenSSH_9.6", "dev@pc.lan:2222  ·  SSH-2.0-OpenSSH_9.6"},
        {"no user, nothing known", "", "pc.lan", 22, std::nullopt, std::nullopt, "pc.lan:22  ·  准备探测目标系统信息"},
        {"no host name", "", "", 22, std::nullopt, std::nullopt, ":22  ·  准备探测目标系统信息"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSHHostConfig host = makeHost();
        host.user = c.user;
        host.hostName = c.hostName;
        host.port = c.port;
        HostProbeSnapshot probe = makeProbe(host, ProbeHealth::connected);
        probe.remoteSystemSummary = c.summary;
        probe.sshBanner = c.banner;
        EXPECT_EQ(heroModel(host, probe, placeholderTunnel(host.id), PreferredEditor::vscode, false).subtitle, c.subtitle);
    }

    // A Windows hint picks the pc icon, and otherwise the server-rack icon. With two aliases the
    // title is the first alias followed by the rest in parentheses, "win (win-lan)".
    SSHHostConfig windows = makeHost(true);
    windows.aliases = {"win", "win-lan"};
    const HeroModel hero = heroModel(windows, makeProbe(windows, ProbeHealth::unknown), placeholderTunnel(windows.id),
                                     PreferredEditor::vscode, false);
    EXPECT_EQ(hero.iconSymbol, Symbol::pc);
    EXPECT_EQ(hero.title, "win (win-lan)");
    const SSHHostConfig posix = makeHost(false);
    EXPECT_EQ(heroModel(posix, makeProbe(posix, ProbeHealth::unknown), placeholderTunnel(posix.id),
                        PreferredEditor::vscode, false)
                  .iconSymbol,
              Symbol::serverRack);
}

TEST(TelemetryHero, ActionButtonsFollowEditorTunnelAndRemoteDesktop)
{
    struct Case {
        std::string name;
        bool windows;
        bool remoteDesktop;
        PreferredEditor editor;
        TunnelRuntimeState tunnel;
        std::string tunnelText;
        Symbol tunnelSymbol;
        bool tunnelProminent;
        bool showsRemoteDesktop;
    };
    const Uuid id = Uuid::generate();
    // The tunnel button's text follows isDesiredActive: the placeholder reads start, while desired
    // but not running reads stop. The filled symbol and prominence appear only when running.
    // Remote desktop needs both a Windows host and an installed client, so neither the POSIX host
    // with a client nor the Windows host without one shows it.
    const std::vector<Case> cases{
        {"posix, client installed", false, true, PreferredEditor::vscode, placeholderTunnel(id), "启动保活隧道",
         Symbol::boltHorizontalCircle, false, false},
        {"windows, no client", true, false, PreferredEditor::cursor, placeholderTunnel(id), "启动保活隧道",
         Symbol::boltHorizontalCircle, false, false},
        {"windows, client, wanted tunnel", true, true, PreferredEditor::antigravity,
         tunnelState(id, true, false, false), "停止保活隧道",
         Symbol::boltHorizontalCircle, false, true},
        {"running tunnel", false, false, PreferredEditor::vscode,
         tunnelState(id, true, false, true, 4242, 3), "停止保活隧道",
         Symbol::boltHorizontalCircleFill, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SSHHostConfig host = makeHost(c.windows);
        const HeroModel hero =
            heroModel(host, makeProbe(host, ProbeHealth::connected), c.tunnel, c.editor, c.remoteDesktop);
        std::vector<std::string> ids;
        for (const ButtonSpec& button : hero.buttons)
            ids.push_back(button.id);
        // The five actions always come in this order; remote desktop, when shown, is appended as
        // the sixth.
        std::vector<std::string> expected{heroAction::terminal, heroAction::editor, heroAction::tunnel, heroAction::ping,
                                          heroAction::diagnostics};
        if (c.showsRemoteDesktop)
            expected.push_back(heroAction::remoteDesktop);
        EXPECT_EQ(ids, expected);

        // The terminal button does not vary with any case field.
        EXPECT_EQ(hero.buttons[0], (ButtonSpec{heroAction::terminal, "打开终端 SSH", Symbol::terminalFill, true, Tint::accentCyan, false}));
        // The editor label is the editor's raw value plus a fixed suffix, so each PreferredEditor
        // value yields its own text.
        EXPECT_EQ(hero.buttons[1].text, std::string(rawValue(c.editor)) + " 远程开发");
        EXPECT_EQ(hero.buttons[1].symbol, Symbol::chevronLeftForwardslashChevronRight);
        EXPECT_EQ(hero.buttons[2], (ButtonSpec{heroAction::tunnel, c.tunnelText, c.tunnelSymbol, c.tunnelProminent,
                                               Tint::connectedPrimary, false}));
        EXPECT_EQ(hero.buttons[3].text, "Tailscale Ping");
        EXPECT_EQ(hero.buttons[4].text, "复制 SSH 诊断");
        if (c.showsRemoteDesktop) {
            EXPECT_EQ(hero.buttons[5], (ButtonSpec{heroAction::remoteDesktop, "远程桌面", Symbol::display, false, Tint::accentCyan, false}));
        }
    }
}

TEST(TelemetryHero, MetricTiles)
{
    SSHHostConfig host = makeHost();
    PortForwardRule on;
    on.isEnabled = true;
    PortForwardRule off;
    off.isEnabled = false;
    // Three rules with two enabled. The tunnel tile's subtitle counts only enabled rules, giving
    // "2 条映射待命".
    host.portForwards = {on, off, on};

    // No probe yet: every figure waits.
    HeroModel hero = heroModel(host, placeholderProbe(host, someTime), placeholderTunnel(host.id),
                               PreferredEditor::vscode, false);
    // With the placeholder probe, the RTT, jitter and uptime values read "--". The zero loss still
    // prints "0%", and the empty samples give a count of 0. The undesired placeholder tunnel reads
    // not started, with a secondary tint.
    EXPECT_EQ(hero.tiles[0], (TileSpec{"实时 RTT 延迟", "--", "等待 TCP 响应", Symbol::speedometer, Tint::accentCyan}));
    EXPECT_EQ(hero.tiles[1], (TileSpec{"链路抖动 (Jitter)", "--", "丢包率 0%", Symbol::waveformPath, Tint::accentIndigo}));
    EXPECT_EQ(hero.tiles[2], (TileSpec{"窗口在线率", "--", "最近 0 次探测", Symbol::checkmarkCircle, Tint::connectedPrimary}));
    EXPECT_EQ(hero.tiles[3], (TileSpec{"后台保活守护", "未启动", "2 条映射待命", Symbol::shieldCheckered, Tint::secondary}));

    HostProbeSnapshot probe = makeProbe(host, ProbeHealth::connected);
    // Worked figures: latest 12.34 gives "12.3 ms", average 10.05 gives "10.1 ms", jitter 1.96
    // gives "2.0 ms", loss 12.5 gives "12%" and uptime 87.5 gives "88%". The eight default samples
    // matter only for their count.
    probe.latestRTTMs = 12.34;
    probe.avgRTTMs = 10.05;
    probe.jitterMs = 1.96;
    probe.packetLossPercent = 12.5;
    probe.uptimePercent = 87.5;
    probe.samples.resize(8);
    const Date retryAt = Date(std::chrono::seconds(1'800'000'060));
    // A wanted tunnel that is neither connecting nor running, after 6 reconnects, with an exit
    // message and a next retry time.
    const auto waitingTunnel = [&](const Uuid& id) {
        TunnelRuntimeState waiting = tunnelState(id, true, false, false, std::nullopt, 6);
        waiting.lastExitMessage = "Error: remote port forwarding failed for listen port 43101";
        waiting.nextRetryAt = retryAt;
        return waiting;
    };
    struct TunnelCase {
        TunnelRuntimeState tunnel;
        std::string value;
        std::string subtitle;
        Tint accent;
    };
    // Only the running tunnel shows PID and reconnect count and takes the connected tint.
    // Connecting and the can't-start case fall back to the enabled-mapping count.
    const std::vector<TunnelCase> tunnels{
        {tunnelState(host.id, true, false, true, 4242, 3), "运行中", "PID 4242 · 重连 3次", Tint::connectedPrimary},
        {tunnelState(host.id, true, true, false), "连接中", "2 条映射待命", Tint::secondary},
        // Waiting: when the next try comes; wanted with none to come, no wait is shown.
        {waitingTunnel(host.id), "等待重连", "下次重试 " + standardTimeText(retryAt), Tint::secondary},
        {tunnelState(host.id, true, false, false, std::nullopt, 1), "无法启动", "2 条映射待命", Tint::secondary},
    };
    for (const TunnelCase& c : tunnels) {
        SCOPED_TRACE(c.value);
        // The probe stays the same across cases, so tiles 0 to 2 must come out the same whatever
        // the tunnel state.
        hero = heroModel(host, probe, c.tunnel, PreferredEditor::vscode, false);
        EXPECT_EQ(hero.tiles[0].value, "12.3 ms");
        EXPECT_EQ(hero.tiles[0].subtitle, "均值 10.1 ms");
        EXPECT_EQ(hero.tiles[1].value, "2.0 ms");
        EXPECT_EQ(hero.tiles[1].subtitle, "丢包率 12%"); // %.0f rounds half to even
        EXPECT_EQ(hero.tiles[2].value, "88%");
        EXPECT_EQ(hero.tiles[2].subtitle, "最近 8 次探测");
        EXPECT_EQ(hero.tiles[3].value, c.value);
        EXPECT_EQ(hero.tiles[3].subtitle, c.subtitle);
        EXPECT_EQ(hero.tiles[3].accent, c.accent);
    }

    // With no forwards at all, the count reads zero rather than the subtitle disappearing.
    host.portForwards.clear();
    EXPECT_EQ(heroModel(host, probe, placeholderTunnel(host.id), PreferredEditor::vscode, false).tiles[3].subtitle,
              "0 条映射待命");
}

// What the popover says of a wanted tunnel that waits: what failed and when it tries next, never a wait that is not on.
TEST(TelemetryTunnel, WaitTextSaysWhatFailedAndWhenTheNextTryComes)
{
    const Uuid id = Uuid::generate();
    const Date retryAt = Date(std::chrono::seconds(1'800'000'060));
    const std::string failed = "Error: remote port forwarding failed for listen port 43101 · 远端端口 43101 已被占用或不允许监听";
    // Takes the state by value and returns the changed copy, so each case starts from a fresh
    // tunnelState.
    const auto with = [&](TunnelRuntimeState state, std::optional<std::string> message, std::optional<Date> retry) {
        state.lastExitMessage = std::move(message);
        state.nextRetryAt = retry;
        return state;
    };
    struct Case {
        const char* name;
        TunnelRuntimeState tunnel;
        std::optional<std::string> retry;
        std::optional<std::string> wait;
    };
    const std::string next = "下次重试 " + standardTimeText(retryAt);
    // Retry text appears only for a desired tunnel that is neither connecting nor running and has
    // nextRetryAt set. Wait text joins the retry text and exit message with " · ", or shows
    // whichever one exists. A stopped tunnel shows nothing, even with a message and a retry time
    // set.
    const Case cases[] = {
        {"waiting", with(tunnelState(id, true, false, false), failed, retryAt), next, next + " · " + failed},
        {"waiting, nothing said", with(tunnelState(id, true, false, false), std::nullopt, retryAt), next, next},
        {"no try to come", with(tunnelState(id, true, false, false), failed, std::nullopt), std::nullopt, failed},
        {"connecting", with(tunnelState(id, true, true, false), std::nullopt, std::nullopt), std::nullopt, std::nullopt},
        {"running", with(tunnelState(id, true, false, true, 4242, 3), std::nullopt, std::nullopt), std::nullopt,
         std::nullopt},
        {"stopped with its last word", with(tunnelState(id, false, false, false), failed, retryAt), std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions return optionals, and nullopt means the popover has no line to show.
        EXPECT_EQ(nextRetryText(c.tunnel), c.retry);
        EXPECT_EQ(tunnelWaitText(c.tunnel), c.wait);
    }
}

TEST(TelemetryNetworkCard, VerdictCellsAndSummary)
{
    TailscaleNetworkSnapshot healthy;
    // The chained assignment sets all four flags true.
    healthy.available = healthy.udp = healthy.ipv4 = healthy.ipv6 = true;
    healthy.nearestDERP = 1;
    healthy.nearestDERPLatencyMs = 12.6;
    healthy.fetchedAt = someTime;
    // The captive and no-UDP snapshots copy the healthy one, so each differs from it only in the
    // fields named after.
    TailscaleNetworkSnapshot captive = healthy;
    captive.captivePortal = true;
    TailscaleNetworkSnapshot noUdp = healthy;
    noUdp.udp = false;
    noUdp.ipv6 = false;
    noUdp.nearestDERPLatencyMs.reset();
    TailscaleNetworkSnapshot failed = TailscaleNetworkSnapshot::empty();
    failed.errorMessage = "netcheck 超时";
    failed.nearestDERPLatencyMs = 30; // a latency shows whatever `available` says

    struct Case {
        std::string name;
        TailscaleNetworkSnapshot network;
        Tint tint;
        std::string verdict;
        std::array<std::string, 4> values;
        std::array<Tint, 3> iconTints;
        std::string summary;
    };
    // Only the healthy snapshot gets the connected tint and the good verdict. A captive portal or
    // missing UDP warns, and the empty and failed checks stay secondary. UDP off reads limited in
    // the warning tint, and IPv6 off reads not enabled in secondary. A latency of 12.6 gives "13
    // ms" and a cleared one gives "--". The captive-portal summary wins over the UDP summary, and
    // a failed check shows its error message.
    const std::vector<Case> cases{
        {"initial", TailscaleNetworkSnapshot::empty(), Tint::secondary, "需要关注", {"--", "--", "--", "--"},
         {Tint::secondary, Tint::secondary, Tint::secondary}, "等待网络检查"},
        {"healthy", healthy, Tint::connectedPrimary, "适合稳定连接", {"可用", "可用", "可用", "13 ms"},
         {Tint::connectedPrimary, Tint::connectedPrimary, Tint::connectedPrimary}, "UDP 可用 · 最近 DERP #1 · 13 ms"},
        {"captive portal", captive, Tint::warningPrimary, "需要关注", {"可用", "可用", "可用", "13 ms"},
         {Tint::connectedPrimary, Tint::connectedPrimary, Tint::connectedPrimary}, "检测到 Captive Portal"},
        {"no udp, no ipv6", noUdp, Tint::warningPrimary, "需要关注", {"受限", "可用", "未启用", "--"},
         {Tint::warningPrimary, Tint::connectedPrimary, Tint::secondary}, "UDP 不可用，连接可能依赖 DERP"},
        {"check unavailable", failed, Tint::secondary, "需要关注", {"--", "--", "--", "30 ms"},
         {Tint::secondary, Tint::secondary, Tint::secondary}, "netcheck 超时"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NetworkModel model = networkModel(c.network);
        EXPECT_EQ(model.tint, c.tint);
        EXPECT_EQ(model.verdict, c.verdict);
        EXPECT_EQ(model.verdictSymbol,
                  c.verdict == "适合稳定连接" ? Symbol::checkmarkCircleFill : Symbol::exclamationmarkTriangleFill);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(model.cells[i].value, c.values[i]) << i;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(model.cells[i].iconTint, c.iconTints[i]) << i;
        // The DERP cell's icon tint is the same in every case, unlike the first three cells.
        EXPECT_EQ(model.cells[3].iconTint, Tint::accentIndigo);
        EXPECT_EQ(model.summary, c.summary);
        // The time line is built from fetchedAt even for the initial, never-fetched snapshot.
        EXPECT_EQ(model.checkedAt, "检查于 " + shortTimeText(c.network.fetchedAt));
    }
    // Titles and symbols are fixed, so they are checked once on the healthy snapshot.
    const NetworkModel model = networkModel(healthy);
    EXPECT_EQ((std::array<std::string, 4>{model.cells[0].title, model.cells[1].title, model.cells[2].title,
                                          model.cells[3].title}),
              (std::array<std::string, 4>{"UDP", "IPv4", "IPv6", "最近 DERP"}));
    EXPECT_EQ((std::array<Symbol, 4>{model.cells[0].symbol, model.cells[1].symbol, model.cells[2].symbol,
                                          model.cells[3].symbol}),
              (std::array<Symbol, 4>{Symbol::antennaRadiowavesLeftAndRight, Symbol::globe, Symbol::sixCircle,
                                          Symbol::arrowTriangle2Circlepath}));
}

TEST(TelemetryTimes, TimesOfDayCarryNoDate)
{
    // Expectations come from QDateTime in local time, so the test holds in any time zone the
    // machine uses.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    const std::string standard = standardTimeText(someTime);
    const std::string shortText = shortTimeText(someTime);
    EXPECT_NE(standard.find(QString::number(local.time().second()).rightJustified(2, QLatin1Char('0')).toStdString()),
              std::string::npos)
        << standard;
    for (const std::string& text : {standard, shortText}) {
        EXPECT_EQ(text.find(std::to_string(local.date().year())), std::string::npos) << text;
        EXPECT_NE(text.find(QString::number(local.time().minute()).rightJustified(2, QLatin1Char('0')).toStdString()),
                  std::string::npos)
            << text;
    }
    // Both texts hold the zero-padded minute and neither holds the year. The short form must be
    // the shorter string.
    EXPECT_LT(shortText.size(), standard.size());
}

TEST(TelemetryBanner, ShownOnlyForUnhealthyProbedHosts)
{
    // Looping over allCases means a value added to ProbeHealth is expected to hide the banner
    // unless it is listed here.
    for (const ProbeHealth health : allCases<ProbeHealth>()) {
        const bool expected = health == ProbeHealth::tcpReadyAuthPending || health == ProbeHealth::portRefused
                              || health == ProbeHealth::unreachable || health == ProbeHealth::probing;
        EXPECT_EQ(showsFaultFixBanner(health), expected) << rawValue(health);
    }
}

TEST(TelemetryBanner, ButtonsForEachStateOnWindowsAndElsewhere)
{
    struct Case {
        ProbeHealth health;
        bool windows;
        bool key;
        bool wake;
        std::vector<std::string> buttons;
    };
    // Non-Windows hosts get no buttons for any health. On Windows, only unreachable adds a wake
    // button first, reading wake when wake is set up and set-up otherwise. The key flag picks the
    // copy-script button over make-key. The guide is always last.
    const std::vector<Case> cases{
        {ProbeHealth::unreachable, true, true, true, {"WoL 远程唤醒开机", "复制管理员开启脚本", "查看图文引导"}},
        {ProbeHealth::unreachable, true, false, false, {"设置 WoL 远程唤醒", "先生成本机公钥", "查看图文引导"}},
        {ProbeHealth::unreachable, true, true, false, {"设置 WoL 远程唤醒", "复制管理员开启脚本", "查看图文引导"}},
        {ProbeHealth::unreachable, true, false, true, {"WoL 远程唤醒开机", "先生成本机公钥", "查看图文引导"}},
        {ProbeHealth::portRefused, true, true, true, {"复制管理员开启脚本", "查看图文引导"}},
        {ProbeHealth::portRefused, true, false, true, {"先生成本机公钥", "查看图文引导"}},
        {ProbeHealth::tcpReadyAuthPending, true, true, true, {"复制管理员开启脚本", "查看图文引导"}},
        {ProbeHealth::probing, true, false, false, {"先生成本机公钥", "查看图文引导"}},
        {ProbeHealth::unreachable, false, true, true, {}},
        {ProbeHealth::portRefused, false, false, false, {}},
        {ProbeHealth::probing, false, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.health)) + (c.windows ? " windows" : " posix") + (c.key ? " key" : "")
                     + (c.wake ? " wol" : ""));
        const SSHHostConfig host = makeHost(c.windows);
        const BannerModel banner = bannerModel(host, makeProbe(host, c.health), c.key, c.wake);
        EXPECT_EQ(buttonTexts(banner.buttons), c.buttons);
        // Symbol and title depend only on whether the port was refused. With no error hint, the
        // detail is a fixed fallback.
        const bool refused = c.health == ProbeHealth::portRefused;
        EXPECT_EQ(banner.symbol, refused ? Symbol::wrenchAndScrewdriverFill : Symbol::exclamationmarkOctagonFill);
        EXPECT_EQ(banner.title, refused ? "检测到 Windows 尚未启动 OpenSSH 服务 (22 端口拒绝连接)" : "链路诊断提醒");
        EXPECT_EQ(banner.detail, "请检查 Windows 服务与网络状态。");
    }

    const SSHHostConfig host = makeHost(true);
    HostProbeSnapshot probe = makeProbe(host, ProbeHealth::unreachable);
    probe.errorHint = "Tailscale 节点离线";
    // An error hint on the probe replaces the fallback detail.
    const BannerModel banner = bannerModel(host, probe, true, true);
    EXPECT_EQ(banner.detail, "Tailscale 节点离线");
    // The wake button is prominent in the warning tint. Among the buttons checked, only the guide
    // and set-up-wake have the trailing flag true and prominence off.
    EXPECT_EQ(banner.buttons[0], (ButtonSpec{bannerAction::wake, "WoL 远程唤醒开机", Symbol::powerCircleFill, true,
                                             Tint::warningPrimary, false}));
    EXPECT_EQ(banner.buttons[1], (ButtonSpec{bannerAction::copyPairingScript, "复制管理员开启脚本", Symbol::docOnDocFill,
                                             true, Tint::health, false}));
    EXPECT_EQ(banner.buttons[2],
              (ButtonSpec{bannerAction::guide, "查看图文引导", std::nullopt, false, Tint::accentCyan, true}));
    const BannerModel without = bannerModel(host, probe, false, false);
    EXPECT_EQ(without.buttons[0],
              (ButtonSpec{bannerAction::setUpWake, "设置 WoL 远程唤醒", Symbol::powerCircle, false, Tint::accentCyan, true}));
    EXPECT_EQ(without.buttons[1],
              (ButtonSpec{bannerAction::makeKey, "先生成本机公钥", Symbol::keyFill, true, Tint::health, false}));
}

TEST(TelemetryPipeline, StageCellsKeepOrderWithStatusColoursAndSymbols)
{
    const std::vector<DiagnosticStage> stages{
        {"tailscale", "网络目标", "P2P 直连", DiagnosticStepStatus::passed},
        {"route", "往返延迟", "RTT 12 ms", DiagnosticStepStatus::warning},
        {"tcp", "SSH 端口", "拒绝连接", DiagnosticStepStatus::failed},
        {"auth", "密钥登录", "等待", DiagnosticStepStatus::pending},
    };
    // Order is kept, and each status maps to one symbol and tint: passed to a green check, warning
    // to a triangle, failed to a danger cross, and pending to a secondary clock.
    EXPECT_EQ(pipelineCells(stages),
              (std::vector<StageCellSpec>{
                  {"tailscale", "网络目标", "P2P 直连", Symbol::checkmarkCircleFill, Tint::connectedPrimary},
                  {"route", "往返延迟", "RTT 12 ms", Symbol::exclamationmarkTriangleFill, Tint::warningPrimary},
                  {"tcp", "SSH 端口", "拒绝连接", Symbol::xmarkCircleFill, Tint::dangerPrimary},
                  {"auth", "密钥登录", "等待", Symbol::clockFill, Tint::secondary},
              }));
    // No stages gives no cells.
    EXPECT_TRUE(pipelineCells({}).empty());
    EXPECT_EQ(pipelineHeaderText(someTime), "上次检测: " + standardTimeText(someTime));
}

TEST(TelemetryChartCard, WindowCountsEverySample)
{
    std::vector<LatencySample> samples(3);
    // The window text counts every sample, including empty input and samples with no RTT.
    EXPECT_EQ(sampleWindowText({}), "采样窗口: 最近 0 次");
    EXPECT_EQ(sampleWindowText(samples), "采样窗口: 最近 3 次");
    EXPECT_FALSE(hasAnyRTT(samples)); // an unreachable-only window: counted, but no chart
    // Default samples have no RTT; setting one is enough for hasAnyRTT to turn true.
    samples[1].rttMs = 4.2;
    EXPECT_TRUE(hasAnyRTT(samples));
}

TEST(TelemetryEvents, NewestSixOfAllHostsWithSeverityColours)
{
    const std::vector<std::pair<EventSeverity, Tint>> severities{{EventSeverity::info, Tint::accentCyan},
                                                                 {EventSeverity::success, Tint::connectedPrimary},
                                                                 {EventSeverity::warning, Tint::warningPrimary},
                                                                 {EventSeverity::error, Tint::dangerPrimary}};
    std::vector<ConnectionEvent> events;
    for (int i = 0; i < 8; ++i) {
        // Event i is i seconds older than someTime, so index 0 is newest. Hosts alternate win and
        // nas, and the severities cycle through all four.
        events.push_back({Uuid::generate(), someTime - std::chrono::seconds(i), i % 2 ? "nas" : "win",
                          severities[static_cast<std::size_t>(i) % 4].first, "title " + std::to_string(i),
                          "detail " + std::to_string(i)});
    }
    // The count text reports every event, not just the six rows shown.
    EXPECT_EQ(eventCountText(events.size()), "8 条记录");
    EXPECT_EQ(eventCountText(0), "0 条记录");
    const std::vector<EventRowSpec> rows = eventRows(events);
    // Eight newest-first events yield six rows, and row i matches event i, so rows keep the input
    // order.
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, events[i].id);
        EXPECT_EQ(rows[i].dotTint, severities[i % 4].second);
        // The host name is wrapped in square brackets, and the dot tint follows the severity
        // table.
        EXPECT_EQ(rows[i].host, i % 2 ? "[nas]" : "[win]");
        EXPECT_EQ(rows[i].title, events[i].title);
        EXPECT_EQ(rows[i].detail, events[i].detail);
        EXPECT_EQ(rows[i].time, standardTimeText(events[i].timestamp));
    }
    // An empty event list gives no rows.
    EXPECT_TRUE(eventRows({}).empty());
}

} // namespace
} // namespace tw::telemetry
