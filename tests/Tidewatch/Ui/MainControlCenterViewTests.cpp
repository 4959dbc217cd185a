// The main window content on a demo store: the tab rail and the one live tab
// view, the probing indicator, the toast, the delete confirmation and the
// hand-off of the main menu's requests.

#include "App/DemoStore.h"
#include "Ui/DesignSystem/LivePulseDot.h"
#include "Ui/DesignSystem/MetricReadoutTile.h"
#include "Ui/Sidebar/HostSidebarModel.h"
#include "Ui/Sidebar/HostSidebarView.h"
#include "Ui/DesignSystem/TWPalette.h"
#include "Ui/Windows/MainControlCenterView.h"
#include "Ui/Windows/MainTabRail.h"
#include "Ui/Windows/MainToast.h"

#include "EventLoopWait.h"
#include "StoreTestSupport.h"
#include "UiTestSupport.h"
#include "support/TempHome.h"
#include "SymbolPrinting.h"

#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

// Tests the main window content built over a connected demo store inside a temporary home. Each
// test constructs a MainControlCenterView over the fixture's store and drives it either by
// clicking widgets it finds by object name or by writing store state directly. It then checks that
// the store, the tab rail, the single live tab view, the toast, the delete dialog and the sheet
// and popover follow. The two name tables here are indexed by the WorkspaceTab value, so both must
// keep the enum's order.
constexpr const char* tabNames[] = {"telemetry", "control", "config", "tunnels", "pairing"};
// The class of each tab's view, in WorkspaceTab's order.
constexpr const char* tabViewClasses[] = {"tw::LiveTelemetryView", "tw::RemoteControlView", "tw::HostConfigStudioView",
                                          "tw::PortForwardMatrixView", "tw::PairingAndGuideView"};

// Every test gets a fresh store whose selected tab is telemetry, so a newly shown view starts with
// the telemetry view as its only tab view.
class MainControlCenterViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::uiApplication();
        store = makeDemoConnectedStore(WorkspaceTab::telemetry);
    }
    // Releases the store explicitly once the test body has ended, after any view built over it is
    // gone and while the temporary home still exists.
    void TearDown() override { store.reset(); }

    // The view keeps a reference to the store, and the returned pointer dies at the end of the
    // test body, so the view is gone before TearDown drops the store.
    std::unique_ptr<MainControlCenterView> shownView()
    {
        auto view = std::make_unique<MainControlCenterView>(*store);
        view->resize(1084, 704);
        view->show();
        return view;
    }

    // The tab views alive in the tab area, once the discarded ones are gone.
    static std::vector<QWidget*> liveTabViews(QWidget& view)
    {
        // Delivers pending deferred deletions first, so a tab view that was only scheduled for
        // deletion no longer counts as a child of the tab area.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<QWidget*> found;
        // Only direct children of the tab area count, so widgets nested inside a tab view are
        // ignored. With no tab area the result is empty, and the size assertions fail instead of
        // crashing.
        if (auto* tabArea = view.findChild<QWidget*>(QStringLiteral("tabArea")))
            for (QWidget* child : tabArea->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                found.push_back(child);
        return found;
    }

    // Uses the meta-object's class name, which is the most derived Q_OBJECT class, for example
    // "tw::PortForwardMatrixView", so it can be compared with tabViewClasses.
    static std::string className(const QWidget* widget) { return widget->metaObject()->className(); }

    test::TempHome home;
    std::unique_ptr<AppStore> store;
};

TEST_F(MainControlCenterViewTest, RailClicksWriteTheTabAndOnlyItsViewExists)
{
    auto view = shownView();
    auto* rail = view->findChild<MainTabRail*>(QStringLiteral("tabRail"));
    ASSERT_TRUE(rail);
    ASSERT_EQ(liveTabViews(*view).size(), 1u);
    EXPECT_EQ(className(liveTabViews(*view)[0]), tabViewClasses[0]);

    // Walks every tab in the enum's trait table. For each tab it clicks the rail button named
    // "tabButton_" plus the tab's name, for example "tabButton_tunnels", and checks that exactly
    // one matching view replaced the previous one.
    for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
        SCOPED_TRACE(tabNames[std::size_t(tab)]);
        auto* button = view->findChild<QAbstractButton*>(QStringLiteral("tabButton_") + tabNames[std::size_t(tab)]);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->text().toStdString(), std::string(title));
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(store->selectedTab(), tab);
        EXPECT_EQ(rail->selectedTab(), tab);
        const auto views = liveTabViews(*view);
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(className(views[0]), tabViewClasses[std::size_t(tab)]);
        EXPECT_EQ(view->currentTabView(), views[0]);
    }
    // Back to a tab shown before: built afresh.
    const QPointer<QWidget> pairing = view->currentTabView();
    QTest::mouseClick(rail->button(WorkspaceTab::telemetry), Qt::LeftButton);
    QTest::mouseClick(rail->button(WorkspaceTab::pairing), Qt::LeftButton);
    const auto views = liveTabViews(*view);
    ASSERT_EQ(views.size(), 1u);
    // A QPointer becomes null once its widget is destroyed, so a null pointer here proves that
    // leaving the pairing tab destroyed its view and returning built a new one.
    EXPECT_FALSE(pairing);
    EXPECT_EQ(className(views[0]), tabViewClasses[std::size_t(WorkspaceTab::pairing)]);
}

TEST_F(MainControlCenterViewTest, ClickingTheSelectedTabRunsTheReactionAndKeepsViewAndPill)
{
    store->setSelectedTab(WorkspaceTab::control);
    auto view = shownView();
    auto* rail = view->findChild<MainTabRail*>(QStringLiteral("tabRail"));
    // The view opens on the control tab, so the pill may still be gliding into place. The test
    // waits for it to rest before recording the rectangle it must keep.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rail->isPillMoving(); }, 5000));
    const QRectF pill = rail->pillRect();
    // Only the address of the store's current auto-refresh task object is kept. A different
    // address after the click is taken as the task having been replaced.
    const QObject* task = AppStoreTestAccess::metricsAutoRefreshTask(*store).data();
    ASSERT_TRUE(task);
    const QPointer<QWidget> before = view->currentTabView();
    ASSERT_TRUE(before);

    QTest::mouseClick(rail->button(WorkspaceTab::control), Qt::LeftButton);
    EXPECT_EQ(store->selectedTab(), WorkspaceTab::control);
    // The tab-switch reaction ran again: the auto-refresh restarted.
    EXPECT_NE(AppStoreTestAccess::metricsAutoRefreshTask(*store).data(), task);
    EXPECT_EQ(view->currentTabView(), before.data());
    // The same view, not one built again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(before);
    EXPECT_EQ(liveTabViews(*view).size(), 1u);
    EXPECT_FALSE(rail->isPillMoving());
    EXPECT_EQ(rail->pillRect(), pill);
}

TEST_F(MainControlCenterViewTest, OnlyRailClicksGlideThePill)
{
    auto view = shownView();
    auto* rail = view->findChild<MainTabRail*>(QStringLiteral("tabRail"));
    // A tab chosen through the store, not the rail, moves the pill at once to the button's
    // geometry, with no animation running.
    store->setSelectedTab(WorkspaceTab::tunnels);
    EXPECT_FALSE(rail->isPillMoving());
    EXPECT_EQ(rail->pillRect(), QRectF(rail->button(WorkspaceTab::tunnels)->geometry()));
    QTest::mouseClick(rail->button(WorkspaceTab::config), Qt::LeftButton);
    EXPECT_TRUE(rail->isPillMoving());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rail->isPillMoving(); }, 5000));
    EXPECT_EQ(rail->pillRect(), QRectF(rail->button(WorkspaceTab::config)->geometry()));
}

TEST_F(MainControlCenterViewTest, EveryTabHasItsViewBesideTheSidebar)
{
    auto view = shownView();
    for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
        SCOPED_TRACE(tabNames[std::size_t(tab)]);
        store->setSelectedTab(tab);
        ASSERT_TRUE(view->currentTabView());
        EXPECT_EQ(className(view->currentTabView()), tabViewClasses[std::size_t(tab)]);
    }
    auto* slot = view->findChild<QWidget*>(QStringLiteral("sidebarSlot"));
    ASSERT_TRUE(slot);
    // The sidebar slot is expected to be 268 pixels wide at this window size and to contain the
    // host sidebar.
    EXPECT_EQ(slot->width(), 268);
    EXPECT_TRUE(slot->findChild<QWidget*>(QStringLiteral("hostSidebar")));
}

TEST_F(MainControlCenterViewTest, ProbingIndicatorFollowsTheStore)
{
    auto view = shownView();
    auto* indicator = view->findChild<QWidget*>(QStringLiteral("probingIndicator"));
    ASSERT_TRUE(indicator);
    EXPECT_FALSE(indicator->isVisible());
    // The indicator's visibility follows the store flag synchronously, with no event delivery in
    // between.
    store->setIsProbingNow(true);
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("probingText"))->text(), QStringLiteral("实时探测中"));
    store->setIsProbingNow(false);
    EXPECT_FALSE(indicator->isVisible());

    // The spinner turns only while it can be seen: not in a minimised window.
    auto* spin = indicator->findChild<QTimer*>();
    ASSERT_TRUE(spin);
    // The indicator's timer must stop while the window is minimised even though probing continues,
    // and restart when the window is restored.
    store->setIsProbingNow(true);
    EXPECT_TRUE(spin->isActive());
    view->showMinimized();
    EXPECT_FALSE(spin->isActive());
    view->showNormal();
    EXPECT_TRUE(spin->isActive());
    store->setIsProbingNow(false);
    EXPECT_FALSE(spin->isActive());
}

// Once the window has settled, a probe result repaints only the widgets that
// show what it changed; one that changes nothing shown repaints nothing; and
// the probing indicator comes and goes in its own room, laying nothing out.
TEST_F(MainControlCenterViewTest, AProbeResultRepaintsOnlyWhatItChanges)
{
    // Builds its own view at 1120 by 740 and waits for it to be exposed. It then delivers pending
    // events so the first full paint is over before any repaint is recorded.
    auto view = std::make_unique<MainControlCenterView>(*store);
    view->resize(1120, 740);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    test::deliverPendingEvents();
    // From here on the recorder collects the regions painted in the view's widgets, so later
    // checks see only what each store change caused.
    test::PaintRecorder paints(*view);
    auto* sidebar = view->findChild<HostSidebarView*>(QStringLiteral("hostSidebar"));
    auto* tile = view->findChild<MetricReadoutTile*>(QStringLiteral("tileLatency"));
    ASSERT_TRUE(sidebar && tile);
    const SSHHostConfig shown = *store->selectedHost();
    const std::vector<SSHHostConfig> hosts = store->hosts();
    const auto other =
        std::find_if(hosts.begin(), hosts.end(), [&](const SSHHostConfig& host) { return host.id != shown.id; });
    ASSERT_NE(other, hosts.end());

    // The other host's next unanswered probe: its row says the same, and the tab shows another host.
    HostProbeSnapshot otherProbe = store->probesByHostID().at(other->id);
    otherProbe.lastCheckedAt += std::chrono::seconds(4);
    // The appended sample carries no round-trip value, which leaves the other host's row showing
    // the same thing as before.
    otherProbe.samples.push_back(LatencySample{Uuid::generate(), otherProbe.lastCheckedAt, std::nullopt, false});
    store->setProbe(other->id, otherProbe);
    test::deliverPendingEvents();
    // The pulsing tailnet dot repaints continuously, so its area is removed. Anything else painted
    // after this change fails the check.
    EXPECT_TRUE((paints.painted() - paints.areaOf(*sidebar->tailscaleCard()->dot())).isEmpty()) << paints.describe();

    // The shown host's round trip alone changes: its latency tile and its sidebar badge.
    HostProbeSnapshot shownProbe = store->probesByHostID().at(shown.id);
    ASSERT_TRUE(shownProbe.latestRTTMs);
    // Raises the shown host's latest round trip by 2.5 ms, which changes the latency tile and the
    // host's sidebar row. The tile animates its figure, so the test waits until it stops rolling
    // before measuring.
    shownProbe.latestRTTMs = *shownProbe.latestRTTMs + 2.5;
    store->setProbe(shown.id, shownProbe);
    ASSERT_TRUE(test::spinUntil([&] { return !tile->isRolling(); }));
    test::deliverPendingEvents();
    const int shownRow = *sidebar->model()->rowOfHost(shown.id);
    // The row's rectangle comes from the list's visualRect in viewport coordinates and is mapped
    // by the recorder into the same space as the recorded paints.
    const QRect row = paints.areaOf(*sidebar->list()->viewport(),
                                    sidebar->list()->visualRect(sidebar->model()->index(shownRow)));
    // The running tailnet's dot pulses meanwhile, in its own square.
    const QRect dot = paints.areaOf(*sidebar->tailscaleCard()->dot());
    // Both directions are checked: nothing is painted outside the tile, the row and the dot, and
    // both the tile and the row were actually painted.
    EXPECT_TRUE(paints.paintedOnlyWithin(QRegion(paints.areaOf(*tile)) + row + dot)) << paints.describe();
    EXPECT_TRUE(paints.painted().intersects(paints.areaOf(*tile)));
    EXPECT_TRUE(paints.painted().intersects(row));

    struct LayoutRequests : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            count += event->type() == QEvent::LayoutRequest;
            return false;
        }
    } requests;
    auto* detail = view->findChild<QWidget*>(QStringLiteral("detailArea"));
    auto* slot = view->findChild<QWidget*>(QStringLiteral("probingSlot"));
    auto* tab = view->findChild<QWidget*>(QStringLiteral("liveTelemetryView"));
    auto* checkedAt = view->findChild<QLabel*>(QStringLiteral("pipelineLastChecked"));
    ASSERT_TRUE(detail && slot && tab && checkedAt);
    // Counts LayoutRequest events reaching the detail area, the view and the telemetry tab. The
    // filter returns false, so the events still reach their targets.
    detail->installEventFilter(&requests);
    view->installEventFilter(&requests);
    tab->installEventFilter(&requests);

    // The same figures checked at a later time: the pipeline's time alone, with no layout of the tab.
    paints.clear();
    // Only the check time moves forward by four seconds. The round trip is unchanged, so only the
    // pipeline's last-checked label should repaint.
    shownProbe.lastCheckedAt += std::chrono::seconds(4);
    store->setProbe(shown.id, shownProbe);
    test::deliverPendingEvents();
    EXPECT_TRUE(paints.painted().intersects(paints.areaOf(*checkedAt)));
    EXPECT_TRUE(paints.paintedOnlyWithin(QRegion(paints.areaOf(*checkedAt)) + dot)) << paints.describe();
    EXPECT_EQ(requests.count, 0);

    paints.clear();
    requests.count = 0;
    // Events are delivered between turning probing on and off, so both transitions are painted.
    // Both must stay inside the probing slot and post no layout request.
    store->setIsProbingNow(true);
    test::deliverPendingEvents();
    store->setIsProbingNow(false);
    test::deliverPendingEvents();
    EXPECT_TRUE(paints.painted().intersects(paints.areaOf(*slot)));
    EXPECT_TRUE(paints.paintedOnlyWithin(QRegion(paints.areaOf(*slot)) + dot)) << paints.describe();
    EXPECT_EQ(requests.count, 0);
}

TEST_F(MainControlCenterViewTest, ToastTintAndSymbolFollowTheErrorFlag)
{
    auto view = shownView();
    auto* toast = view->findChild<MainToast*>(QStringLiteral("toast"));
    ASSERT_TRUE(toast);
    EXPECT_FALSE(toast->isVisible());
    struct Case {
        bool isError;
        // Holds the address of the palette colour, which the palette functions return by
        // reference, and compares by value through it.
        const QColor* tint;
        Symbol symbol;
    } cases[] = {{false, &TWPalette::connectedPrimary(), Symbol::checkmarkCircleFill},
                 {true, &TWPalette::dangerPrimary(), Symbol::xmarkOctagonFill}};
    for (const auto& c : cases) {
        store->showToast(c.isError ? "删除失败" : "已复制 SSH 命令", c.isError);
        EXPECT_TRUE(toast->isVisible());
        EXPECT_EQ(toast->message(), QString::fromUtf8(c.isError ? "删除失败" : "已复制 SSH 命令"));
        EXPECT_EQ(toast->tint(), *c.tint);
        EXPECT_EQ(toast->symbol(), c.symbol);
        // The toast fades in. Its position is checked only once presence has reached 0.999, when
        // it rests in its final place.
        ASSERT_TRUE(QTest::qWaitFor([&] { return toast->presence() >= 0.999; }, 5000));
        // Resting 18 points above the detail area's bottom, centred.
        auto* detail = view->findChild<QWidget*>(QStringLiteral("detailArea"));
        // Centred within 1.5 pixels of half the detail area's width.
        EXPECT_NEAR(toast->geometry().center().x(), detail->width() / 2.0, 1.5);
    }
    // Clearing the message ends presentation at once, but the widget only hides after its
    // fade-out, hence the wait.
    store->setToastMessage(std::nullopt);
    EXPECT_FALSE(toast->isPresented());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toast->isVisible(); }, 5000));
}

TEST_F(MainControlCenterViewTest, ALongToastWrapsWithinSeventyPercentOfTheWindow)
{
    auto view = shownView();
    view->resize(980, 640);
    auto* toast = view->findChild<MainToast*>(QStringLiteral("toast"));
    auto* detail = view->findChild<QWidget*>(QStringLiteral("detailArea"));
    ASSERT_TRUE(toast && detail);
    const std::string longSentence = "保存失败: 无法写入 ~/.ssh/config，文件被其他程序锁定或磁盘已满，请检查权限与剩余空间后重试一次，"
                                     "修改仍保留在编辑器中未丢失";
    const struct {
        const char* name;
        std::string message;
        bool wraps;
    } cases[] = {
        {"short", "已复制", false},
        {"sentence", longSentence, true},
        {"path without spaces", "/home/user/" + std::string(160, 'x') + "/config", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->showToast(c.message, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return toast->presence() >= 0.999; }, 5000));
        // For the 980-pixel window this means at most int(686.0) + 1 = 687 pixels. The extra pixel
        // allows for rounding.
        EXPECT_LE(toast->width(), int(view->window()->width() * 0.7) + 1);
        // The path case has no spaces, so wrapping it must break inside a single long word rather
        // than between words.
        EXPECT_EQ(toast->lineCount() > 1, c.wraps);
        const QRect inDetail(toast->mapTo(detail, QPoint(0, 0)), toast->size());
        EXPECT_TRUE(detail->rect().contains(inDetail)) << inDetail.x() << "," << inDetail.y() << " "
                                                        << inDetail.width() << "x" << inDetail.height();
        // Saves the grabbed window image under a per-case name, for example "toast-short".
        test::keepForGallery(view->grab().toImage(), std::string("toast-") + c.name);
    }
}

TEST_F(MainControlCenterViewTest, DeleteDialogDeletesTheHostItWasOpenedFor)
{
    auto view = shownView();
    const auto hosts = store->hosts();
    // The pending host is hosts[0]. The selection then moves to hosts[1], so the dialog must still
    // name and delete the first host.
    view->setPendingDeleteHost(hosts[0]);
    // The selection moves on while the dialog is open.
    store->setSelectedHostID(hosts[1].id);
    QMessageBox* dialog = view->deleteConfirmation();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->text(), QStringLiteral("确定删除主机「win」？"));
    // Cancel is the default button, so pressing Enter in the dialog deletes nothing.
    EXPECT_EQ(dialog->defaultButton()->text(), QStringLiteral("取消"));
    auto* remove = dialog->findChild<QPushButton*>(QStringLiteral("deleteConfirmButton"));
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), QStringLiteral("删除"));
    remove->click();
    // Clicking clears the pending host at once. The store removes the host later, so the test
    // waits up to ten seconds for one host to remain.
    EXPECT_FALSE(view->pendingDeleteHost());
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->hosts().size() == 1; }, 10000));
    EXPECT_EQ(store->hosts()[0].id, hosts[1].id);
}

TEST_F(MainControlCenterViewTest, DismissingTheDeleteDialogKeepsEveryHost)
{
    auto view = shownView();
    const auto hosts = store->hosts();
    view->setPendingDeleteHost(hosts[1]);
    // Both the cancel button and reject clear the pending host. Posted events are processed before
    // checking that the host list is unchanged.
    view->deleteConfirmation()->findChild<QPushButton*>(QStringLiteral("deleteCancelButton"))->click();
    EXPECT_FALSE(view->pendingDeleteHost());
    view->setPendingDeleteHost(hosts[1]);
    view->deleteConfirmation()->reject(); // Escape, or the window's close button
    EXPECT_FALSE(view->pendingDeleteHost());
    QCoreApplication::processEvents();
    EXPECT_EQ(store->hosts(), hosts);
}

TEST_F(MainControlCenterViewTest, MenuRequestsMadeBeforeTheContentShowsAreConsumedWhenItDoes)
{
    // Both requests are raised before the view exists. Constructing the view leaves them pending,
    // and showing it consumes them.
    store->setPendingNewHostRequest(true);
    store->setPendingSettingsRequest(true);
    MainControlCenterView view(*store);
    EXPECT_TRUE(store->pendingNewHostRequest());
    EXPECT_FALSE(view.showNewHostSheet());
    view.resize(1084, 704);
    view.show();
    EXPECT_FALSE(store->pendingNewHostRequest());
    EXPECT_FALSE(store->pendingSettingsRequest());
    EXPECT_TRUE(view.showNewHostSheet());
    EXPECT_TRUE(view.showSettingsPopover());
    ASSERT_TRUE(view.newHostSheet());
    EXPECT_TRUE(view.newHostSheet()->isVisible());
    // The popover waits for the sheet: a popup beside a modal sheet would be cut off at once.
    EXPECT_FALSE(view.settingsPopover());
    // Accepting the sheet closes it, and only then is the waiting settings popover opened and
    // shown.
    view.newHostSheet()->accept();
    EXPECT_FALSE(view.showNewHostSheet());
    ASSERT_TRUE(view.settingsPopover());
    EXPECT_TRUE(view.settingsPopover()->isVisible());
    EXPECT_TRUE(view.showSettingsPopover());
}

TEST_F(MainControlCenterViewTest, MenuRequestsWhileShownOpenTheSheetAndThePopover)
{
    auto view = shownView();
    EXPECT_FALSE(view->showNewHostSheet());
    store->setPendingNewHostRequest(true);
    // While the view is shown, a request is consumed as soon as it is set, in the same call.
    EXPECT_FALSE(store->pendingNewHostRequest());
    EXPECT_TRUE(view->showNewHostSheet());
    ASSERT_TRUE(view->newHostSheet());
    // The sheet closes itself (save or cancel): the flag follows.
    view->newHostSheet()->reject();
    EXPECT_FALSE(view->showNewHostSheet());

    store->setPendingSettingsRequest(true);
    EXPECT_FALSE(store->pendingSettingsRequest());
    EXPECT_TRUE(view->showSettingsPopover());
    ASSERT_TRUE(view->settingsPopover());
    EXPECT_TRUE(view->settingsPopover()->isVisible());
    view->settingsPopover()->close(); // an outside click
    EXPECT_FALSE(view->showSettingsPopover());
}

TEST_F(MainControlCenterViewTest, RendersTheWindowContent)
{
    // The toast and the probing flag are set before the view exists, so the view must present
    // state already in the store when it is shown.
    store->showToast("已复制 SSH 命令", false);
    store->setIsProbingNow(true);
    auto view = shownView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<MainToast*>()->presence() >= 0.999; }, 5000));
    const QImage image = test::renderWidget(*view, QColor(20, 30, 60));
    test::keepForGallery(image, "main_content");
    auto* rail = view->findChild<MainTabRail*>(QStringLiteral("tabRail"));
    // The pill sits behind the selected tab: cyan shows through at its leading end.
    const QRectF pill = rail->pillRect();
    // Samples six pixels inside the pill's leading edge, mapped from rail coordinates to view
    // coordinates. Blue must exceed red by more than 10 there.
    const QPoint inPill = rail->mapTo(view.get(), QPointF(pill.left() + 6, pill.center().y()).toPoint());
    const QColor c = image.pixelColor(inPill);
    EXPECT_GT(c.blue(), c.red() + 10);
}

} // namespace
} // namespace tw
