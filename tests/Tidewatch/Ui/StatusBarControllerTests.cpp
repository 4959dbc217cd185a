// The tray icon: its glyph, colour and tooltip for each state of the
// selected host, its presence following the setting and the tray, and the
// popover it toggles.

#include "Ui/Windows/StatusBarController.h"
#include "Ui/DesignSystem/TWPalette.h"

#include "ShellTestSupport.h"
#include "SymbolPrinting.h"

#include <QSystemTrayIcon>
#include <QTimer>

namespace tw::test {
namespace {

// The fixture builds the store through UiRig. trayAvailable is read through the lambdas handed to
// each controller, so a test can make a tray appear or vanish without touching the store.
class StatusBarTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<AppStore> store;
    bool trayAvailable = true;

    // The config is written first, then the rig and store are built, then showMenuBarItem is
    // forced. If the write fails, ASSERT_TRUE returns from make early and leaves store null.
    void make(const std::string& config, bool menuBarItem = true)
    {
        ASSERT_TRUE(home.write(".ssh/config", config));
        rig = std::make_unique<UiRig>(home);
        store = rig->makeStore();
        TidewatchSettings settings = store->settings();
        settings.showMenuBarItem = menuBarItem;
        store->setSettings(settings);
    }

    // at() throws for an index past the parsed hosts instead of reading out of range.
    SSHHostConfig host(std::size_t index) const { return store->hosts().at(index); }

    // This is a read-modify-write of the whole record, so only showMenuBarItem changes and every
    // other field keeps the store's value.
    void setMenuBarItem(bool on)
    {
        TidewatchSettings settings = store->settings();
        settings.showMenuBarItem = on;
        store->setSettings(settings);
    }
};

// The cases run in order against one store, so each arrange builds on the ones before it. "other
// host selected" shows " lab · 9ms" only because the second case gave lab a connected probe of
// 9.0. host(0) is office-pc, the first block in the config.
TEST_F(StatusBarTest, LabelFollowsTheSelectedHostsState)
{
    make(hostBlock("office-pc", "127.0.0.2") + hostBlock("lab", "127.0.0.3"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string title;
        Symbol symbol;
        ProbeHealth status;
    };
    // A latency, when present, replaces the state text even for refused or unreachable hosts (12.2
    // shows 12ms). Without one, unreachable shows 离线, refused shows 22关 and every other state
    // shows --.
    const std::vector<Case> cases = {
        {"never probed", [] {}, " office-pc · --", Symbol::linkCircle, ProbeHealth::unknown},
        {"another host connected",
         [&] { setProbe(*store, host(1), ProbeHealth::connected, 9.0); },
         " office-pc · --", Symbol::linkCircleFill, ProbeHealth::connected},
        {"connected with latency",
         [&] { setProbe(*store, host(0), ProbeHealth::connected, 38.4); },
         " office-pc · 38ms", Symbol::linkCircleFill, ProbeHealth::connected},
        {"unreachable without latency",
         [&] { setProbe(*store, host(0), ProbeHealth::unreachable); },
         " office-pc · 离线", Symbol::exclamationmarkTriangleFill, ProbeHealth::unreachable},
        {"refused without latency",
         [&] { setProbe(*store, host(0), ProbeHealth::portRefused); },
         " office-pc · 22关", Symbol::exclamationmarkTriangleFill, ProbeHealth::portRefused},
        {"refused with latency",
         [&] { setProbe(*store, host(0), ProbeHealth::portRefused, 12.2); },
         " office-pc · 12ms", Symbol::exclamationmarkTriangleFill, ProbeHealth::portRefused},
        {"unreachable with latency",
         [&] { setProbe(*store, host(0), ProbeHealth::unreachable, 250.0); },
         " office-pc · 250ms", Symbol::exclamationmarkTriangleFill, ProbeHealth::unreachable},
        {"port open, key pending",
         [&] { setProbe(*store, host(0), ProbeHealth::tcpReadyAuthPending); },
         " office-pc · --", Symbol::linkCircle, ProbeHealth::tcpReadyAuthPending},
        {"probing", [&] { setProbe(*store, host(0), ProbeHealth::probing); }, " office-pc · --", Symbol::linkCircle,
         ProbeHealth::probing},
        {"other host selected",
         [&] { store->setSelectedHostID(host(1).id); },
         " lab · 9ms", Symbol::linkCircleFill, ProbeHealth::connected},
    };
    for (const Case& c : cases) {
        c.arrange();
        const auto label = StatusBarController::label(*store);
        EXPECT_EQ(label.title, c.title) << c.name;
        EXPECT_EQ(label.symbol, c.symbol) << c.name;
        EXPECT_EQ(label.status, c.status) << c.name;
        // The colour is never set per case: it is always checked as the palette colour for the
        // case's status.
        EXPECT_EQ(label.colour, TWPalette::color(c.status)) << c.name;
    }
}

TEST_F(StatusBarTest, WithoutHostsTheLabelNamesSSH)
{
    // With an empty config there is no host to name, so the title falls back to SSH with no
    // latency.
    make("");
    const auto label = StatusBarController::label(*store);
    EXPECT_EQ(label.title, " SSH · --");
    EXPECT_EQ(label.symbol, Symbol::linkCircle);
}

TEST_F(StatusBarTest, IconIsThereExactlyWhileTheSettingIsOnAndATrayExists)
{
    make(hostBlock("office-pc", "127.0.0.2"), false);
    // The controller asks this predicate whether a tray exists. It captures this, so later changes
    // to trayAvailable take effect.
    StatusBarController controller([this] { return trayAvailable; });
    controller.attach(store.get());
    // The setting is off at attach, so no QSystemTrayIcon is created at all.
    EXPECT_EQ(controller.trayIcon(), nullptr);

    setMenuBarItem(true);
    // The icon follows the settings change asynchronously, hence the spin rather than an immediate
    // check.
    ASSERT_TRUE(spinUntil([&] { return controller.trayIcon() != nullptr; }));
    EXPECT_TRUE(controller.isTrayIconVisible());
    EXPECT_EQ(controller.trayIcon()->toolTip().toStdString(), " office-pc · --");
    EXPECT_FALSE(controller.trayIcon()->icon().isNull());

    // Relabelled in place on a probe.
    QSystemTrayIcon* icon = controller.trayIcon();
    // A new probe relabels the existing icon: the pointer checked afterwards is the same object,
    // and only its tooltip and symbol change.
    setProbe(*store, host(0), ProbeHealth::connected, 21.0);
    ASSERT_TRUE(spinUntil([&] { return icon->toolTip() == QStringLiteral(" office-pc · 21ms"); }));
    EXPECT_EQ(controller.trayIcon(), icon);
    EXPECT_EQ(controller.currentLabel().symbol, Symbol::linkCircleFill);

    // A renamed host shows its new alias.
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("office-mac", "127.0.0.2")));
    // Reloading the config renames the host, and the tooltip follows the new alias without any
    // reselection.
    store->reloadConfigFromDisk();
    ASSERT_TRUE(spinUntil([&] { return icon->toolTip().startsWith(QStringLiteral(" office-mac")); }));

    setMenuBarItem(false);
    ASSERT_TRUE(spinUntil([&] { return controller.trayIcon() == nullptr; }));
    EXPECT_FALSE(controller.isTrayIconVisible());

    // Without a tray nothing shows, whatever the setting.
    trayAvailable = false;
    // With the setting on but no tray, the 30 ms spin gives the controller a chance to act, and
    // still no icon may exist.
    setMenuBarItem(true);
    spinFor(30);
    EXPECT_EQ(controller.trayIcon(), nullptr);
    EXPECT_FALSE(controller.isTrayIconVisible());
    trayAvailable = true;
    // Turning the setting off and on again once the tray is back brings the icon up.
    setMenuBarItem(false);
    setMenuBarItem(true);
    EXPECT_TRUE(spinUntil([&] { return controller.isTrayIconVisible(); }));
}

TEST_F(StatusBarTest, ClickTogglesAFreshPopoverThatOutlivesTheIcon)
{
    make(hostBlock("office-pc", "127.0.0.2"));
    StatusBarController controller([] { return true; });
    controller.attach(store.get());
    ASSERT_NE(controller.trayIcon(), nullptr);

    // The first toggle opens a popover. The second closes it, and the QPointer covers both hiding
    // and deletion. The third must create a different widget.
    controller.togglePopover();
    QPointer<QWidget> first = controller.popover();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->width(), StatusBarController::popoverWidth);
    EXPECT_TRUE(first->windowFlags() & Qt::Popup);

    controller.togglePopover();
    EXPECT_TRUE(spinUntil([&] { return first.isNull() || !first->isVisible(); }));

    controller.togglePopover();
    ASSERT_NE(controller.popover(), nullptr);
    // first.data() may be null if the old popover was deleted. It still differs from the new one,
    // which is the point being checked.
    EXPECT_NE(controller.popover(), first.data());
    EXPECT_TRUE(controller.popover()->isVisible());

    // Switching the item off leaves an open popover open.
    setMenuBarItem(false);
    // The icon goes away but the popover stays open, so it is closed by hand to end the test.
    ASSERT_TRUE(spinUntil([&] { return controller.trayIcon() == nullptr; }));
    EXPECT_TRUE(controller.popover()->isVisible());
    controller.popover()->close();
}

TEST_F(StatusBarTest, ATrayThatAppearsLaterIsTakenUpWhileTheSettingIsOn)
{
    make(hostBlock("office-pc", "127.0.0.2"));
    trayAvailable = false;
    StatusBarController controller([this] { return trayAvailable; });
    // A 40 ms poll interval keeps the tray watch fast enough for the spins below.
    controller.setTrayPollInterval(40);
    controller.attach(store.get());
    EXPECT_EQ(controller.trayIcon(), nullptr);
    // The setting is on and no tray exists, so the controller is waiting, which means the watch is
    // running.
    EXPECT_TRUE(controller.isWaitingForTray());

    // The panel starts: nothing in the store changes, the icon shows all the same.
    trayAvailable = true;
    // Nothing in the store changes here: only the poll can notice that the tray appeared.
    ASSERT_TRUE(spinUntil([&] { return controller.isTrayIconVisible(); }));
    EXPECT_FALSE(controller.isWaitingForTray());

    // Switched off, nobody waits for a tray.
    trayAvailable = false;
    // With the setting off, the controller stops waiting even though no tray exists. Turning it
    // back on with no tray resumes the wait.
    setMenuBarItem(false);
    ASSERT_TRUE(spinUntil([&] { return controller.trayIcon() == nullptr; }));
    EXPECT_FALSE(controller.isWaitingForTray());
    setMenuBarItem(true);
    ASSERT_TRUE(spinUntil([&] { return controller.isWaitingForTray(); }));
}

TEST_F(StatusBarTest, WithoutATrayProbesDoNotAskTheDisplayAndTheWatchSlowsDown)
{
    make(hostBlock("office-pc", "127.0.0.2"));
    int asked = 0;
    // This predicate counts every question asked about the tray and always answers no.
    StatusBarController controller([&] {
        ++asked;
        return false;
    });
    controller.setTrayPollInterval(40);
    controller.attach(store.get());
    ASSERT_TRUE(controller.isWaitingForTray());
    // The baseline is taken after attach, since attach itself may ask.
    const int afterAttach = asked;

    // Every probe result of a cycle: none asks about a tray (the watch does).
    QTimer* watch = controller.findChild<QTimer*>();
    // The watch is the controller's first QTimer child.
    ASSERT_TRUE(watch);
    watch->stop();
    // Restarting the watch at 60 seconds keeps it from firing during the probes, so any increase
    // in asked could only come from probe handling.
    watch->start(60'000);
    for (double latency : {10.0, 11.0, 12.0, 13.0})
        setProbe(*store, host(0), ProbeHealth::connected, latency);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, afterAttach);

    // Each look that finds no tray waits twice as long, up to eight times the first wait.
    watch->start(40);
    // Restarted at 40 ms, the interval doubles on each miss: 40 to 80 to 160 to 320, which is
    // eight times the first wait. That takes at least three misses, hence at least three more
    // questions.
    ASSERT_TRUE(spinUntil([&] { return watch->interval() == 40 * StatusBarController::trayPollSlowdown; }));
    EXPECT_TRUE(controller.isWaitingForTray());
    EXPECT_GE(asked, afterAttach + 3);
}

TEST_F(StatusBarTest, ThePopoverGrowsWithItsContentAndStaysAtItsAnchor)
{
    make(hostBlock("office-pc", "127.0.0.2"));
    StatusBarController controller([] { return true; });
    controller.attach(store.get());
    setProbe(*store, host(0), ProbeHealth::connected, 20.0);
    controller.togglePopover();
    QPointer<QWidget> popover = controller.popover();
    ASSERT_NE(popover, nullptr);
    // Flushing posted events applies pending layout requests before the height and bottom edge are
    // measured.
    QCoreApplication::sendPostedEvents();
    const int before = popover->height();
    const int bottom = popover->geometry().bottom();
    const QRect available = popover->screen()->availableGeometry();
    // Every visible child without its own layout must be at least as tall as its minimum size
    // hint. Widgets with layouts are skipped because their height comes from their children.
    const auto nothingSquashed = [&] {
        for (QWidget* widget : popover->findChildren<QWidget*>()) {
            if (widget->isVisibleTo(popover) && widget->minimumSizeHint().isValid() && !widget->layout()) {
                EXPECT_GE(widget->height(), widget->minimumSizeHint().height()) << widget->objectName().toStdString();
            }
        }
    };

    // What comes with the host's state has its room already: the popover keeps its size.
    HostProbeSnapshot probe = probeOf(host(0), ProbeHealth::portRefused);
    // A long error hint for a refused port. The unchanged height checked below shows its room was
    // already reserved.
    probe.errorHint = "端口 22 拒绝连接：Windows 上的 OpenSSH 服务可能未启动，请以管理员身份运行配对脚本后重试";
    store->setProbesByHostID({{probe.hostID, probe}});
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(popover->height(), before);
    nothingSquashed();

    // A second host brings the host chips: the popover grows with them.
    home.write(".ssh/config", hostBlock("office-pc", "127.0.0.2") + hostBlock("lab", "127.0.0.3"));
    // The second host adds the host chips, and the popover grows within the available area
    // measured earlier.
    store->reloadConfigFromDisk();
    ASSERT_TRUE(spinUntil([&] { return popover->height() > before; }));
    nothingSquashed();
    EXPECT_TRUE(available.contains(popover->geometry()));
    // The fixed bottom edge is checked only when the popover started flush with the bottom of the
    // available area, where growing has to push its top upward.
    if (bottom == available.bottom()) {
        EXPECT_EQ(popover->geometry().bottom(), bottom);
    }
    popover->close();
}

TEST(StatusBarPopoverPlacement, StaysBesideTheIconAndOnScreen)
{
    // Worked example for the first case: QRect's centre x is (1000 + 1023) / 2 = 1011 in integer
    // steps, and 1011 - 178 = 833. The top y of 24 is just below the anchor's bottom row at 23. A
    // bottom tray gives y = 1056 - 420 = 636. On the right the x is clamped to 1920 - 356 = 1564,
    // and on the left the negative x is clamped to 0.
    const QSize size(356, 420);
    const QRect screen(0, 0, 1920, 1080);
    struct Case {
        const char* name;
        QRect anchor;
        QRect expected;
    };
    const std::vector<Case> cases = {
        {"below a top tray", QRect(1000, 0, 24, 24), QRect(QPoint(833, 24), size)},
        {"above a bottom tray", QRect(1000, 1056, 24, 24), QRect(QPoint(833, 1056 - 420), size)},
        {"kept inside the right edge", QRect(1900, 0, 20, 24), QRect(QPoint(1920 - 356, 24), size)},
        {"kept inside the left edge", QRect(0, 0, 20, 24), QRect(QPoint(0, 24), size)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusBarController::popoverGeometry(c.anchor, size, screen), c.expected) << c.name;
    // Taller than the screen: the top stays visible.
    EXPECT_EQ(StatusBarController::popoverGeometry(QRect(10, 10, 1, 1), QSize(300, 2000), screen).top(), 0);
}

} // namespace
} // namespace tw::test
