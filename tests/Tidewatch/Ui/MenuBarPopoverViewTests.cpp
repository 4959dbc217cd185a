// The tray popover: what it shows for no host, one host, many hosts, a host
// never probed and the Windows recovery cases, and the store call behind
// each of its buttons.

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/LiveTelemetryModel.h"
#include "Ui/Views/MenuBarPopoverView.h"
#include "Ui/Windows/ApplicationQuit.h"

#include "ActionTestSupport.h"
#include "ShellTestSupport.h"

#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include <QVBoxLayout>


namespace tw::test {
namespace {

// Each test calls make first; until then rig, store and toasts are empty, which TearDown checks
// before shutting the store down.
class PopoverTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<ToastRecorder> toasts;
    // Counts closeRequested signals from every popover made by view().
    int closes = 0;

    void make(const std::string& config)
    {
        // The ssh config is written before the rig and store are built, so the store starts with
        // the hosts in it.
        ASSERT_TRUE(home.write(".ssh/config", config));
        rig = std::make_unique<UiRig>(home);
        store = rig->makeStore();
        toasts = std::make_unique<ToastRecorder>(*store);
    }

    void TearDown() override
    {
        if (store)
            store->shutdown();
        // The quit handler is cleared after each test, so a handler installed by one test does not
        // stay for the next.
        setQuitHandler({});
    }

    std::unique_ptr<MenuBarPopoverView> view()
    {
        // Every popover is wired to the close counter and shown before the test looks at it.
        auto made = std::make_unique<MenuBarPopoverView>(*store);
        QObject::connect(made.get(), &MenuBarPopoverView::closeRequested, [this] { ++closes; });
        made->show();
        return made;
    }

    static void click(const QWidget& root, const char* name)
    {
        auto* button = child<QAbstractButton>(root, name);
        // An ASSERT here leaves only this helper, so the calling test goes on and fails on its
        // later checks.
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }
};

TEST_F(PopoverTest, WithoutHostsOnlyHeaderDividerAndFooter)
{
    // An empty ssh config leaves the store with no hosts.
    make("");
    auto popover = view();
    // The popover's width is fixed at 356.
    EXPECT_EQ(popover->width(), 356);
    EXPECT_EQ(textOf(*popover, "productName"), "Tidewatch");
    EXPECT_FALSE(shown(*popover, "hostCard"));
    EXPECT_FALSE(shown(*popover, "hostChips"));
    EXPECT_FALSE(shown(*popover, "tailscaleBadge"));
    EXPECT_TRUE(shown(*popover, "divider"));
    EXPECT_TRUE(shown(*popover, "reprobeButton"));
    EXPECT_TRUE(shown(*popover, "openConsoleButton"));
    EXPECT_TRUE(shown(*popover, "quitButton"));
    EXPECT_EQ(child(*popover, "quitButton")->toolTip().toStdString(), "退出 Tidewatch");

    // The badge follows the tailnet's own node.
    TailscaleSnapshot tailnet = store->tailscale();
    TailscalePeer self;
    self.tailscaleIPs = {"100.64.0.1"};
    tailnet.selfNode = self;
    store->setTailscale(tailnet);
    EXPECT_TRUE(shown(*popover, "tailscaleBadge"));
    EXPECT_EQ(child<GlassBadgePill>(*popover, "tailscaleBadge")->text().toStdString(), "TS 100.64.0.1");
}

TEST_F(PopoverTest, OneHostNeverProbed)
{
    make(hostBlock("office", "127.0.0.2", 2222, "ada"));
    auto popover = view();
    EXPECT_TRUE(shown(*popover, "hostCard"));
    EXPECT_FALSE(shown(*popover, "hostChips"));
    EXPECT_EQ(textOf(*popover, "hostTitle"), store->hosts()[0].displayTitle());
    // The address is user@host:port.
    EXPECT_EQ(textOf(*popover, "hostAddress"), "ada@127.0.0.2:2222");
    // Before any probe the latency line shows the never-probed text, with no hint and a still dot.
    EXPECT_EQ(textOf(*popover, "latencyText"), "等待探测");
    EXPECT_FALSE(shown(*popover, "errorHint"));
    EXPECT_EQ(textOf(*popover, "tunnelButton"), "保活隧道");
    EXPECT_FALSE(child<LiquidGlassButton>(*popover, "tunnelButton")->buttonStyle().prominent);
    EXPECT_FALSE(child<LivePulseDot>(*popover, "healthDot")->isAnimating());
    EXPECT_FALSE(shown(*popover, "connectingNote"));
    EXPECT_FALSE(shown(*popover, "recoveryButton"));

    // A probe arrives: latency with a space, the hint, a pulsing dot.
    HostProbeSnapshot probe = probeOf(store->hosts()[0], ProbeHealth::connected, 38.4);
    probe.errorHint = "提示";
    store->setProbesByHostID({{probe.hostID, probe}});
    // 38.4 ms is shown as whole milliseconds with a space before the unit.
    EXPECT_EQ(textOf(*popover, "latencyText"), "38 ms");
    EXPECT_TRUE(shown(*popover, "errorHint"));
    EXPECT_TRUE(child<LivePulseDot>(*popover, "healthDot")->isAnimating());

    // The tunnel's state drives its button and the note.
    TunnelRuntimeState tunnel;
    tunnel.hostID = probe.hostID;
    tunnel.isDesiredActive = true;
    tunnel.isConnecting = true;
    store->setTunnelsByHostID({{tunnel.hostID, tunnel}});
    EXPECT_EQ(textOf(*popover, "tunnelButton"), "停隧道");
    EXPECT_FALSE(child<LiquidGlassButton>(*popover, "tunnelButton")->buttonStyle().prominent);
    EXPECT_TRUE(shown(*popover, "connectingNote"));
    EXPECT_EQ(textOf(*popover, "connectingText"), "正在确认 SSH 连接，目标恢复在线后会自动继续");
    tunnel.isConnecting = false;
    tunnel.isRunning = true;
    store->setTunnelsByHostID({{tunnel.hostID, tunnel}});
    EXPECT_TRUE(child<LiquidGlassButton>(*popover, "tunnelButton")->buttonStyle().prominent);
    EXPECT_FALSE(shown(*popover, "connectingNote"));

    // Between two tries the note says what failed and when the next one comes.
    tunnel.isRunning = false;
    tunnel.lastExitMessage = "Error: remote port forwarding failed for listen port 43101 · 远端端口 43101 已被占用或不允许监听";
    // A fixed instant, so the expected text does not depend on when the test runs.
    tunnel.nextRetryAt = Date(std::chrono::seconds(1'800'000'060));
    store->setTunnelsByHostID({{tunnel.hostID, tunnel}});
    EXPECT_TRUE(shown(*popover, "connectingNote"));
    EXPECT_EQ(textOf(*popover, "connectingText"),
              "下次重试 " + telemetry::standardTimeText(*tunnel.nextRetryAt) + " · " + *tunnel.lastExitMessage);
    EXPECT_EQ(textOf(*popover, "tunnelButton"), "停隧道");
    popover->adjustSize();
    keepForGallery(renderWidget(*popover, QColor(22, 26, 36)), "menu-bar-popover-waiting");
    // Stopped, its last word stays in the state, but nothing waits.
    tunnel.isDesiredActive = false;
    store->setTunnelsByHostID({{tunnel.hostID, tunnel}});
    EXPECT_FALSE(shown(*popover, "connectingNote"));
}

TEST_F(PopoverTest, FiveHostsShowFourChipsThatSelect)
{
    std::string config;
    for (const char* alias : {"h1", "h2", "h3", "h4", "h5"})
        config += hostBlock(alias, "127.0.0.2");
    make(config);
    auto popover = view();
    EXPECT_TRUE(shown(*popover, "hostChips"));
    // Only four chips exist for five hosts; the first is prominent because the first host is the
    // selected one.
    for (int index = 0; index < 4; ++index) {
        const std::string name = "hostChip" + std::to_string(index);
        EXPECT_TRUE(shown(*popover, name.c_str()));
        EXPECT_EQ(textOf(*popover, name.c_str()), "h" + std::to_string(index + 1));
        EXPECT_EQ(child<LiquidGlassButton>(*popover, name.c_str())->buttonStyle().prominent, index == 0) << name;
    }
    EXPECT_EQ(child(*popover, "hostChip4"), nullptr);

    click(*popover, "hostChip2");
    EXPECT_EQ(store->selectedHostID(), store->hosts()[2].id);
    EXPECT_EQ(textOf(*popover, "hostAddress"), "127.0.0.2:22");
    EXPECT_TRUE(child<LiquidGlassButton>(*popover, "hostChip2")->buttonStyle().prominent);
    EXPECT_FALSE(child<LiquidGlassButton>(*popover, "hostChip0")->buttonStyle().prominent);
    EXPECT_EQ(closes, 0);
}

TEST_F(PopoverTest, RecoveryButtonForWindowsHosts)
{
    make(hostBlock("win-office", "127.0.0.2", 22, "ada") + hostBlock("lab", "127.0.0.3"));
    const SSHHostConfig windows = store->hosts()[0];
    const SSHHostConfig posix = store->hosts()[1];
    // The host aliased "win-office" must carry the Windows hint and the other must not, or the
    // cases below test nothing.
    ASSERT_TRUE(windows.isWindowsHint);
    ASSERT_FALSE(posix.isWindowsHint);
    auto popover = view();

    // Unreachable without a stored address: nothing to offer.
    setProbe(*store, windows, ProbeHealth::unreachable);
    EXPECT_FALSE(shown(*popover, "recoveryButton"));

    store->setWOLMAC("84:1B:77:AA:BB:CC", windows);
    EXPECT_TRUE(shown(*popover, "recoveryButton"));
    EXPECT_EQ(textOf(*popover, "recoveryButton"), "WoL 远程唤醒开机");

    // Refused before the machine has a key: make one.
    store->setMacPublicKey(std::nullopt);
    setProbe(*store, windows, ProbeHealth::portRefused);
    EXPECT_EQ(textOf(*popover, "recoveryButton"), "先生成本机公钥");

    // With a key: the administrator script for the host's own user.
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAITest me@here";
    store->setMacPublicKey(key);
    EXPECT_EQ(textOf(*popover, "recoveryButton"), "一键复制 Windows 开启脚本");
    // With a key, a click copies windowsAdminPairingScript for that key and the host's own user
    // through the platform, and confirms with a toast.
    click(*popover, "recoveryButton");
    ASSERT_EQ(rig->platform->copiedTexts.size(), 1u);
    EXPECT_EQ(rig->platform->copiedTexts[0].toStdString(),
              BootstrapScriptBuilder::windowsAdminPairingScript(key, "ada"));
    EXPECT_EQ(toasts->last(), (Toast{"已复制 Windows 管理员开启脚本", false}));

    // A POSIX host never gets one.
    store->setSelectedHostID(posix.id);
    // For a host without the Windows hint neither failure brings up the button.
    for (ProbeHealth health : {ProbeHealth::unreachable, ProbeHealth::portRefused}) {
        setProbe(*store, posix, health);
        EXPECT_FALSE(shown(*popover, "recoveryButton"));
    }
}

TEST_F(PopoverTest, KeyButtonMakesTheKeyPair)
{
    // (The wake button is not clicked here: its packets would leave on the
    // machine's real interfaces.)
    make(hostBlock("win-office", "127.0.0.2", 22, "ada"));
    auto popover = view();
    store->setMacPublicKey(std::nullopt);
    setProbe(*store, store->hosts()[0], ProbeHealth::portRefused);
    click(*popover, "recoveryButton");
    // Key generation runs asynchronously, so the test waits up to 30 seconds for the store to hold
    // a public key.
    EXPECT_TRUE(spinUntil([&] { return store->macPublicKey().has_value(); }, 30000));
    // The key pair is written into the temporary home's .ssh folder.
    EXPECT_TRUE(pathExists(home.file(".ssh/id_ed25519.pub")));
    EXPECT_EQ(textOf(*popover, "recoveryButton"), "一键复制 Windows 开启脚本");
}

TEST_F(PopoverTest, ActionButtonsCallTheStore)
{
    make(hostBlock("office", "127.0.0.2") + hostBlock("lab", "127.0.0.3"));
    auto popover = view();

    // The terminal opens for the selected first host, whose alias shows in the script, and the
    // popover asks to close.
    click(*popover, "terminalButton");
    ASSERT_EQ(rig->platform->terminalScripts.size(), 1u);
    EXPECT_NE(rig->platform->terminalScripts[0].toStdString().find("tidewatch-terminal-office"), std::string::npos);
    EXPECT_EQ(closes, 1);

    // The tunnel button toggles start and stop, each with its own toast, and neither closes the
    // popover.
    click(*popover, "tunnelButton");
    EXPECT_EQ(toasts->last(), (Toast{"已启动 office 保活守护隧道", false}));
    EXPECT_EQ(textOf(*popover, "tunnelButton"), "停隧道");
    click(*popover, "tunnelButton");
    EXPECT_EQ(toasts->last(), (Toast{"已停止 office 后台隧道", false}));
    EXPECT_EQ(closes, 1);

    click(*popover, "reprobeButton");
    // The reprobe finishes asynchronously; its completion toast is awaited for up to 20 seconds.
    EXPECT_TRUE(spinUntil([&] { return toasts->last() == Toast{"已完成实时链路探测", false}; }, 20000));
    EXPECT_EQ(closes, 1);

    // Without the request installed only the popover closes.
    click(*popover, "openConsoleButton");
    EXPECT_EQ(closes, 2);
    int opened = 0;
    // With the request installed, one click calls it once and still closes the popover.
    store->setOnOpenMainWindowRequested([&] { ++opened; });
    click(*popover, "openConsoleButton");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closes, 3);

    int quits = 0;
    setQuitHandler([&] { ++quits; });
    // The quit button goes through the installed quit handler, so the test process keeps running.
    click(*popover, "quitButton");
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace tw::test

namespace tw::test {
namespace {

TEST_F(PopoverTest, RendersOnItsBackdrop)
{
    // Three hosts, a tailnet self node, a refused first host with a hint and a stored key put the
    // popover in one of its fullest states.
    make(hostBlock("win-office", "127.0.0.2", 22, "ada") + hostBlock("lab", "127.0.0.3") + hostBlock("nas", "127.0.0.4"));
    TailscaleSnapshot tailnet = store->tailscale();
    TailscalePeer self;
    self.tailscaleIPs = {"100.64.0.1"};
    tailnet.selfNode = self;
    store->setTailscale(tailnet);
    HostProbeSnapshot probe = probeOf(store->hosts()[0], ProbeHealth::portRefused, 3.2);
    probe.errorHint = "端口 22 拒绝连接：Windows 上的 OpenSSH 服务可能未启动";
    store->setProbesByHostID({{probe.hostID, probe}});
    store->setMacPublicKey("ssh-ed25519 AAAA test");

    // A filled dark backdrop with zero margins, so the rendered image is the popover's own size on
    // the colour it is shown against.
    QWidget backdrop;
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, QColor(22, 26, 36));
    backdrop.setPalette(palette);
    backdrop.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&backdrop);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* popover = new MenuBarPopoverView(*store, &backdrop);
    layout->addWidget(popover);
    backdrop.adjustSize();
    backdrop.show();
    // Gives queued layout and paint events 50 ms before the render.
    spinFor(50);
    const QImage image = renderWidget(backdrop, QColor(22, 26, 36));
    keepForGallery(image, "menu-bar-popover");
    EXPECT_EQ(image.width(), 356);
    // The prominent terminal button is filled with the cyan accent.
    auto* terminal = child<QWidget>(*popover, "terminalButton");
    // The sample point is mapped into backdrop coordinates, 30 px left of the terminal button's
    // centre.
    const QPoint centre = terminal->mapTo(&backdrop, terminal->rect().center() - QPoint(30, 0));
    const QColor pixel = image.pixelColor(centre);
    // A cyan fill has more blue than red; the pixel's name is printed if it has not.
    EXPECT_GT(pixel.blue(), pixel.red()) << pixel.name().toStdString();
}

} // namespace
} // namespace tw::test
