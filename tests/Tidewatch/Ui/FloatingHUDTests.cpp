// The floating pill: its status line for each state, the dot, its buttons,
// and the window that follows the HUD setting without ever taking focus.

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/FloatingPillHUDView.h"
#include "Ui/Windows/FloatingHUDController.h"

#include "ShellTestSupport.h"

#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>

namespace tw::test {
namespace {

TailscalePeer peerWithPath(TailscalePathMode mode)
{
    TailscalePeer peer;
    peer.id = "n1";
    peer.hostName = "office";
    peer.tailscaleIPs = {"100.64.0.2"};
    switch (mode) {
    case TailscalePathMode::directP2P:
        peer.online = true;
        peer.active = true;
        peer.curAddr = "192.168.1.5:41641";
        break;
    case TailscalePathMode::derpRelay:
        peer.online = true;
        peer.active = true;
        peer.relay = "fra";
        break;
    default:
        break;
    }
    return peer;
}

// Each case pairs a probe and health with the expected pill line. With a latency, the line shows
// the path label and the latency to one decimal: 12.34 gives 12.3, 80.06 gives 80.1 and 1.25 gives
// 1.2. The label is the peer's path when there is a peer, and TCP without one, even for a refused
// port. Without a latency, the health alone picks the text.
TEST(FloatingPillStatusLine, FollowsTheProbe)
{
    struct Case {
        const char* name;
        std::optional<HostProbeSnapshot> probe;
        ProbeHealth health;
        std::string expected;
    };
    SSHHostConfig host;
    host.aliases = {"office"};
    // Makes the snapshot for the host at the given health and latency, then sets its Tailscale
    // peer to the one given, so nullopt leaves it with none.
    auto with = [&](ProbeHealth health, std::optional<double> latency, std::optional<TailscalePeer> peer) {
        HostProbeSnapshot probe = probeOf(host, health, latency);
        probe.tailscalePeer = std::move(peer);
        return probe;
    };
    const std::vector<Case> cases = {
        {"direct path", with(ProbeHealth::connected, 12.34, peerWithPath(TailscalePathMode::directP2P)),
         ProbeHealth::connected, "P2P 直连 · 12.3 ms"},
        {"relayed", with(ProbeHealth::connected, 80.06, peerWithPath(TailscalePathMode::derpRelay)),
         ProbeHealth::connected, "DERP 中继 · 80.1 ms"},
        {"local network", with(ProbeHealth::connected, 3.0, std::nullopt), ProbeHealth::connected, "TCP · 3.0 ms"},
        {"refused with latency", with(ProbeHealth::portRefused, 1.25, std::nullopt), ProbeHealth::portRefused,
         "TCP · 1.2 ms"},
        {"connected", with(ProbeHealth::connected, std::nullopt, std::nullopt), ProbeHealth::connected, "SSH 已就绪"},
        {"key pending", with(ProbeHealth::tcpReadyAuthPending, std::nullopt, std::nullopt),
         ProbeHealth::tcpReadyAuthPending, "端口畅通 · 待密钥"},
        {"refused", with(ProbeHealth::portRefused, std::nullopt, std::nullopt), ProbeHealth::portRefused,
         "SSH 服务未开启"},
        {"unreachable", with(ProbeHealth::unreachable, std::nullopt, std::nullopt), ProbeHealth::unreachable,
         "主机不可达"},
        {"probing", with(ProbeHealth::probing, std::nullopt, std::nullopt), ProbeHealth::probing, "探测中..."},
        {"never probed", std::nullopt, ProbeHealth::unknown, "等待探测"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FloatingPillHUDView::statusSubtitle(c.probe, c.health), c.expected) << c.name;

    // allCases covers every ProbeHealth value, so a value added later is checked too: only
    // connected and probing pulse.
    for (ProbeHealth health : allCases<ProbeHealth>())
        EXPECT_EQ(FloatingPillHUDView::pulses(health),
                  health == ProbeHealth::connected || health == ProbeHealth::probing);
}

// make must run first, because setHUD and every test dereference store. The config is written into
// the temporary home before the rig and store are built from it.
class FloatingHUDTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<AppStore> store;

    void make(const std::string& config)
    {
        ASSERT_TRUE(home.write(".ssh/config", config));
        rig = std::make_unique<UiRig>(home);
        store = rig->makeStore();
    }

    // Writes the whole settings value back through setSettings, and the HUD controller reacts to
    // that call in the tests below.
    void setHUD(bool on)
    {
        TidewatchSettings settings = store->settings();
        settings.showFloatingHUD = on;
        store->setSettings(settings);
    }
};

TEST_F(FloatingHUDTest, PillShowsTheSelectedHostAndActsOnIt)
{
    make(hostBlock("office", "127.0.0.2") + hostBlock("lab", "127.0.0.3"));
    FloatingPillHUDView view(*store);
    // The pill has a fixed size of 328 by 60, the same size the controller's panel has below.
    EXPECT_EQ(view.size(), QSize(328, 60));
    EXPECT_EQ(textOf(view, "hostAlias"), "office");
    EXPECT_EQ(textOf(view, "statusLine"), "等待探测");
    EXPECT_EQ(view.health(), ProbeHealth::unknown);

    // The dot follows the health: the danger colour and no animation while unreachable, the
    // warning colour and animated while probing.
    setProbe(*store, store->hosts()[0], ProbeHealth::unreachable);
    EXPECT_EQ(textOf(view, "statusLine"), "主机不可达");
    EXPECT_EQ(view.health(), ProbeHealth::unreachable);
    auto* dot = child<LivePulseDot>(view, "healthDot");
    EXPECT_EQ(dot->color(), TWPalette::dangerPrimary());
    EXPECT_FALSE(dot->isAnimating());
    setProbe(*store, store->hosts()[0], ProbeHealth::probing);
    EXPECT_EQ(dot->color(), TWPalette::warningPrimary());
    EXPECT_TRUE(dot->isAnimating());
    // The same view updates its alias when the selection changes, without being rebuilt.
    store->setSelectedHostID(store->hosts()[1].id);
    EXPECT_EQ(textOf(view, "hostAlias"), "lab");

    // The recorded terminal script names lab, the host selected now, not the host shown when the
    // view was built.
    child<QAbstractButton>(view, "terminalButton")->click();
    ASSERT_EQ(rig->platform->terminalScripts.size(), 1u);
    EXPECT_NE(rig->platform->terminalScripts[0].toStdString().find("tidewatch-terminal-lab"), std::string::npos);

    // The expand button goes through the store's open-main-window handler, so a counter installed
    // there records the click.
    int opened = 0;
    store->setOnOpenMainWindowRequested([&] { ++opened; });
    child<QAbstractButton>(view, "expandButton")->click();
    EXPECT_EQ(opened, 1);
}

// With no hosts, the alias falls back to the app name, the status line waits for a probe and the
// terminal button is hidden.
TEST_F(FloatingHUDTest, WithoutHostsOnlyTheExpandButton)
{
    make("");
    FloatingPillHUDView view(*store);
    view.show();
    EXPECT_EQ(textOf(view, "hostAlias"), "Tidewatch");
    EXPECT_EQ(textOf(view, "statusLine"), "等待探测");
    EXPECT_FALSE(shown(view, "terminalButton"));
    EXPECT_TRUE(shown(view, "expandButton"));
    // Nothing installed: the expand button does nothing.
    child<QAbstractButton>(view, "expandButton")->click();
}

TEST_F(FloatingHUDTest, WindowFollowsTheSettingAndIsReused)
{
    make(hostBlock("office", "127.0.0.2"));
    FloatingHUDController controller;
    controller.attach(store.get());
    // No panel exists until the setting turns on, so the window is made on demand.
    EXPECT_EQ(controller.panel(), nullptr);

    setHUD(true);
    QWidget* panel = controller.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    // These flags and the tool type keep the pill above other windows, frameless, and out of
    // focus, even when it is shown.
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel->size(), QSize(328, 60));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred to the pixel (an even width has no middle pixel).
    EXPECT_LE(std::abs(panel->geometry().center().x() - available.center().x()), 1);
    // The panel sits 14 pixels below the top of the primary screen's available area.
    EXPECT_EQ(panel->geometry().top(), available.top() + 14);
    EXPECT_NE(QApplication::activeWindow(), panel);

    // Turning the setting off only hides the panel. The panel is moved here as a user's drag would
    // move it, to check the next show keeps that place and does not centre the panel again.
    setHUD(false);
    EXPECT_FALSE(panel->isVisible());
    panel->move(panel->pos() + QPoint(40, 30));
    const QPoint dragged = panel->pos();
    setHUD(true);
    EXPECT_EQ(controller.panel(), panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->pos(), dragged);
}

// A setting already on when attach runs shows the panel at once, with no change event needed.
TEST_F(FloatingHUDTest, ShownAtAttachWhenTheSettingIsOn)
{
    make(hostBlock("office", "127.0.0.2"));
    setHUD(true);
    FloatingHUDController controller;
    controller.attach(store.get());
    ASSERT_NE(controller.panel(), nullptr);
    EXPECT_TRUE(controller.panel()->isVisible());
}

} // namespace
} // namespace tw::test

namespace tw::test {
namespace {

TEST_F(FloatingHUDTest, RendersAsAGlassPill)
{
    make(hostBlock("office", "127.0.0.2"));
    HostProbeSnapshot probe = probeOf(store->hosts()[0], ProbeHealth::connected, 12.34);
    probe.tailscalePeer = peerWithPath(TailscalePathMode::directP2P);
    store->setProbesByHostID({{probe.hostID, probe}});
    FloatingPillHUDView view(*store);
    view.show();
    // Lets pending layout and paint work run before the capture.
    spinFor(50);
    // The capture is made over a solid backdrop, so a pixel outside the capsule keeps that exact
    // colour.
    const QImage image = renderWidget(view, QColor(22, 26, 36));
    keepForGallery(image, "floating-hud");
    EXPECT_EQ(textOf(view, "statusLine"), "P2P 直连 · 12.3 ms");
    // Outside the capsule's rounded end the backdrop shows; inside, the glass.
    EXPECT_EQ(image.pixelColor(5, 5), QColor(22, 26, 36));
    EXPECT_NE(image.pixelColor(160, 30), QColor(22, 26, 36));
}

// The pill is a translucent window: a step of its pulsing dot repaints the
// dot's own square, the glass beneath it included, and nothing else of the pill.
TEST_F(FloatingHUDTest, APulsingDotRepaintsOnlyItsSquareOfThePill)
{
    make(hostBlock("office", "127.0.0.2"));
    // A connected probe makes the dot pulse, which the next step checks.
    store->setProbesByHostID({{store->hosts()[0].id, probeOf(store->hosts()[0], ProbeHealth::connected, 12.34)}});
    FloatingPillHUDView view(*store);
    view.show();
    auto* dot = child<LivePulseDot>(view, "healthDot");
    ASSERT_TRUE(dot->isPulsing());
    // Flushes the paints caused by showing the view, so the recorder only sees repaints driven by
    // the pulse.
    deliverPendingEvents();
    PaintRecorder paints(view);
    // Waits for three paints of the dot, with 20000 as the time limit, so that more than one
    // animation step is recorded.
    ASSERT_TRUE(spinUntil([&] { return paints.paintsOf(dot) >= 3; }, 20000));
    EXPECT_TRUE(paints.paintedOnlyWithin(paints.areaOf(*dot))) << paints.describe();
}

} // namespace
} // namespace tw::test
