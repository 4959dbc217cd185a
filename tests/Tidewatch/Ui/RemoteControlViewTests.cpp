// The remote-control tab through its widgets: the gauges' texts and colours,
// the typed command against the loopback sshd, the console and its history.

#include "UiTestSupport.h"

#include "ActionTestSupport.h"
#include "support/SshdFixture.h"

#include "Store/AppStore.h"
#include "TidewatchCore/Remote/RemoteCommandService.h"
#include "Ui/DesignSystem/ElidedLabel.h"
#include "Ui/DesignSystem/GlassBadgePill.h"
#include "Ui/DesignSystem/TWPalette.h"
#include "Ui/Views/RemoteControlView.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw::test {
namespace {

// Every test starts with two hosts, box and second, both pointed at a real loopback sshd, and a
// view of the store at 980×1200; toasts are recorded from the start.
class RemoteControlViewTest : public ::testing::Test {
protected:
    // Members are built in order: the application, then the home that rig needs, then the sshd
    // that SetUp writes into the config.
    QApplication& app = uiApplication();
    TempHome home;
    StoreRig rig{home};
    SshdFixture sshd;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<ToastRecorder> toasts;
    std::unique_ptr<RemoteControlView> view;

    void SetUp() override
    {
        ASSERT_TRUE(sshd.isRunning());
        ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("box") + "\n" + sshd.clientConfigBlock("second")));
        // Built after the config is written so it reads both hosts at start.
        store = std::make_unique<AppStore>(false, rig.environment);
        // Made before the view, so toasts raised while the view is being built are also recorded.
        toasts = std::make_unique<ToastRecorder>(*store);
        view = std::make_unique<RemoteControlView>(*store);
        view->resize(980, 1200);
        view->show();
    }
    void TearDown() override
    {
        // The view is destroyed first, then any command still running on the sshd gets up to 30 s
        // to end while the store still exists.
        view.reset();
        if (store)
            spinUntil([&] { return !store->runningCommandKey(); }, 30000);
    }

    // The first host in the config, box; all metrics and probes in these tests are set on it.
    SSHHostConfig box() const { return store->hosts().at(0); }

    void setHealth(ProbeHealth health)
    {
        HostProbeSnapshot snapshot;
        snapshot.hostID = box().id;
        snapshot.alias = box().primaryAlias();
        snapshot.health = health;
        // Sets health directly, with no probe run, so the view's connected or not-connected
        // branches can be chosen at will.
        store->setProbe(box().id, snapshot);
    }

    template <typename T = QWidget>
    T* find(const char* name) const
    {
        T* widget = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    QString gaugeText(const char* gauge, const char* part) const
    {
        // Each gauge holds labels named "value" and "subtitle", looked up inside that gauge.
        return find<QWidget>(gauge)->findChild<QLabel*>(QString::fromLatin1(part))->text();
    }
    // The gauge exposes its colour as the "accent" property, so the test can compare colours
    // without rendering.
    QColor gaugeAccent(const char* gauge) const { return find<QWidget>(gauge)->property("accent").value<QColor>(); }
    QLineEdit* field() const { return find<QLineEdit>(RemoteControlView::commandFieldName); }
    QWidget* runButton() const { return find<QWidget>("runCustomCommandButton"); }
};

TEST_F(RemoteControlViewTest, GaugeColoursFollowTheThresholds)
{
    struct Case {
        std::optional<double> percent;
        const QColor& colour;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The colour follows the raw value while the text is rounded: 69.9 shows "70%" but keeps the
    // connected colour, and 89.9 shows "90%" in the warning colour; values set directly are not
    // clamped, so -5 and 120 show as they are; NaN's text is left unchecked.
    const Case cases[] = {
        {std::nullopt, TWPalette::secondary(), "--"},
        {-5, TWPalette::connectedPrimary(), "-5%"},
        {nan, TWPalette::connectedPrimary(), nullptr},
        {0, TWPalette::connectedPrimary(), "0%"},
        {69.9, TWPalette::connectedPrimary(), "70%"},
        {70, TWPalette::warningPrimary(), "70%"},
        {89.9, TWPalette::warningPrimary(), "90%"},
        {90, TWPalette::dangerPrimary(), "90%"},
        {120, TWPalette::dangerPrimary(), "120%"},
    };
    setHealth(ProbeHealth::connected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent ? std::to_string(*c.percent) : "absent");
        // The static mapping and the gauges drawn from the store must agree.
        EXPECT_EQ(RemoteControlView::gaugeAccent(c.percent), c.colour);
        RemoteSystemMetrics metrics;
        metrics.cpuPercent = c.percent;
        metrics.gpuUtilPercent = c.percent;
        metrics.gpuName = "GPU";
        metrics.fetchedAt = rig.clock->now();
        // Each case replaces the whole metrics record, so nothing carries over from the case
        // before.
        store->setMetrics(box().id, metrics);
        EXPECT_EQ(gaugeAccent("gaugeCpu"), c.colour);
        EXPECT_EQ(gaugeAccent("gaugeGpu"), c.colour);
        if (c.text) {
            EXPECT_EQ(gaugeText("gaugeCpu", "value"), QString::fromUtf8(c.text));
        }
        // The subtitle depends only on whether a value is present.
        EXPECT_EQ(gaugeText("gaugeCpu", "subtitle"), c.percent ? QStringLiteral("处理器负载") : QStringLiteral("等待数据"));
    }
}

TEST_F(RemoteControlViewTest, AbsentValuesWaitForDataAndAFailedFetchShowsItsError)
{
    // Not probed yet: the warning row, no gauges, refresh off.
    EXPECT_FALSE(find("metricsWarningRow")->isHidden());
    EXPECT_TRUE(find("gaugeRow")->isHidden());
    EXPECT_FALSE(find("metricsRefreshButton")->isEnabled());
    // A TCP connection with authentication still pending does not count as connected.
    setHealth(ProbeHealth::tcpReadyAuthPending);
    EXPECT_FALSE(find("metricsWarningRow")->isHidden());

    setHealth(ProbeHealth::connected);
    EXPECT_TRUE(find("metricsWarningRow")->isHidden());
    EXPECT_FALSE(find("gaugeRow")->isHidden());
    EXPECT_TRUE(find("metricsRefreshButton")->isEnabled());
    for (const char* gauge : {"gaugeCpu", "gaugeMemory", "gaugeDisk", "gaugeGpu"}) {
        EXPECT_EQ(gaugeText(gauge, "value"), QStringLiteral("--")) << gauge;
        EXPECT_EQ(gaugeAccent(gauge), TWPalette::secondary()) << gauge;
    }
    EXPECT_EQ(gaugeText("gaugeMemory", "subtitle"), QStringLiteral("等待数据"));
    EXPECT_EQ(gaugeText("gaugeDisk", "subtitle"), QStringLiteral("等待数据"));
    // With no GPU name the GPU subtitle reads as having no GPU, unlike the waiting text of the
    // other gauges.
    EXPECT_EQ(gaugeText("gaugeGpu", "subtitle"), QStringLiteral("无独显 / 无驱动"));
    EXPECT_TRUE(find("uptimeBadge")->isHidden());
    EXPECT_TRUE(find("metricsUpdatedAt")->isHidden());

    RemoteSystemMetrics metrics;
    // A memory total of 0 gives no percentage ("--"), yet the subtitle still shows the numbers, as
    // "8.0 / 0 GB".
    metrics.memTotalGB = 0;
    metrics.memUsedGB = 8;
    metrics.diskTotalGB = 100;
    // More free than total clamps the disk use to 0%.
    metrics.diskFreeGB = 250;
    // A name with no load shows the GPU as online in the secondary colour, its name cut to the
    // first 22 characters.
    metrics.gpuName = "NVIDIA GeForce RTX 4090 Laptop GPU";
    // An empty uptime keeps the badge hidden.
    metrics.uptimeText = "";
    metrics.fetchedAt = rig.clock->now();
    store->setMetrics(box().id, metrics);
    EXPECT_EQ(gaugeText("gaugeMemory", "value"), QStringLiteral("--"));
    EXPECT_EQ(gaugeText("gaugeMemory", "subtitle"), QStringLiteral("8.0 / 0 GB"));
    EXPECT_EQ(gaugeText("gaugeDisk", "value"), QStringLiteral("0%"));
    EXPECT_EQ(gaugeText("gaugeDisk", "subtitle"), QStringLiteral("剩余 250 / 100 GB"));
    EXPECT_EQ(gaugeText("gaugeGpu", "value"), QStringLiteral("在线"));
    EXPECT_EQ(gaugeAccent("gaugeGpu"), TWPalette::secondary());
    EXPECT_EQ(gaugeText("gaugeGpu", "subtitle"), QStringLiteral("NVIDIA GeForce RTX 409"));
    EXPECT_TRUE(find("uptimeBadge")->isHidden());
    EXPECT_FALSE(find("metricsUpdatedAt")->isHidden());

    metrics.memTotalGB = 16;
    // Used above total clamps to 100%.
    metrics.memUsedGB = 20;
    metrics.gpuUtilPercent = 33;
    // 2.25 GB shows as "2.2" beside the total of 8.
    metrics.gpuMemUsedGB = 2.25;
    metrics.gpuMemTotalGB = 8;
    metrics.uptimeText = "3 days";
    store->setMetrics(box().id, metrics);
    EXPECT_EQ(gaugeText("gaugeMemory", "value"), QStringLiteral("100%"));
    EXPECT_EQ(gaugeText("gaugeGpu", "subtitle"), QStringLiteral("2.2/8 GB 显存"));
    EXPECT_EQ(find<GlassBadgePill>("uptimeBadge")->text(), QStringLiteral("已运行 3 days"));
    EXPECT_FALSE(find("uptimeBadge")->isHidden());

    // While fetching, the spinner shows and refresh is disabled.
    store->setIsFetchingMetrics(true);
    EXPECT_FALSE(find("metricsFetching")->isHidden());
    EXPECT_FALSE(find("metricsRefreshButton")->isEnabled());
    store->setIsFetchingMetrics(false);
    EXPECT_TRUE(find("metricsFetching")->isHidden());

    // An error message hides the gauges and shows the error row; the updated-at line stays.
    metrics.errorMessage = "ssh: connect refused";
    store->setMetrics(box().id, metrics);
    EXPECT_FALSE(find("metricsErrorRow")->isHidden());
    EXPECT_TRUE(find("gaugeRow")->isHidden());
    EXPECT_EQ(find("metricsErrorRow")->findChild<ElidedLabel*>(QStringLiteral("message"))->text(),
              QStringLiteral("指标抓取失败：ssh: connect refused"));
    EXPECT_FALSE(find("metricsUpdatedAt")->isHidden());
    // The same failure while not connected: only the warning.
    setHealth(ProbeHealth::portRefused);
    EXPECT_TRUE(find("metricsErrorRow")->isHidden());
    EXPECT_FALSE(find("metricsWarningRow")->isHidden());
}

// A reply with figures out of range and texts of 16 MiB, as the parser reads
// it: every such gauge shows "--", and the texts stay short.
TEST_F(RemoteControlViewTest, FiguresOutOfRangeShowAsAbsentAndTextsStayShort)
{
    setHealth(ProbeHealth::connected);
    const std::string huge(16 * 1024 * 1024, 'u');
    // Read through the parser, these figures show as absent, unlike the -5 set directly in the
    // gauge test.
    RemoteSystemMetrics metrics = RemoteCommandService::parseMetricsOutput(
        "TW_CPU=-50\nTW_GPU_UTIL=1e300\nTW_DISK_TOTAL=1e308\nTW_DISK_FREE=-1e308\nTW_MEM_TOTAL=16\n"
        "TW_MEM_USED=-4\nTW_GPU_MEM_USED=1e300\nTW_GPU_MEM_TOTAL=8\nTW_UPTIME=" + huge + "\nTW_GPU_NAME=" + huge + "\n");
    // Out-of-range figures do not make the parse fail.
    ASSERT_FALSE(metrics.errorMessage);
    store->setMetrics(box().id, metrics);
    for (const char* gauge : {"gaugeCpu", "gaugeMemory", "gaugeDisk"}) {
        EXPECT_EQ(gaugeText(gauge, "value"), QStringLiteral("--")) << gauge;
        EXPECT_EQ(gaugeAccent(gauge), TWPalette::secondary()) << gauge;
    }
    EXPECT_EQ(gaugeText("gaugeMemory", "subtitle"), QStringLiteral("等待数据"));
    EXPECT_EQ(gaugeText("gaugeDisk", "subtitle"), QStringLiteral("等待数据"));
    // The GPU has a name but no load: it shows as present, named by its first characters.
    EXPECT_EQ(gaugeText("gaugeGpu", "value"), QStringLiteral("在线"));
    EXPECT_EQ(gaugeText("gaugeGpu", "subtitle"), QString(22, QLatin1Char('u')));
    // The record keeps 128 characters; the badge, given less than their width
    // at the smallest window, ends them in "…" and leaves the header its room.
    EXPECT_EQ(metrics.uptimeText, std::string(RemoteCommandService::metricsTextCharacterLimit, 'u'));
    // Several passes of layout requests let nested layouts settle before elision and size are
    // read.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const auto* badge = find<GlassBadgePill>("uptimeBadge");
    EXPECT_EQ(badge->text(), QStringLiteral("已运行 ") + QString(128, QLatin1Char('u')));
    EXPECT_TRUE(badge->isElided());
    // However long the badge text, the view's minimum width stays within the 980 it was given.
    EXPECT_LE(view->minimumSizeHint().width(), 980);
    keepForGallery(renderWidget(*view, QColor(20, 22, 28)), "remote-control-hostile-figures");
}

TEST_F(RemoteControlViewTest, WithoutHostsOnlyThePlaceholderShows)
{
    ASSERT_TRUE(home.write(".ssh/config", ""));
    // An empty config leaves no hosts after the reload.
    store->reloadConfigFromDisk();
    ASSERT_TRUE(store->hosts().empty());
    EXPECT_FALSE(find("noHostPlaceholder")->isHidden());
    // isVisibleTo(view) checks the card against the view, whatever the window itself shows.
    EXPECT_TRUE(find("remoteMetricsCard")->isVisibleTo(view.get()) == false);
    EXPECT_FALSE(view->canRunTypedCommand());
    // With no host, running is refused and reported as false.
    EXPECT_FALSE(view->runTypedCommand());
}

TEST_F(RemoteControlViewTest, ATypedCommandRunsOnTheHostAndASecondOneWaitsInTheField)
{
    setHealth(ProbeHealth::connected);
    EXPECT_FALSE(runButton()->isEnabled());
    // Whitespace alone counts as empty: the button stays off, and Return keeps the text and starts
    // nothing.
    field()->setText(QStringLiteral("   "));
    EXPECT_FALSE(runButton()->isEnabled());
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(field()->text(), QStringLiteral("   "));
    EXPECT_FALSE(store->runningCommandKey());

    field()->setText(QStringLiteral("  echo tidewatch-$((6*7)); echo oops >&2  "));
    EXPECT_TRUE(runButton()->isEnabled());
    EXPECT_TRUE(view->canRunTypedCommand());
    QTest::keyClick(field(), Qt::Key_Return);
    // The command is trimmed before it goes to the store, and the trimmed text is the key of the
    // running command.
    EXPECT_EQ(store->runningCommandKey(), std::optional<std::string>("echo tidewatch-$((6*7)); echo oops >&2"));
    EXPECT_TRUE(field()->text().isEmpty());
    EXPECT_FALSE(runButton()->isEnabled());
    // Quick tiles are disabled while any command runs.
    EXPECT_FALSE(find("quickCommandTile.posix-uptime")->isEnabled());

    // While it runs: Return neither reaches the store nor loses the text.
    field()->setText(QStringLiteral("echo second"));
    EXPECT_FALSE(view->canRunTypedCommand());
    EXPECT_FALSE(runButton()->isEnabled());
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(field()->text(), QStringLiteral("echo second"));
    EXPECT_EQ(store->runningCommandKey(), std::optional<std::string>("echo tidewatch-$((6*7)); echo oops >&2"));
    EXPECT_TRUE(toasts->toasts.empty());

    ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));
    // The console shows stdout and then stderr for this command, with the leading and trailing
    // spaces already gone.
    EXPECT_EQ(find<QPlainTextEdit>("consoleOutput")->toPlainText(), QStringLiteral("tidewatch-42\noops"));
    EXPECT_EQ(find<QLabel>("consoleCommandLine")->text(), QStringLiteral("$ echo tidewatch-$((6*7)); echo oops >&2"));
    EXPECT_TRUE(find<QLabel>("consoleExitLine")->text().startsWith(QStringLiteral("exit 0 · ")))
        << find<QLabel>("consoleExitLine")->text().toStdString();
    EXPECT_FALSE(find("copyOutputButton")->isHidden());
    // After one result the history button stays hidden; it shows after the second run below.
    EXPECT_TRUE(find("historyButton")->isHidden());
    EXPECT_TRUE(find("consoleEmpty")->isHidden());
    // The waiting text can go now.
    EXPECT_TRUE(view->canRunTypedCommand());
    EXPECT_TRUE(runButton()->isEnabled());

    QTest::mouseClick(find("copyOutputButton"), Qt::LeftButton);
    ASSERT_FALSE(rig.platform->copiedTexts.empty());
    EXPECT_EQ(rig.platform->copiedTexts.back(), QStringLiteral("tidewatch-42\noops"));
    EXPECT_EQ(toasts->last(), (Toast{"已复制命令输出", false}));

    // A failing command is shown like any other, with its exit code.
    field()->setText(QStringLiteral("exit 3"));
    QTest::mouseClick(runButton(), Qt::LeftButton);
    EXPECT_TRUE(field()->text().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));
    EXPECT_EQ(find<QPlainTextEdit>("consoleOutput")->toPlainText(), QStringLiteral("(无输出 · exit 3)"));
    EXPECT_TRUE(find<QLabel>("consoleExitLine")->text().startsWith(QStringLiteral("exit 3 · ")));
    EXPECT_FALSE(find("historyButton")->isHidden());
}

TEST_F(RemoteControlViewTest, NotConnectedTheFieldStillHandsItsCommandToTheStore)
{
    // No health was set, so the host is not connected and the quick tiles are off.
    EXPECT_FALSE(find("quickCommandTile.posix-uptime")->isEnabled());
    field()->setText(QStringLiteral("echo offline"));
    EXPECT_FALSE(runButton()->isEnabled());
    EXPECT_FALSE(view->canRunTypedCommand());
    // The button and canRunTypedCommand say no, yet Return still hands the command to the store.
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(store->runningCommandKey(), std::optional<std::string>("echo offline"));
    EXPECT_TRUE(field()->text().isEmpty());
}

TEST_F(RemoteControlViewTest, APresetMarksItsTileAndAMatchingTypedCommandToo)
{
    setHealth(ProbeHealth::connected);
    const auto& presets = QuickCommandSnippet::presets(false);
    // One tile for each preset from presets(false), named quickCommandTile.<id>.
    ASSERT_EQ(view->findChildren<QAbstractButton*>(QRegularExpression(QStringLiteral("^quickCommandTile\\."))).size(),
              presets.size());
    // With the leading space trimmed, the typed text matches the first preset's command, so that
    // preset's tile marks itself as running.
    field()->setText(QStringLiteral(" ") + QString::fromStdString(presets[0].command));
    QTest::keyClick(field(), Qt::Key_Return);
    const QString first = QStringLiteral("quickCommandTile.") + QString::fromStdString(presets[0].id);
    const QString second = QStringLiteral("quickCommandTile.") + QString::fromStdString(presets[1].id);
    EXPECT_FALSE(view->findChild<QWidget*>(first)->findChild<QWidget*>(QStringLiteral("runningIndicator"))->isHidden());
    EXPECT_TRUE(view->findChild<QWidget*>(second)->findChild<QWidget*>(QStringLiteral("runningIndicator"))->isHidden());
    ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));
    EXPECT_TRUE(view->findChild<QWidget*>(first)->findChild<QWidget*>(QStringLiteral("runningIndicator"))->isHidden());
    EXPECT_TRUE(view->findChild<QWidget*>(first)->isEnabled());

    // A click on a tile runs that preset's command.
    QTest::mouseClick(view->findChild<QWidget*>(second), Qt::LeftButton);
    EXPECT_EQ(store->runningCommandKey(), std::optional<std::string>(presets[1].command));
}

TEST_F(RemoteControlViewTest, TheHistoryListsTheKeptResultsNewestFirstAndCopiesOne)
{
    setHealth(ProbeHealth::connected);
    // Thirteen runs, each "echo N " plus 45 x's; the history keeps 12, so the first run is
    // dropped.
    for (int i = 1; i <= 13; ++i) {
        field()->setText(QStringLiteral("echo %1 ").arg(i) + QString(45, QLatin1Char('x')));
        ASSERT_TRUE(view->runTypedCommand());
        ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));
    }
    auto* history = find<QToolButton>("historyButton");
    EXPECT_FALSE(history->isHidden());
    EXPECT_EQ(history->text(), QStringLiteral("历史 (12)"));
    const auto items = history->menu()->actions();
    ASSERT_EQ(items.size(), 12);
    // A menu entry shows the first 40 characters of its command: "echo 13 " is 8 characters plus
    // 32 x's.
    const QString tail = QStringLiteral(" · echo 13 ") + QString(32, QLatin1Char('x'));
    EXPECT_TRUE(items.front()->text().endsWith(tail)) << items.front()->text().toStdString();
    // Newest first, so the last entry is run 2, the oldest one kept.
    EXPECT_TRUE(items.back()->text().contains(QStringLiteral(" · echo 2 "))) << items.back()->text().toStdString();
    EXPECT_TRUE(find<QPlainTextEdit>("consoleOutput")->toPlainText().startsWith(QStringLiteral("13 ")));

    // Triggering an entry copies that entry's output, not what the console shows.
    items.back()->trigger();
    EXPECT_EQ(rig.platform->copiedTexts.back(), QStringLiteral("2 ") + QString(45, QLatin1Char('x')));
    EXPECT_EQ(toasts->last(), (Toast{"已复制该条输出", false}));
    // The console keeps the latest.
    EXPECT_TRUE(find<QPlainTextEdit>("consoleOutput")->toPlainText().startsWith(QStringLiteral("13 ")));
}

TEST_F(RemoteControlViewTest, CtrlReturnIsLeftToTheMenuAndTheFocusedViewIsFound)
{
    // Ctrl+Return is claimed by no shortcut or action in the view, so it stays free for the menu.
    for (const QShortcut* shortcut : view->findChildren<QShortcut*>())
        EXPECT_NE(shortcut->key(), QKeySequence(Qt::CTRL | Qt::Key_Return));
    for (const QAction* action : view->findChildren<QAction*>())
        EXPECT_FALSE(action->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Return)));
    view->activateWindow();
    // The window has to be active before the field can take focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    field()->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), field());
    // focusedView finds the view through the focused widget and returns null once nothing inside
    // it has focus.
    EXPECT_EQ(RemoteControlView::focusedView(), view.get());
    field()->clearFocus();
    EXPECT_EQ(RemoteControlView::focusedView(), nullptr);
}

TEST_F(RemoteControlViewTest, RendersForAPerson)
{
    setHealth(ProbeHealth::connected);
    RemoteSystemMetrics metrics;
    metrics.cpuPercent = 42;
    metrics.memTotalGB = 32;
    metrics.memUsedGB = 24;
    metrics.diskTotalGB = 512;
    metrics.diskFreeGB = 40;
    metrics.uptimeText = "5 days";
    metrics.fetchedAt = rig.clock->now();
    store->setMetrics(box().id, metrics);
    field()->setText(QStringLiteral("uname -a"));
    ASSERT_TRUE(view->runTypedCommand());
    ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));
    // Layouts are settled before the picture is taken, so the image shows the final sizes.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    keepForGallery(renderWidget(*view, QColor(20, 22, 28)), "remote-control");
}

} // namespace
} // namespace tw::test
