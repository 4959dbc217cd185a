// A click does what the button under it said: in every card whose buttons
// change with the state (the Wake-on-LAN card, the fault-fix banner, the tray
// popover, the remote tab's metrics and console, the tunnels tab), each
// button keeps its place when the state changes, and a button that appears
// takes no place another button held a moment before. Checked offscreen on
// each button's geometry before and after.

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/LiveTelemetryView.h"
#include "Ui/Views/MenuBarPopoverView.h"
#include "Ui/Views/PairingAndGuideView.h"
#include "Ui/Views/PortForwardMatrixView.h"
#include "Ui/Views/RemoteControlView.h"

#include "ShellTestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <sstream>

namespace tw::test {
namespace {

// Each visible button of the view and where it is, in the view's coordinates,
// by name (a name the view uses more than once is counted).
using Places = std::map<std::string, QRect>;

Places placesIn(const QWidget& view)
{
    Places places;
    std::map<std::string, int> seen;
    // findChildren walks all descendants, however deeply nested.
    for (const QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
        // isVisibleTo judges visibility relative to the view, so a button counts even while the
        // view itself is not on screen.
        if (!button->isVisibleTo(&view))
            continue;
        // The object name is preferred and the text is used only when the object name is empty.
        std::string name = (button->objectName().isEmpty() ? button->text() : button->objectName()).toStdString();
        // The first use of a name stays bare and later ones get "#1", "#2" and so on. Two buttons
        // both named OK become "OK" and "OK#1", so the same name compares by order of appearance.
        if (const int count = seen[name]++; count > 0)
            name += "#" + std::to_string(count);
        // mapTo gives the top-left corner in the view's coordinates, so buttons in nested layouts
        // compare on one scale.
        places[name] = QRect(button->mapTo(&view, QPoint(0, 0)), button->size());
    }
    return places;
}

// Buttons that share one place because one stands in for the other, and
// neither sends anything.
using Partners = std::vector<std::pair<std::string, std::string>>;

// Buttons shown before and after stand where they stood; a button that came
// stands where no button stood.
std::string moves(const Places& before, const Places& after, const Partners& partners = {})
{
    // Partners match in either order.
    const auto partnered = [&](const std::string& a, const std::string& b) {
        return std::any_of(partners.begin(), partners.end(), [&](const auto& pair) {
            return (pair.first == a && pair.second == b) || (pair.first == b && pair.second == a);
        });
    };
    std::ostringstream out;
    // Only buttons present afterwards are examined; a button that disappeared is never reported.
    for (const auto& [button, place] : after) {
        const auto was = before.find(button);
        if (was != before.end()) {
            // The same name at a different rect is a move, printed as "x,y wxh" before and after.
            if (was->second != place)
                out << button << " moved from (" << was->second.x() << "," << was->second.y() << " "
                    << was->second.width() << "x" << was->second.height() << ") to (" << place.x() << ","
                    << place.y() << " " << place.width() << "x" << place.height() << ")\n";
            continue;
        }
        // A new button is checked against every earlier rect. Any overlap is reported unless the
        // two are declared partners.
        for (const auto& [other, otherPlace] : before) {
            if (otherPlace.intersects(place) && !partnered(button, other))
                out << button << " appeared where " << other << " was\n";
        }
    }
    // An empty string means no fault, which is why every test compares the result with "".
    return out.str();
}

void settle()
{
    // Six rounds, because handling one batch of posted events, such as a layout request, can post
    // more.
    for (int round = 0; round < 6; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

class ButtonPlacesTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<AppStore> store;

    void make(const std::string& config)
    {
        // The config is written before the rig is built, so the store reads it at construction.
        ASSERT_TRUE(home.write(".ssh/config", config));
        rig = std::make_unique<UiRig>(home);
        store = rig->makeStore();
    }

    void TearDown() override
    {
        // The store exists only if make ran, so TearDown shuts it down only then.
        if (store)
            store->shutdown();
    }

    SSHHostConfig host(const std::string& alias) const { return hostNamed(*store, alias); }

    void setProbe(const HostProbeSnapshot& probe)
    {
        // The whole map is copied and one entry replaced, leaving other hosts' probes untouched.
        auto probes = store->probesByHostID();
        probes[probe.hostID] = probe;
        store->setProbesByHostID(probes);
    }

    // The view at the window's two sizes' widths, laid out.
    template <typename View>
    std::unique_ptr<View> show(int width)
    {
        // The view is sized to its height for this width, shown and settled. It is then resized to
        // at least the height it wants after layout, and std::max keeps it from shrinking.
        auto view = std::make_unique<View>(*store);
        const auto fullHeight = [&] {
            return view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
        };
        view->resize(width, fullHeight());
        view->show();
        settle();
        view->resize(width, std::max(fullHeight(), view->height()));
        settle();
        return view;
    }
};

// The view's widths within the window at its minimum and default sizes.
constexpr int detailWidths[] = {980 - 268 - 1 - 44, 1120 - 268 - 1 - 44};

TEST_F(ButtonPlacesTest, SavingAnAddressBringsTheSendButtonWhereNoButtonStood)
{
    make(hostBlock("win-pc", "127.0.0.7"));
    store->setSelectedHostID(host("win-pc").id);
    for (const int width : detailWidths) {
        SCOPED_TRACE(width);
        // Meta is cleared for each width, so the view starts with no saved address.
        store->setHostMetaByAlias({});
        auto view = show<PairingAndGuideView>(width);
        auto* field = child<QLineEdit>(*view, "wolMACField");
        auto* save = child<QAbstractButton>(*view, "saveMACButton");
        ASSERT_TRUE(field && save);
        field->setText(QStringLiteral("84-1b-77-aa-bb-cc"));
        settle();
        // Before the save there is no send button, so after the save it is a newly appeared button
        // and is checked against the old places.
        EXPECT_FALSE(shown(*view, "sendWOLButton"));
        const Places before = placesIn(*view);

        save->click();
        settle();
        ASSERT_TRUE(shown(*view, "sendWOLButton"));
        EXPECT_EQ(moves(before, placesIn(*view)), "");
        test::keepForGallery(test::renderWidget(*view, QColor(24, 27, 35)), "places-wol-" + std::to_string(width));
    }
}

TEST_F(ButtonPlacesTest, TheBannersButtonsKeepTheirPlacesAcrossHealthsAndAddresses)
{
    make(hostBlock("win-pc", "127.0.0.7"));
    const SSHHostConfig win = host("win-pc");
    store->setSelectedHostID(win.id);
    const auto probe = [&](ProbeHealth health, const std::string& hint) {
        HostProbeSnapshot snapshot = probeOf(win, health);
        snapshot.errorHint = hint;
        setProbe(snapshot);
    };
    // Making the key puts the copy button in the key button's place: the one
    // stands in for the other, and neither sends anything.
    const Partners keyPair{{"bannerMakeKeyButton", "bannerCopyPairingScriptButton"}};
    // Forty x's lengthen the hint so the banner's text wraps to more lines.
    const std::string longHint = "TCP 22 无响应：" + std::string(40, 'x') + " 主机可能已关机、睡眠或不在同一网络，"
                                 "请确认 Windows 已开机并接入 Tailscale。";
    struct Step {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Step> steps = {
        {"unreachable without an address", [&] { probe(ProbeHealth::unreachable, "主机不可达"); }},
        {"a longer detail", [&] { probe(ProbeHealth::unreachable, longHint); }},
        {"refused again", [&] { probe(ProbeHealth::portRefused, "端口 22 拒绝连接"); }},
        {"the key made", [&] { store->setMacPublicKey(std::string("ssh-ed25519 AAAA test")); }},
        {"unreachable once more", [&] { probe(ProbeHealth::unreachable, "主机不可达"); }},
        {"waiting for its key", [&] { probe(ProbeHealth::tcpReadyAuthPending, "TCP 22 已通，但密钥认证未通过"); }},
    };
    for (const int width : detailWidths) {
        SCOPED_TRACE(width);
        // The key, meta and probe are reset for each width, so both widths start from the same
        // refused-port state.
        store->setHostMetaByAlias({});
        store->setMacPublicKey(std::nullopt);
        probe(ProbeHealth::portRefused, "端口 22 拒绝连接");
        auto view = show<LiveTelemetryView>(width);
        ASSERT_TRUE(shown(*view, "faultFixBanner"));
        // Each step is compared with the state just before it, so every transition in the sequence
        // is checked, not only the first against the last.
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const Places before = placesIn(*view);
            step.apply();
            settle();
            // keyPair lets the copy button take the make-key button's place once the key exists.
            EXPECT_EQ(moves(before, placesIn(*view), keyPair), "");
        }

        // An address is saved in the pairing tab, which the set-up button opens:
        // back on this tab the wake button stands in the set-up button's place,
        // and the others where they were.
        probe(ProbeHealth::unreachable, "主机不可达");
        settle();
        const Places withoutAddress = placesIn(*view);
        ASSERT_TRUE(withoutAddress.count("bannerSetUpWakeButton"));
        // The view is destroyed and rebuilt after the address is saved, as happens when the user
        // comes back from the pairing tab.
        view.reset();
        store->setHostMetaByAlias({{"win-pc", HostMeta{"84:1B:77:AA:BB:CC", ""}}});
        view = show<LiveTelemetryView>(width);
        const Places withAddress = placesIn(*view);
        ASSERT_TRUE(withAddress.count("bannerWakeButton"));
        // Only these two are compared by name, since the wake and set-up buttons have different
        // names and cannot be matched.
        for (const char* name : {"bannerCopyPairingScriptButton", "bannerGuideButton"}) {
            const QRect was = withoutAddress.at(name);
            const QRect is = withAddress.at(name);
            EXPECT_EQ(is, was) << name << " (" << was.x() << "," << was.y() << " " << was.width() << "x" << was.height()
                               << ") to (" << is.x() << "," << is.y() << " " << is.width() << "x" << is.height() << ")";
        }
        test::keepForGallery(test::renderWidget(*view, QColor(24, 27, 35)), "places-banner-" + std::to_string(width));
    }
}

TEST_F(ButtonPlacesTest, ThePopoversButtonsKeepTheirPlacesWhateverTheHostDoes)
{
    make(hostBlock("win-pc", "127.0.0.7") + hostBlock("nas", "127.0.0.8"));
    const SSHHostConfig win = host("win-pc");
    store->setSelectedHostID(win.id);
    ::tw::test::setProbe(*store, win, ProbeHealth::connected, 12.0);
    const auto tunnel = [&](bool wanted, bool connecting) {
        TunnelRuntimeState state;
        state.hostID = win.id;
        state.isDesiredActive = wanted;
        state.isConnecting = connecting;
        store->setTunnelState(win.id, state);
    };
    MenuBarPopoverView popover(*store);
    popover.show();
    settle();
    // The popover is sized to its hint once shown, so later heights are measured against a settled
    // size.
    popover.resize(popover.sizeHint());
    settle();

    // Starting the first tunnel gives the connecting note its room below the
    // card's buttons: the button clicked, and the card's other one, stay.
    {
        const Places before = placesIn(popover);
        child<QAbstractButton>(popover, "tunnelButton")->click();
        tunnel(true, false);
        settle();
        const Places after = placesIn(popover);
        // Only the two card buttons are checked here, because the connecting note adds room below
        // them.
        for (const char* name : {"terminalButton", "tunnelButton"})
            EXPECT_EQ(after.at(name), before.at(name)) << name;
        // The popover is resized to its new hint after the note appears, so the steps below start
        // from that height.
        popover.resize(popover.sizeHint());
        settle();
    }

    const auto down = [&](const std::string& hint) {
        HostProbeSnapshot probe = probeOf(win, ProbeHealth::unreachable);
        probe.errorHint = hint;
        setProbe(probe);
    };
    struct Step {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Step> steps = {
        {"tunnel connecting", [&] { tunnel(true, true); }},
        {"host down with a hint", [&] { down("主机不可达"); }},
        {"an address saved: the wake button",
         [&] { store->setHostMetaByAlias({{"win-pc", HostMeta{"84:1B:77:AA:BB:CC", ""}}}); }},
        {"a hint of many lines",
         [&] { down("TCP 22 无响应：主机可能已关机、睡眠或不在同一网络，请确认 Windows 已开机并接入 Tailscale，"
                    "或在路由器上检查它的有线网卡是否仍然在线，然后再试一次。"); }},
        {"tunnel waiting", [&] { tunnel(true, false); }},
        {"host back", [&] { ::tw::test::setProbe(*store, win, ProbeHealth::connected, 9.0); }},
        {"the other host", [&] { store->setSelectedHostID(host("nas").id); }},
        {"and back", [&] { store->setSelectedHostID(win.id); }},
        {"the Tailscale badge", [&] {
             // A snapshot whose own node has a tailscale address, which would show the badge.
             TailscaleSnapshot snapshot;
             TailscalePeer self;
             self.tailscaleIPs = {"100.64.0.1"};
             snapshot.selfNode = self;
             store->setTailscale(snapshot);
         }},
    };
    // The height is recorded after the first tunnel start. No step may change the popover's
    // preferred height.
    const int height = popover.height();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const Places before = placesIn(popover);
        step.apply();
        settle();
        EXPECT_EQ(moves(before, placesIn(popover)), "");
        EXPECT_EQ(popover.sizeHint().height(), height);
    }
    test::keepForGallery(test::renderWidget(popover, QColor(24, 27, 35)), "places-popover");
}

TEST_F(ButtonPlacesTest, TheRemoteTabsTilesStayWhenTheHostDropsAndComesBack)
{
    make(hostBlock("nas", "127.0.0.8"));
    const SSHHostConfig nas = host("nas");
    store->setSelectedHostID(nas.id);
    ::tw::test::setProbe(*store, nas, ProbeHealth::connected, 5.0);
    RemoteSystemMetrics metrics;
    metrics.cpuPercent = 20;
    // Metrics and the command result are stamped with the rig's clock.
    metrics.fetchedAt = rig->clock->now();
    store->setMetrics(nas.id, metrics);
    RemoteCommandResult result;
    result.command = "uptime";
    result.stdout = "up 3 days\n";
    result.exitCode = 0;
    result.finishedAt = rig->clock->now();

    for (const int width : detailWidths) {
        SCOPED_TRACE(width);
        // Command results are cleared and the probe reset for each width, so both widths start
        // with no history.
        store->setCommandResults(nas.id, {});
        ::tw::test::setProbe(*store, nas, ProbeHealth::connected, 5.0);
        auto view = show<RemoteControlView>(width);
        struct Step {
            const char* name;
            std::function<void()> apply;
        };
        const std::vector<Step> steps = {
            {"host down", [&] { ::tw::test::setProbe(*store, nas, ProbeHealth::unreachable); }},
            {"host back", [&] { ::tw::test::setProbe(*store, nas, ProbeHealth::connected, 5.0); }},
            {"a fetch that failed at length", [&] {
                 RemoteSystemMetrics failed;
                 // A 400-character error makes the failure message long enough to wrap.
                 failed.errorMessage = "ssh: " + std::string(400, 'e');
                 failed.fetchedAt = rig->clock->now();
                 store->setMetrics(nas.id, failed);
             }},
            {"figures again", [&] { store->setMetrics(nas.id, metrics); }},
            {"a first result", [&] { store->setCommandResults(nas.id, {result}); }},
            {"a second: the history button", [&] { store->setCommandResults(nas.id, {result, result}); }},
            {"ten of them", [&] { store->setCommandResults(nas.id, std::vector<RemoteCommandResult>(10, result)); }},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const Places before = placesIn(*view);
            step.apply();
            settle();
            EXPECT_EQ(moves(before, placesIn(*view)), "");
        }
        // Once the steps have run, the history button is on screen.
        EXPECT_TRUE(shown(*view, "historyButton"));
        test::keepForGallery(test::renderWidget(*view, QColor(24, 27, 35)), "places-remote-" + std::to_string(width));
    }
}

TEST_F(ButtonPlacesTest, TheTunnelsTabsButtonsStayWhileTheTunnelConnectsAndDrops)
{
    make(hostBlock("nas", "127.0.0.8"));
    const SSHHostConfig nas = host("nas");
    store->setSelectedHostID(nas.id);
    // This tab is checked at the minimum width only.
    auto view = show<PortForwardMatrixView>(detailWidths[0]);
    const auto tunnel = [&](bool connecting, bool running, int reconnects) {
        TunnelRuntimeState state;
        state.hostID = nas.id;
        // The tunnel is wanted whenever it is connecting, running or has reconnected.
        state.isDesiredActive = connecting || running || reconnects > 0;
        state.isConnecting = connecting;
        state.isRunning = running;
        state.reconnectCount = reconnects;
        if (running)
            state.pid = 4242;
        store->setTunnelState(nas.id, state);
    };
    for (const auto& [connecting, running, reconnects] :
         {std::tuple{true, false, 0}, std::tuple{false, true, 0}, std::tuple{true, false, 2}, std::tuple{false, false, 0}}) {
        const Places before = placesIn(*view);
        tunnel(connecting, running, reconnects);
        settle();
        // On failure the three values are printed, so the transition that moved a button can be
        // identified.
        EXPECT_EQ(moves(before, placesIn(*view)), "") << connecting << running << reconnects;
    }
}

TEST(ButtonSlot, IsAsLargeAsItsLargestButtonAndKeepsItsRoomWhenNoneIsShown)
{
    uiApplication();
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    auto* slot = new ButtonSlot(Qt::AlignRight | Qt::AlignVCenter);
    auto* wide = new LiquidGlassButton(QStringLiteral("WoL 远程唤醒开机"), Symbol::powerCircleFill,
                                       {true, TWPalette::warningPrimary(), false});
    auto* narrow = new LiquidGlassButton(QStringLiteral("设置 WoL 远程唤醒"), Symbol::powerCircle,
                                         {false, TWPalette::accentCyan(), true});
    slot->addButton(wide);
    slot->addButton(narrow);
    auto* below = new LiquidGlassButton(QStringLiteral("查看图文引导"), {false, TWPalette::accentCyan(), true});
    layout->addWidget(slot, 0, Qt::AlignRight);
    layout->addWidget(below, 0, Qt::AlignRight);
    column.show();
    settle();
    // expandedTo takes the larger width and the larger height, so the slot's hint covers both
    // buttons in each dimension.
    EXPECT_EQ(slot->sizeHint(), wide->sizeHint().expandedTo(narrow->sizeHint()));
    const QRect belowAt = below->geometry();
    // The third case shows neither button, and the button below must still not move up into the
    // slot's room.
    for (const auto& [wideShown, narrowShown] : {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
        wide->setVisible(wideShown);
        narrow->setVisible(narrowShown);
        settle();
        EXPECT_EQ(below->geometry(), belowAt);
        // Each sits at the slot's right edge at its own size.
        EXPECT_EQ(narrow->geometry().right(), slot->rect().right());
        // The narrow button keeps its own preferred size, not the slot's, in every case including
        // when it is hidden.
        EXPECT_EQ(narrow->size(), narrow->sizeHint());
    }
}

} // namespace
} // namespace tw::test
