// The live telemetry tab on a store without monitoring whose state the tests
// set through the store's own setters: which cards show, what they say, what
// the buttons do (always to the host selected at the click), and that
// changes about other hosts leave the tab alone.

#include "Ui/Views/LiveTelemetryView.h"

#include "ActionTestSupport.h"
#include "UiTestSupport.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/LatencyChartWidget.h"
#include "Ui/Views/TelemetryPieces.h"

#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"
#include "SymbolPrinting.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>

namespace tw::test {
namespace {

// The QApplication exists before any store asks for an application object.
struct UiEnvironment : ::testing::Environment {
    void SetUp() override { uiApplication(); }
};
// AddGlobalTestEnvironment takes ownership of the environment, and Google Test runs its SetUp
// before the first test. The pointer is kept only so that the registration runs during static
// initialization.
const auto* const uiEnvironment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

SSHHostConfig makeHost(const std::string& alias, bool windows, std::int64_t port)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {alias};
    host.hostName = "127.0.0.1";
    host.user = windows ? "dev" : "admin";
    host.port = port;
    host.isWindowsHint = windows;
    return host;
}

// A sample counts as a success only when it has a round-trip time, so a sample without one is
// always a failure whatever the flag says. The trailing "LAN" is fixed for every sample built
// here.
LatencySample sample(Date at, std::optional<double> rtt, bool success = true)
{
    return {Uuid::generate(), at, rtt, success && rtt.has_value(), "LAN"};
}

// `rig` is not declared in this class; it comes from ActionTest, along with the clock and the
// recording platform the tests inspect.
class LiveTelemetryViewTest : public ActionTest {
protected:
    std::unique_ptr<AppStore> store;
    SSHHostConfig win;
    SSHHostConfig nas;

    LiveTelemetryViewTest()
    {
        // The store is built before the hosts are added. The document lists win before nas, which
        // makes win the first host; the fallback selection check in the first test depends on that
        // order.
        store = makeStore();
        // Ports nothing listens on: an action that probes finds them closed at once.
        win = makeHost("win", true, 1);
        nas = makeHost("nas", false, 2);
        SSHConfigDocument document;
        document.entries = {SSHConfigEntry::host(win), SSHConfigEntry::host(nas)};
        store->setSSHDocument(document);
        store->setSelectedHostID(win.id);
    }

    std::unique_ptr<LiveTelemetryView> makeView()
    {
        // Every view gets the same fixed size before any check. The gallery test later resizes to
        // the size hint instead.
        auto view = std::make_unique<LiveTelemetryView>(*store);
        view->resize(980, 1500);
        return view;
    }

    HostProbeSnapshot probeOf(const SSHHostConfig& host, ProbeHealth health)
    {
        // Starts from the placeholder probe stamped with the rig clock's current time and
        // overrides only its health. Callers then add stages or samples as they need.
        HostProbeSnapshot probe = telemetry::placeholderProbe(host, rig.clock->now());
        probe.health = health;
        return probe;
    }

    void setProbe(const HostProbeSnapshot& probe)
    {
        // Takes a copy of the whole map, replaces only this host's entry and sets the map back.
        // Other hosts' probes survive, and each call is a single store change the view can react
        // to.
        auto probes = store->probesByHostID();
        probes[probe.hostID] = probe;
        store->setProbesByHostID(probes);
    }

    template <typename W = QWidget>
    static W* child(const QWidget& view, const char* name)
    {
        // The check uses EXPECT, not ASSERT: a missing widget records a failure naming the object
        // name and the helper returns nullptr. Callers that dereference the result assert on it
        // first, as the framing loop does.
        W* found = view.findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static std::string textOf(const QWidget& view, const char* name)
    {
        const QLabel* label = child<QLabel>(view, name);
        // A missing label yields an empty string, so the comparison fails with a message rather
        // than the test dereferencing null.
        return label ? label->text().toStdString() : std::string();
    }
    // Null counts as not shown. It tests isHidden (the widget's own hide flag) rather than
    // isVisible, so the answer is meaningful for a view that was never put on screen.
    static bool shown(const QWidget* widget) { return widget && !widget->isHidden(); }

    // The texts of the shown buttons of one card, in layout order.
    static std::vector<std::string> shownButtons(const QWidget& card)
    {
        std::vector<std::string> texts;
        for (const LiquidGlassButton* button : card.findChildren<LiquidGlassButton*>()) {
            // Only the button and its direct parent are checked, which is enough to drop buttons
            // that sit in a hidden button column.
            if (!button->isHidden() && button->parentWidget() && !button->parentWidget()->isHidden())
                texts.push_back(button->text().toStdString());
        }
        return texts;
    }

    static void click(const QWidget& view, const char* name)
    {
        auto* button = child<QAbstractButton>(view, name);
        // An ASSERT inside a void helper returns from the helper only. The calling test keeps
        // running after a missing or hidden button, with the failure recorded.
        ASSERT_NE(button, nullptr);
        ASSERT_FALSE(button->isHidden()) << name;
        button->click();
    }
};

TEST_F(LiveTelemetryViewTest, CardsInOrderWithTheirFramingAndOnlyTheEmptyStateWithoutHosts)
{
    auto view = makeView();
    // Each entry holds an object name, the expected corner radius, the expected padding, and
    // whether the card carries a tint overlay.
    const std::vector<std::tuple<const char*, double, double, bool>> framing{
        {"heroCard", 22, 20, true},          {"networkCard", 18, 16, true},     {"faultFixBanner", 18, 16, true},
        {"pipelineCard", 18, 16, false},     {"latencyChartCard", 20, 18, false}, {"eventStreamCard", 20, 18, false},
    };
    QLayout* column = view->layout();
    // Starting at -1 lets the first card sit at index 0. Each later card must come after the one
    // before it in the view's top-level layout, and a card that is not directly in that layout
    // gets index -1 and fails.
    int previous = -1;
    for (const auto& [name, radius, padding, tinted] : framing) {
        auto* card = child<ConcentricContentCard>(*view, name);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->cornerRadius(), radius) << name;
        EXPECT_EQ(card->padding(), padding) << name;
        EXPECT_EQ(card->tintOverlay().has_value(), tinted) << name;
        const int index = column->indexOf(card);
        EXPECT_GT(index, previous) << name;
        previous = index;
    }
    // With two hosts in the document, the empty-state card stays hidden.
    EXPECT_FALSE(shown(child(*view, "telemetryEmptyCard")));

    // A selection that no longer exists shows the first host.
    store->setSelectedHostID(Uuid::generate());
    // win is the first entry in the document, so an unknown selection falls back to it.
    EXPECT_EQ(textOf(*view, "heroTitle"), "win");
    EXPECT_TRUE(shown(child(*view, "heroCard")));

    // An empty document shows the empty card with its title and hides every one of the six framed
    // cards.
    store->setSSHDocument(SSHConfigDocument{});
    EXPECT_TRUE(shown(child(*view, "telemetryEmptyCard")));
    EXPECT_EQ(textOf(*view, "telemetryEmptyTitle"), "左侧还没有选中的 SSH 主机");
    for (const auto& [name, radius, padding, tinted] : framing)
        EXPECT_FALSE(shown(child(*view, name))) << name;
}

TEST_F(LiveTelemetryViewTest, HostWithoutAProbeShowsTheFallBacks)
{
    auto view = makeView();
    // No probe has been set, so the tint, the icon and the pill all use their fallback looks.
    EXPECT_EQ(child<ConcentricContentCard>(*view, "heroCard")->tintOverlay(), TWPalette::secondary());
    EXPECT_EQ(child<HeroIconTile>(*view, "heroIcon")->color(), TWPalette::secondary());
    EXPECT_EQ(child<HeroIconTile>(*view, "heroIcon")->symbol(), Symbol::pc);
    auto* pill = child<GlassBadgePill>(*view, "heroHealthPill");
    EXPECT_EQ(pill->text().toStdString(), "等待探测");
    EXPECT_EQ(pill->systemImage(), Symbol::exclamationmarkTriangleFill);
    EXPECT_FALSE(shown(child(*view, "heroPathPill")));
    EXPECT_EQ(child<ElidedLabel>(*view, "heroSubtitle")->text().toStdString(), "dev@127.0.0.1:1  ·  准备探测目标系统信息");

    // The value and subtitle pairs are matched by index to the tile names on the next line.
    const std::vector<std::pair<std::string, std::string>> tiles{
        {"--", "等待 TCP 响应"}, {"--", "丢包率 0%"}, {"--", "最近 0 次探测"}, {"未启动", "0 条映射待命"}};
    const char* names[] = {"tileLatency", "tileJitter", "tileUptime", "tileTunnel"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto* tile = child<MetricReadoutTile>(*view, names[i]);
        EXPECT_EQ(tile->value().toStdString(), tiles[i].first) << names[i];
        EXPECT_EQ(tile->subtitle().toStdString(), tiles[i].second) << names[i];
    }
    EXPECT_FALSE(shown(child(*view, "faultFixBanner")));
    EXPECT_EQ(textOf(*view, "pipelineLastChecked"), "上次检测: " + telemetry::standardTimeText(rig.clock->now()));
    // Without a probe, the pipeline card holds no stage panels at all.
    EXPECT_TRUE(child<ConcentricContentCard>(*view, "pipelineCard")->findChildren<RoundedPanel*>().empty());
    EXPECT_EQ(textOf(*view, "sampleWindow"), "采样窗口: 最近 0 次");
    EXPECT_TRUE(shown(child(*view, "chartEmptyState")));
    EXPECT_FALSE(shown(child(*view, "latencyChart")));
}

TEST_F(LiveTelemetryViewTest, BannerAndItsButtonsFollowHealthHostKeyAndWakeAddress)
{
    auto view = makeView();
    struct Case {
        ProbeHealth health;
        bool windows;
        bool key;
        bool wake;
        std::vector<std::string> buttons; // empty: no column
        // The banner defaults to shown, so only the rows that end in false expect it hidden.
        bool banner = true;
    };
    // From the rows: connected and unknown hide the banner. A non-Windows host shows it with no
    // button column. A Windows host shows "WoL 远程唤醒开机" when it has a wake address and is
    // unreachable, and "设置 WoL 远程唤醒" when it is unreachable without one. It shows the copy-script
    // button when a key exists and "先生成本机公钥" when none does. The guide button comes last in every
    // Windows row.
    const std::vector<Case> cases{
        {ProbeHealth::connected, true, true, true, {}, false},
        {ProbeHealth::unknown, true, true, true, {}, false},
        {ProbeHealth::unreachable, true, true, true, {"WoL 远程唤醒开机", "复制管理员开启脚本", "查看图文引导"}},
        {ProbeHealth::unreachable, true, false, false, {"设置 WoL 远程唤醒", "先生成本机公钥", "查看图文引导"}},
        {ProbeHealth::portRefused, true, true, false, {"复制管理员开启脚本", "查看图文引导"}},
        {ProbeHealth::tcpReadyAuthPending, true, false, true, {"先生成本机公钥", "查看图文引导"}},
        {ProbeHealth::probing, true, true, true, {"复制管理员开启脚本", "查看图文引导"}},
        {ProbeHealth::portRefused, false, true, true, {}},
        {ProbeHealth::unreachable, false, false, true, {}},
    };
    // Every case reuses one view and sets the selection, key and metadata afresh. The probes map
    // keeps the other host's probe from earlier cases, and the banner must ignore it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.health)) + (c.windows ? " windows" : " posix") + (c.key ? " key" : "")
                     + (c.wake ? " wol" : ""));
        const SSHHostConfig& host = c.windows ? win : nas;
        store->setSelectedHostID(host.id);
        store->setMacPublicKey(c.key ? std::optional<std::string>("ssh-ed25519 AAAA test@box") : std::nullopt);
        std::map<std::string, HostMeta> meta;
        if (c.wake)
            meta[host.primaryAlias()] = HostMeta{"AA:BB:CC:DD:EE:FF", ""};
        store->setHostMetaByAlias(meta);
        setProbe(probeOf(host, c.health));

        auto* banner = child<ConcentricContentCard>(*view, "faultFixBanner");
        // ASSERT ends this case when the visibility is wrong, so the buttons of a hidden banner
        // are never compared.
        ASSERT_EQ(shown(banner), c.banner);
        if (!c.banner)
            continue;
        EXPECT_EQ(banner->tintOverlay(), TWPalette::color(c.health));
        EXPECT_EQ(shownButtons(*banner), c.buttons);
        EXPECT_EQ(shown(child(*view, "bannerButtons")), !c.buttons.empty());
        // Only portRefused switches the title and symbol; the detail text is the same for every
        // case that shows the banner.
        const bool refused = c.health == ProbeHealth::portRefused;
        EXPECT_EQ(textOf(*view, "bannerTitle"),
                  refused ? "检测到 Windows 尚未启动 OpenSSH 服务 (22 端口拒绝连接)" : "链路诊断提醒");
        EXPECT_EQ(child<SymbolView>(*view, "bannerSymbol")->symbol(),
                  refused ? Symbol::wrenchAndScrewdriverFill : Symbol::exclamationmarkOctagonFill);
        EXPECT_EQ(child<SymbolView>(*view, "bannerSymbol")->color(), TWPalette::color(c.health));
        EXPECT_EQ(textOf(*view, "bannerDetail"), "请检查 Windows 服务与网络状态。");
    }
}

TEST_F(LiveTelemetryViewTest, HeroButtonsActOnTheHostSelectedAtTheClick)
{
    auto view = makeView();
    ToastRecorder toasts(*store);

    // The view last drew win; the selection moves to nas without the view hearing of it.
    {
        // QSignalBlocker silences the store's signals until the end of this scope. The view never
        // learns that nas is now selected, as the hero title still reading "win" shows.
        const QSignalBlocker quiet(store.get());
        store->setSelectedHostID(nas.id);
    }
    EXPECT_EQ(textOf(*view, "heroTitle"), "win");

    // Every click below must act on nas, the current selection, not on win, the host the view last
    // drew. The diagnostics button copies a verbose ssh command ending in nas's alias.
    click(*view, telemetry::heroAction::diagnostics);
    ASSERT_FALSE(rig.platform->copiedTexts.empty());
    EXPECT_EQ(rig.platform->copiedTexts.back().toStdString(), "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 nas");

    click(*view, telemetry::heroAction::terminal);
    // Exactly one terminal script is expected, and it must mention nas.
    ASSERT_EQ(rig.platform->terminalScripts.size(), 1u);
    EXPECT_NE(rig.platform->terminalScripts[0].toStdString().find("nas"), std::string::npos);

    click(*view, telemetry::heroAction::editor);
    // The opened URL is recorded under a mutex and can arrive later. The test therefore polls
    // under the lock and reads the last URL under it again.
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(rig.platform->urlMutex);
        return !rig.platform->openedUrls.empty();
    }));
    {
        std::lock_guard lock(rig.platform->urlMutex);
        EXPECT_NE(rig.platform->openedUrls.back().toString().toStdString().find("nas"), std::string::npos);
    }

    click(*view, telemetry::heroAction::tunnel);
    // The toast is checked at once, while the tunnel state can arrive later, so it is polled for.
    // win must have no tunnel entry at all.
    EXPECT_EQ(toasts.last(), (Toast{"已启动 nas 保活守护隧道", false}));
    spinUntil([&] { return store->tunnelsByHostID().count(nas.id) > 0; });
    EXPECT_TRUE(store->tunnelsByHostID().at(nas.id).isDesiredActive);
    EXPECT_EQ(store->tunnelsByHostID().count(win.id), 0u);
    // Flips nas's tunnel once more, which leaves it as it was before the click.
    store->toggleTunnel(nas.id);

    click(*view, telemetry::heroAction::ping);
    // The ping's outcome varies by environment. Either a timeout event, a success event, or a
    // third toast ends the wait. settle runs before the fixture tears the store down.
    EXPECT_TRUE(spinUntil([&] { return eventTitled(*store, "Tailscale Ping 超时") || eventTitled(*store, "Tailscale Ping 成功")
                                       || toasts.toasts.size() > 2; }));
    settle(*store);
}

TEST_F(LiveTelemetryViewTest, RemoteDesktopOnlyForWindowsHostsWithAnRdpClientInstalled)
{
    {
        auto view = makeView();
        // The first view is built while no remote-desktop client is installed, and it is destroyed
        // when this scope ends.
        EXPECT_FALSE(shown(child(*view, telemetry::heroAction::remoteDesktop)));
    }
    // The client is installed before the second view is built.
    rig.platform->installedRemoteDesktop = RemoteDesktopClient{QStringLiteral("FreeRDP"), QStringLiteral("/usr/bin/xfreerdp")};
    auto view = makeView();
    EXPECT_TRUE(shown(child(*view, telemetry::heroAction::remoteDesktop)));
    // This is the complete list of shown hero buttons for a Windows host with a client, with
    // remote desktop last.
    EXPECT_EQ(shownButtons(*child(*view, "heroCard")),
              (std::vector<std::string>{"打开终端 SSH", "VS Code 远程开发", "启动保活隧道", "Tailscale Ping", "复制 SSH 诊断",
                                        "远程桌面"}));
    click(*view, telemetry::heroAction::remoteDesktop);
    // The launch uses the host name with port 3389, not the host's SSH port 1.
    EXPECT_EQ(rig.platform->remoteDesktopLaunches,
              (std::vector<std::pair<QString, QString>>{{QStringLiteral("FreeRDP"), QStringLiteral("127.0.0.1:3389")}}));
    // nas is not a Windows host, so selecting it hides the button on the same view.
    store->setSelectedHostID(nas.id);
    EXPECT_FALSE(shown(child(*view, telemetry::heroAction::remoteDesktop)));
}

TEST_F(LiveTelemetryViewTest, BannerButtonsCopyTheScriptMakeTheKeyWakeAndSwitchTheTab)
{
    auto view = makeView();
    ToastRecorder toasts(*store);
    store->setMacPublicKey(std::string("ssh-ed25519 AAAA test@box"));
    setProbe(probeOf(win, ProbeHealth::portRefused));

    click(*view, telemetry::bannerAction::copyPairingScript);
    ASSERT_FALSE(rig.platform->copiedTexts.empty());
    // The copied script must equal the one built from the stored key and win's user "dev".
    EXPECT_EQ(rig.platform->copiedTexts.back().toStdString(),
              BootstrapScriptBuilder::windowsAdminPairingScript("ssh-ed25519 AAAA test@box", "dev"));
    EXPECT_EQ(toasts.last(), (Toast{"已复制 Windows 管理员一键开启脚本", false}));

    // The tab is put back to telemetry before each click that switches tabs, so the check proves
    // the click moved it.
    store->setSelectedTab(WorkspaceTab::telemetry);
    click(*view, telemetry::bannerAction::guide);
    EXPECT_EQ(store->selectedTab(), WorkspaceTab::pairing);

    store->setSelectedTab(WorkspaceTab::telemetry);
    // An unreachable host with no wake address offers the set-up button, which also opens the
    // pairing tab.
    setProbe(probeOf(win, ProbeHealth::unreachable));
    click(*view, telemetry::bannerAction::setUpWake);
    EXPECT_EQ(store->selectedTab(), WorkspaceTab::pairing);

    // A wake address written in lowercase with dashes still brings up the WoL button.
    store->setHostMetaByAlias({{"win", HostMeta{"aa-bb-cc-dd-ee-ff", ""}}});
    EXPECT_EQ(shownButtons(*child(*view, "faultFixBanner")),
              (std::vector<std::string>{"WoL 远程唤醒开机", "复制管理员开启脚本", "查看图文引导"}));

    // Without a key the banner offers to make one; the new key swaps the button.
    store->setMacPublicKey(std::nullopt);
    click(*view, telemetry::bannerAction::makeKey);
    // Making a key finishes later, so the test waits until a key exists. The button list then
    // shows the copy-script button where "先生成本机公钥" stood.
    EXPECT_TRUE(spinUntil([&] { return store->macPublicKey().has_value(); }));
    EXPECT_EQ(shownButtons(*child(*view, "faultFixBanner")),
              (std::vector<std::string>{"WoL 远程唤醒开机", "复制管理员开启脚本", "查看图文引导"}));
}

TEST_F(LiveTelemetryViewTest, NetworkCardWithTheCheckUnavailableAndHealthy)
{
    auto view = makeView();
    const auto cellValue = [&](const char* name) {
        // Each network cell holds a label named "value". Its result is dereferenced without a
        // check.
        return child(*view, name)->findChild<QLabel*>(QStringLiteral("value"))->text().toStdString();
    };
    // Before any network snapshot, the verdict reads as needing attention, the tint is secondary
    // and every cell shows "--".
    EXPECT_EQ(child<GlassBadgePill>(*view, "networkVerdictPill")->text().toStdString(), "需要关注");
    EXPECT_EQ(child<ConcentricContentCard>(*view, "networkCard")->tintOverlay(), TWPalette::secondary());
    for (const char* name : {"networkCellUDP", "networkCellIPv4", "networkCellIPv6", "networkCellDERP"})
        EXPECT_EQ(cellValue(name), "--") << name;
    EXPECT_EQ(textOf(*view, "networkSummary"), "等待网络检查");

    TailscaleNetworkSnapshot network;
    // IPv6 is left at its default, so its cell reads "未启用".
    network.available = network.udp = network.ipv4 = true;
    network.nearestDERP = 3;
    network.nearestDERPLatencyMs = 12.6;
    network.fetchedAt = rig.clock->now();
    store->setNetwork(network);
    EXPECT_EQ(child<GlassBadgePill>(*view, "networkVerdictPill")->text().toStdString(), "适合稳定连接");
    EXPECT_EQ(child<GlassBadgePill>(*view, "networkVerdictPill")->systemImage(), Symbol::checkmarkCircleFill);
    EXPECT_EQ(child<ConcentricContentCard>(*view, "networkCard")->tintOverlay(), TWPalette::connectedPrimary());
    EXPECT_EQ(cellValue("networkCellUDP"), "可用");
    EXPECT_EQ(cellValue("networkCellIPv6"), "未启用");
    // 12.6 ms is shown rounded to a whole number: "13 ms".
    EXPECT_EQ(cellValue("networkCellDERP"), "13 ms");
    EXPECT_EQ(textOf(*view, "networkSummary"), "UDP 可用 · 最近 DERP #3 · 13 ms");
    EXPECT_EQ(textOf(*view, "networkCheckedAt"), "检查于 " + telemetry::shortTimeText(network.fetchedAt));

    click(*view, "networkCopyReportButton");
    ASSERT_FALSE(rig.platform->copiedTexts.empty());
    // Only the report's first character is checked: it must open a JSON-style object.
    EXPECT_EQ(rig.platform->copiedTexts.back().at(0), QLatin1Char('{'));
}

TEST_F(LiveTelemetryViewTest, PipelineChartAndEventsFollowTheProbeAndTheLog)
{
    auto view = makeView();
    HostProbeSnapshot probe = probeOf(win, ProbeHealth::portRefused);
    probe.stages = {{"tailscale", "网络目标", "LAN", DiagnosticStepStatus::passed},
                    {"route", "往返延迟", "1.2 ms", DiagnosticStepStatus::warning},
                    {"tcp", "SSH 端口", "拒绝连接", DiagnosticStepStatus::failed},
                    {"auth", "密钥登录", "等待", DiagnosticStepStatus::pending}};
    const Date now = rig.clock->now();
    probe.samples = {sample(now - std::chrono::seconds(8), std::nullopt), sample(now - std::chrono::seconds(4), std::nullopt)};
    setProbe(probe);

    // Each status maps to a symbol and colour. Passed is a green check, warning a triangle, failed
    // a red cross and pending a secondary clock. The stage's panel uses the same colour at 8%
    // opacity.
    const std::vector<std::pair<const char*, std::pair<Symbol, QColor>>> stages{
        {"stage_tailscale", {Symbol::checkmarkCircleFill, TWPalette::connectedPrimary()}},
        {"stage_route", {Symbol::exclamationmarkTriangleFill, TWPalette::warningPrimary()}},
        {"stage_tcp", {Symbol::xmarkCircleFill, TWPalette::dangerPrimary()}},
        {"stage_auth", {Symbol::clockFill, TWPalette::secondary()}}};
    for (const auto& [name, look] : stages) {
        auto* symbol = child(*view, name)->findChild<SymbolView*>(QStringLiteral("symbol"));
        EXPECT_EQ(symbol->symbol(), look.first) << name;
        EXPECT_EQ(symbol->color(), look.second) << name;
        EXPECT_EQ(child<RoundedPanel>(*view, name)->fill(), TWPalette::withOpacity(look.second, 0.08)) << name;
    }
    // Four stages have three chevrons between them.
    EXPECT_EQ(child(*view, "pipelineCard")->findChildren<SymbolView*>(QStringLiteral("stageChevron")).size(), 3);

    // Only unanswered samples: counted, but the empty state instead of the chart.
    EXPECT_EQ(textOf(*view, "sampleWindow"), "采样窗口: 最近 2 次");
    EXPECT_TRUE(shown(child(*view, "chartEmptyState")));
    // This sample has a round-trip time but is marked failed. A time alone is enough to replace
    // the empty state with the chart.
    probe.samples.push_back(sample(now, 3.5, false));
    setProbe(probe);
    EXPECT_FALSE(shown(child(*view, "chartEmptyState")));
    EXPECT_TRUE(shown(view->latencyChart()));
    // The chart receives every sample, the unanswered ones included.
    EXPECT_EQ(view->latencyChart()->samples(), probe.samples);

    EXPECT_EQ(textOf(*view, "eventCount"), "0 条记录");
    EXPECT_TRUE(shown(child(*view, "noEvents")));
    std::vector<ConnectionEvent> events;
    // Eight events alternate between win and nas, with timestamps now minus i seconds; only the
    // first is an error.
    for (int i = 0; i < 8; ++i)
        events.push_back({Uuid::generate(), now - std::chrono::seconds(i), i % 2 ? "nas" : "win",
                          i == 0 ? EventSeverity::error : EventSeverity::info, "事件 " + std::to_string(i), "细节"});
    store->setEvents(events);
    EXPECT_EQ(textOf(*view, "eventCount"), "8 条记录");
    EXPECT_FALSE(shown(child(*view, "noEvents")));
    // Row i matches events[i], the newest event first. Only the first six rows are checked.
    for (int i = 0; i < 6; ++i) {
        QWidget* row = child(*view, ("eventRow" + std::to_string(i)).c_str());
        EXPECT_TRUE(shown(row));
        EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("host"))->text().toStdString(), i % 2 ? "[nas]" : "[win]");
        EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("time"))->text().toStdString(),
                  telemetry::standardTimeText(events[static_cast<std::size_t>(i)].timestamp));
    }
    EXPECT_EQ(child(*view, "eventRow0")->findChild<ColorDot*>()->color(), TWPalette::dangerPrimary());
    // An error dot takes the danger colour and an info dot the cyan accent.
    EXPECT_EQ(child(*view, "eventRow1")->findChild<ColorDot*>()->color(), TWPalette::accentCyan());
}

TEST_F(LiveTelemetryViewTest, ChangesToAnotherHostLeaveTheTabAlone)
{
    auto view = makeView();
    HostProbeSnapshot shownProbe = probeOf(win, ProbeHealth::connected);
    shownProbe.samples = {sample(rig.clock->now() - std::chrono::seconds(4), 2.0), sample(rig.clock->now(), 2.5)};
    setProbe(shownProbe);
    // Showing the view lets the chart actually paint. The first wait is for the first paint, and
    // the second lets later queued updates finish before the counts are taken.
    view->show();
    spinUntil([&] { return view->latencyChart()->paintCount() > 0; });
    spinFor(100);
    const LiveTelemetryView::UpdateCounts before = view->updateCounts();
    const int paintsBefore = view->latencyChart()->paintCount();

    // A probe cycle in which only nas changed, its tunnel, its notes.
    HostProbeSnapshot other = probeOf(nas, ProbeHealth::unreachable);
    other.samples = {sample(rig.clock->now(), std::nullopt)};
    setProbe(other);
    // Beyond the probe, nas's tunnel state and its metadata change too. None of these touch win,
    // the shown host.
    store->setTunnelsByHostID({{nas.id, TunnelRuntimeState{nas.id, true, true, false, std::nullopt, 1, std::nullopt,
                                                            std::nullopt}}});
    store->setHostMetaByAlias({{"nas", HostMeta{"AA:BB:CC:DD:EE:01", ""}}});
    spinFor(100);
    // Neither any update count nor the chart's paint count may move.
    EXPECT_EQ(view->updateCounts(), before);
    EXPECT_EQ(view->latencyChart()->paintCount(), paintsBefore);

    // The shown host's new sample is one update of the figures and one new chart picture.
    shownProbe.samples.push_back(sample(rig.clock->now() + std::chrono::seconds(4), 3.0));
    // The new sample is four seconds ahead of the clock, which makes it the newest sample.
    shownProbe.latestRTTMs = 3.0;
    setProbe(shownProbe);
    EXPECT_TRUE(spinUntil([&] { return view->latencyChart()->paintCount() > paintsBefore; }));
    EXPECT_EQ(view->updateCounts().hero, before.hero + 1);
    EXPECT_EQ(view->updateCounts().chart, before.chart + 1);
    // Adding a sample must not rebuild the stage cells.
    EXPECT_EQ(view->updateCounts().stageCellBuilds, before.stageCellBuilds);
}

TEST_F(LiveTelemetryViewTest, RendersTheTab)
{
    const Date now = rig.clock->now();
    HostProbeSnapshot probe = probeOf(win, ProbeHealth::portRefused);
    TailscalePeer peer;
    peer.online = true;
    peer.relay = "tok";
    peer.active = true;
    probe.tailscalePeer = peer;
    probe.latestRTTMs = 3.2;
    probe.avgRTTMs = 4.1;
    probe.jitterMs = 0.8;
    probe.packetLossPercent = 5;
    probe.uptimePercent = 95;
    probe.sshBanner = "SSH-2.0-OpenSSH_for_Windows_9.5";
    probe.errorHint = "22 端口拒绝连接：请在 Windows 上启动 sshd 服务。";
    probe.stages = {{"tailscale", "网络目标", "DERP 中继 (tok)", DiagnosticStepStatus::passed},
                    {"route", "往返延迟", "RTT 3.2 ms", DiagnosticStepStatus::passed},
                    {"tcp", "SSH 端口", "22 拒绝连接", DiagnosticStepStatus::failed},
                    {"auth", "密钥登录", "未检测", DiagnosticStepStatus::pending}};
    // There are 60 samples, 4 s apart, ending now; for example, i = 0 sits at now minus 236 s.
    // Samples 20 and 41 have no time. The rest follow 3 + 2·sin(i/4) plus a step of 0.3 per i mod
    // 7, and from i = 55 on they are marked failed.
    for (int i = 0; i < 60; ++i) {
        const Date at = now - std::chrono::seconds(4 * (59 - i));
        if (i == 20 || i == 41)
            probe.samples.push_back(sample(at, std::nullopt));
        else
            probe.samples.push_back(sample(at, 3 + 2 * std::sin(i / 4.0) + (i % 7) * 0.3, i < 55));
    }
    setProbe(probe);
    TailscaleNetworkSnapshot network;
    network.available = network.udp = network.ipv4 = true;
    network.nearestDERP = 12;
    network.nearestDERPLatencyMs = 38.4;
    network.fetchedAt = now;
    store->setNetwork(network);
    store->setMacPublicKey(std::string("ssh-ed25519 AAAA test@box"));
    std::vector<ConnectionEvent> events;
    const EventSeverity severities[] = {EventSeverity::error, EventSeverity::warning, EventSeverity::success,
                                        EventSeverity::info};
    // Seven events are 37 s apart. nas gets i = 0, 3 and 6, and the severities cycle through the
    // four kinds in order.
    for (int i = 0; i < 7; ++i)
        events.push_back({Uuid::generate(), now - std::chrono::seconds(37 * i), i % 3 ? "win" : "nas", severities[i % 4],
                          i % 2 ? "状态变化：SSH 服务未开启" : "初始探测：SSH 已就绪", "RTT 3.2 ms · 127.0.0.1:22"});
    store->setEvents(events);

    // The view is built only after all state is set, so its first drawing already shows
    // everything.
    auto view = makeView();
    // Resizing to the size hint's height lets the whole column fit into the picture.
    view->resize(980, view->sizeHint().height());
    view->show();
    spinFor(250);
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(18, 22, 30));
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // The picture is saved only when the gallery folder variable is set; the assertion below only
    // checks that an image exists.
    keepForGallery(image, "telemetry-tab");
    EXPECT_FALSE(image.isNull());
}

} // namespace
} // namespace tw::test
