// The tunnels tab on a store in a temporary home: presets, rules and the
// custom form go through saveHost on the record the store holds, the banner
// names a real listener's owner, and the tunnel card follows a real tunnel.

#include "Store/AppStore.h"
#include "Ui/DesignSystem/LiquidGlassButton.h"
#include "Ui/Views/LiveTelemetryModel.h"
#include "Ui/Views/PortForwardMatrixView.h"
#include "Ui/Windows/MainControlCenterView.h"
#include "Ui/Windows/MainWindowController.h"

#include "ActionTestSupport.h"
#include "StoreTestSupport.h"
#include "UiTestSupport.h"
#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

// As the engine writes it, so a save that ends where it began reads back byte for byte.
const std::string hostBox = "Host box\n    HostName 127.0.0.1\n    Port 1\n    ServerAliveInterval 30\n"
                            "    ServerAliveCountMax 3\n    ConnectTimeout 6\n";

class PortForwardMatrixViewTest : public ::testing::Test {
protected:
    test::TempHome home;
    AppStoreEnvironment environment;
    // Records what the view asks of the platform, such as copied texts and opened URLs, so tests
    // can read them back instead of touching the desktop.
    std::shared_ptr<test::RecordingPlatformActions> platform = std::make_shared<test::RecordingPlatformActions>();
    // Built by open() and not by SetUp, so each test can choose the configuration before the store
    // reads it.
    std::unique_ptr<AppStore> store;
    // Holds a reference to *store, so it must be destroyed before the store is.
    std::unique_ptr<PortForwardMatrixView> view;

    void SetUp() override
    {
        test::uiApplication();
        // The manual clock keeps time-based texts from drifting while a test runs.
        environment = test::viewTestEnvironment(home, std::make_shared<test::ManualClock>(), platform);
    }
    void TearDown() override
    {
        // The view goes first because it refers to the store; then any probe still running is
        // given up to 30 s to end before the store shuts down, and only if open() built a store.
        view.reset();
        if (store) {
            test::spinUntil([&] { return !store->isProbingNow(); }, 30000);
            store->shutdown();
        }
    }

    void open(const std::string& config)
    {
        // Written before the store is built, so the store finds this configuration when it starts.
        ASSERT_TRUE(home.write(".ssh/config", config));
        store = std::make_unique<AppStore>(false, environment);
        view = std::make_unique<PortForwardMatrixView>(*store);
        view->resize(1000, 900);
        view->show();
    }

    template <typename T = QWidget>
    T* find(const QString& name, QWidget* in = nullptr) const
    {
        // Searches the whole view unless a container such as a preset tile is given, which tells
        // apart children that share a name, like each tile's presetButton.
        T* widget = (in ? in : view.get())->findChild<T*>(name);
        // A missing widget fails the test with its object name, which makes a renamed widget easy
        // to spot.
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    QString text(const char* label) const { return find<QLabel>(QString::fromLatin1(label))->text(); }
    // The first host in the store's current record, read fresh each time, so it shows what each
    // click saved and not a copy taken earlier.
    SSHHostConfig host() const { return store->hosts().at(0); }
    QWidget* ruleRow(const PortForwardRule& rule) const
    {
        test::spinFor(1); // lets replaced rows go
        // Rows are named after the rule's UUID, so the same rule is found again after the list is
        // rebuilt.
        return view->findChild<QWidget*>(QStringLiteral("rule_") + QString::fromStdString(rule.id.toString()));
    }
    void type(const char* field, const QString& value)
    {
        auto* edit = find<QLineEdit>(QString::fromLatin1(field));
        // selectAll makes the typed keys replace the old text; with an empty value nothing is
        // typed and the old text stays.
        edit->selectAll();
        // Real key events raise textEdited, which the form reacts to; setText alone would not
        // raise it.
        QTest::keyClicks(edit, value);
    }
};

TEST_F(PortForwardMatrixViewTest, PresetsAddOnceAndRulesEnableAndDelete)
{
    open(hostBox);
    EXPECT_EQ(text("daemonStatus"), QStringLiteral("未启动 · 点击右侧按钮即可在后台维持心跳与端口映射"));
    EXPECT_EQ(find<LiquidGlassButton>("daemonButton")->text(), QStringLiteral("启动隧道守护"));
    EXPECT_FALSE(find("conflictBanner")->isVisible());
    EXPECT_EQ(text("rulesCount"), QStringLiteral("共 0 条"));

    // The tile is found by the preset's port; presets()[0] is the 11434 preset this tile adds.
    auto* tile = find(QStringLiteral("preset_11434"));
    auto* add = find<QAbstractButton>(QStringLiteral("presetButton"), tile);
    EXPECT_EQ(add->text(), QStringLiteral("添加"));
    add->click();
    ASSERT_EQ(host().portForwards.size(), 1u);
    EXPECT_EQ(host().portForwards[0], PortForwardRule::presets()[0]);
    // The tiles are rebuilt after the save, so the tile and its button are looked up again.
    test::spinFor(1);
    tile = find(QStringLiteral("preset_11434"));
    add = find<QAbstractButton>(QStringLiteral("presetButton"), tile);
    EXPECT_EQ(add->text(), QStringLiteral("已添加"));
    EXPECT_FALSE(add->isEnabled());
    EXPECT_EQ(text("rulesCount"), QStringLiteral("共 1 条"));

    const PortForwardRule rule = host().portForwards[0];
    // The row is looked up again for each click, because every save can replace the rows.
    auto* toggle = find<QCheckBox>(QStringLiteral("ruleEnabled"), ruleRow(rule));
    toggle->click();
    EXPECT_FALSE(host().portForwards[0].isEnabled);
    // Still present when disabled.
    EXPECT_EQ(find<QAbstractButton>(QStringLiteral("presetButton"), find(QStringLiteral("preset_11434")))->text(),
              QStringLiteral("已添加"));
    find<QCheckBox>(QStringLiteral("ruleEnabled"), ruleRow(rule))->click();
    EXPECT_TRUE(host().portForwards[0].isEnabled);
    find<QAbstractButton>(QStringLiteral("ruleDelete"), ruleRow(rule))->click();
    EXPECT_TRUE(host().portForwards.empty());
    // After add, toggle twice and delete, the file has to match the text the engine first wrote,
    // byte for byte.
    EXPECT_EQ(*home.read(".ssh/config"), hostBox);
}

TEST_F(PortForwardMatrixViewTest, ActionsTakeTheStoresCurrentRecord)
{
    open(hostBox);
    // Another view changes the host after this one drew it.
    SSHHostConfig changed = host();
    changed.user = "elsewhere";
    // Blocks the store's signals for the rest of the test, so the view keeps showing the record
    // from before the change.
    const QSignalBlocker quiet(store.get());
    store->saveHost(changed);
    // The 8188 preset is clicked on a view that never saw the changed user; the save has to start
    // from the store's record, or the user change would be lost.
    find<QAbstractButton>(QStringLiteral("presetButton"), find(QStringLiteral("preset_8188")))->click();
    EXPECT_EQ(host().user, "elsewhere");
    EXPECT_EQ(host().portForwards.size(), 1u);
}

TEST_F(PortForwardMatrixViewTest, ActionsOnAHostThatIsGoneDoNothing)
{
    // A second host keeps the file and the store from going empty once box is deleted.
    open(hostBox + "\nHost other\n    HostName 127.0.0.2\n\n");
    const std::string before = *home.read(".ssh/config");
    // The button is taken while box still exists, so the click below is made on a host that is
    // already gone.
    auto* button = find<QAbstractButton>(QStringLiteral("presetButton"), find(QStringLiteral("preset_8188")));
    {
        // The host disappears before the view hears of it.
        const QSignalBlocker quiet(store.get());
        store->deleteHost(host().id);
    }
    const std::string afterDelete = *home.read(".ssh/config");
    // The click is aimed at a deleted host and must leave the file and the remaining host alone.
    button->click();
    EXPECT_EQ(*home.read(".ssh/config"), afterDelete);
    EXPECT_EQ(store->hosts().size(), 1u);
    EXPECT_TRUE(store->hosts()[0].portForwards.empty());
    // Checks that the delete did write the file, so the equal read above means something.
    EXPECT_NE(before, afterDelete);
}

TEST_F(PortForwardMatrixViewTest, CustomFormValidatesAndFindsDuplicatesWhereTheyListen)
{
    open(hostBox);
    auto* kind = find<QComboBox>(QStringLiteral("kindPicker"));
    auto* addButton = find<QAbstractButton>(QStringLiteral("addRuleButton"));
    // kind is the combo index (0 for -L, 1 for -R, 2 for -D); local and remote are the ports the
    // rule should hold once the form has clamped them.
    struct Case {
        int kind;
        QString label, localPort, remoteHost, remotePort;
        PortForwardKind expectedKind;
        std::int64_t local, remote;
        std::string host, expectedLabel;
    };
    // Ports are clamped to 1..65535, so "0" becomes 1 and "70000" and "99999" become 65535; an
    // empty label becomes a default named after the local port, for example ":0" or ":1080".
    const std::vector<Case> cases = {
        {0, "", "0", "", "22", PortForwardKind::local, 1, 22, "127.0.0.1", "自定义 :0"},
        {0, "big", "70000", "10.0.0.5", "99999", PortForwardKind::local, 65535, 65535, "10.0.0.5", "big"},
        {1, "back", "5000", "127.0.0.1", "6000", PortForwardKind::remote, 5000, 6000, "127.0.0.1", "back"},
        {2, "", "1080", "somewhere", "7", PortForwardKind::dynamic, 1080, 7, "somewhere", "自定义 :1080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedLabel);
        kind->setCurrentIndex(c.kind);
        type("labelField", c.label);
        type("localPortField", c.localPort);
        type("remoteHostField", c.remoteHost);
        type("remotePortField", c.remotePort);
        // An empty value types nothing, so the label from the case before would stay; clearing it
        // tests the default label.
        if (c.label.isEmpty())
            find<QLineEdit>(QStringLiteral("labelField"))->clear();
        ASSERT_TRUE(addButton->isEnabled());
        const std::size_t before = host().portForwards.size();
        addButton->click();
        ASSERT_EQ(host().portForwards.size(), before + 1);
        const PortForwardRule rule = host().portForwards.back();
        EXPECT_EQ(rule.kind, c.expectedKind);
        EXPECT_EQ(rule.localPort, c.local);
        EXPECT_EQ(rule.remotePort, c.remote);
        EXPECT_EQ(rule.remoteHost, c.host);
        EXPECT_EQ(rule.label, c.expectedLabel);
        EXPECT_EQ(rule.bindAddress, "127.0.0.1");
        // The label field is emptied after each add.
        EXPECT_TRUE(find<QLineEdit>(QStringLiteral("labelField"))->text().isEmpty());
        // The target field is shown for -L and -R only.
        EXPECT_EQ(find<QLineEdit>(QStringLiteral("remoteHostField"))->isVisible(), c.expectedKind != PortForwardKind::dynamic);
    }

    // Duplicates: what listens is compared, the local side for -L and -D, the remote side for -R.
    kind->setCurrentIndex(1);
    // The -R rule added above listens on remote 6000; a local port of 5000 plus remote 6001 does
    // not collide, because for -R only the remote side listens.
    type("localPortField", QStringLiteral("5000"));
    type("remotePortField", QStringLiteral("6001"));
    EXPECT_TRUE(addButton->isEnabled()) << "another remote port is no duplicate";
    // Local 9999 with remote 6000 matches the -R rule's listening side.
    type("localPortField", QStringLiteral("9999"));
    type("remotePortField", QStringLiteral("6000"));
    EXPECT_FALSE(addButton->isEnabled());
    EXPECT_EQ(text("duplicateLabel"), QStringLiteral("-R :6000 已存在"));
    kind->setCurrentIndex(2);
    type("localPortField", QStringLiteral("1080"));
    EXPECT_FALSE(addButton->isEnabled());
    EXPECT_EQ(text("duplicateLabel"), QStringLiteral("-D :1080 已存在"));
    kind->setCurrentIndex(0);
    // Local port 1 matches the first -L rule, whose "0" was clamped to 1.
    type("localPortField", QStringLiteral("1"));
    EXPECT_FALSE(addButton->isEnabled());
    // 1080 is taken by the -D rule only; for -L it is free.
    type("localPortField", QStringLiteral("1080"));
    EXPECT_TRUE(addButton->isEnabled()) << "a -D rule on the port is another kind";
    EXPECT_FALSE(find("duplicateLabel")->isVisible());
}

// A target the configuration would not read back (ssh refuses the whole file
// at a quote) is told where a duplicate is, and cannot be added; the store
// refuses it too.
TEST_F(PortForwardMatrixViewTest, ATargetTheFileWouldNotReadBackIsToldAndCannotBeAdded)
{
    // Kind stays at the first entry (-L), and the target is the only field that changes in the
    // loop.
    open(hostBox);
    auto* addButton = find<QAbstractButton>(QStringLiteral("addRuleButton"));
    type("localPortField", QStringLiteral("8080"));
    // A quote, a space, a leading # and an = each make the target unfit for the file.
    for (const QString& typed : {QStringLiteral("localhost\""), QStringLiteral("web host"), QStringLiteral("#web"),
                                 QStringLiteral("a=b")}) {
        SCOPED_TRACE(typed.toStdString());
        type("remoteHostField", typed);
        EXPECT_FALSE(addButton->isEnabled());
        EXPECT_TRUE(find("duplicateLabel")->isVisible());
        EXPECT_EQ(text("duplicateLabel"), QStringLiteral("目标主机不能含有引号、=、#、反斜杠或空白字符"));
    }
    // Brackets around an IPv6 address are allowed.
    type("remoteHostField", QStringLiteral("[::1]"));
    EXPECT_TRUE(addButton->isEnabled());
    EXPECT_FALSE(find("duplicateLabel")->isVisible());

    // What the form no longer lets through, saved another way.
    SSHHostConfig edited = host();
    // The rule reaches the store directly with the target the form refuses, so the store's own
    // check is what gets tested.
    PortForwardRule rule{Uuid::generate(), PortForwardKind::local, "127.0.0.1", 8080, "localhost\"", 80, "web", true};
    edited.portForwards.push_back(rule);
    store->saveHost(edited);
    // The refusal shows as an error toast that names the host and the -L port, while the file and
    // the store's record stay as they were.
    EXPECT_TRUE(store->toastIsError());
    EXPECT_EQ(store->toastMessage().value_or(""),
              "保存失败: 主机 box 的端口转发 -L :8080 的目标主机不能含有引号、=、#、反斜杠或空白字符");
    EXPECT_EQ(home.read(".ssh/config").value_or(""), hostBox);
    EXPECT_TRUE(host().portForwards.empty());
}

// The refusal stands whole beside the card's title in the window at its
// smallest and at its first size.
TEST_F(PortForwardMatrixViewTest, TheRefusalOfATargetFitsTheWindow)
{
    // This test builds its own store in a real main window, so the fixture's store stays null and
    // TearDown skips it.
    ASSERT_TRUE(home.write(".ssh/config", hostBox));
    AppStore windowStore(false, environment);
    // Set before attach, so the window opens on the tunnels tab and the view exists when it is
    // looked up.
    windowStore.setSelectedTab(WorkspaceTab::tunnels);
    MainWindowController controller;
    controller.attach(&windowStore);
    controller.setContentFactory([](AppStore& s) -> QWidget* { return new MainControlCenterView(s); });
    controller.showWindow();
    QMainWindow* window = controller.window();
    auto* tab = window->findChild<PortForwardMatrixView*>();
    ASSERT_TRUE(tab);
    auto* target = tab->findChild<QLineEdit*>(QStringLiteral("remoteHostField"));
    ASSERT_TRUE(target);
    target->setText(QStringLiteral("localhost\""));
    // setText alone does not raise textEdited, and the view updates its check from that signal, so
    // it is raised here by hand.
    Q_EMIT target->textEdited(target->text());
    // Checked at the window's smallest size first and then at its first size.
    for (const QSize size : {QSize(MainWindowController::minimumWidth, MainWindowController::minimumHeight),
                             QSize(MainWindowController::initialWidth, MainWindowController::initialHeight)}) {
        window->resize(size);
        // Several rounds of posted events and processing let the nested layouts settle after the
        // resize before any size is measured.
        for (int round = 0; round < 6; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        auto* label = tab->findChild<QLabel*>(QStringLiteral("duplicateLabel"));
        ASSERT_TRUE(label);
        EXPECT_TRUE(label->isVisible());
        // At least its size hint means the refusal is not cut short, and the rect check below
        // means it sits fully inside its parent.
        EXPECT_GE(label->width(), label->sizeHint().width()) << size.width();
        const QRect inParent(label->mapTo(label->parentWidget(), QPoint()), label->size());
        EXPECT_TRUE(label->parentWidget()->rect().contains(inParent)) << size.width();
        test::keepForGallery(test::renderWidget(*tab, QColor(20, 24, 32)),
                             "tunnels-target-refused-" + std::to_string(size.width()));
        test::keepForGallery(window->grab().toImage(), "tunnels-target-refused-window-" + std::to_string(size.width()));
    }
    // Shut down by hand, because TearDown only shuts down the fixture's store.
    windowStore.shutdown();
}

TEST_F(PortForwardMatrixViewTest, BannerNamesARealListenerFromLsof)
{
    // A listener owned by this test process takes a free port, so the PID in the banner can be
    // predicted.
    test::TcpTestServer listener(test::TcpTestServer::silent());
    ASSERT_TRUE(listener.listening());
    const int port = listener.port();
    // Two LocalForward lines on the listener's port give two conflicting rules on one port.
    open("Host box\n    HostName 127.0.0.1\n    Port 1\n    LocalForward " + std::to_string(port) +
         " 127.0.0.1:80\n    LocalForward " + std::to_string(port) + " 127.0.0.1:81\n\n");
    ASSERT_EQ(host().portForwards.size(), 2u);
    bool finished = false;
    // The conflicts appear only after a refresh, which finishes through the callback; the wait
    // allows up to 60 s.
    store->refreshAll(false, [&] { finished = true; });
    ASSERT_TRUE(test::spinUntil([&] { return finished; }, 60000));
    ASSERT_TRUE(find("conflictBanner")->isVisible());
    EXPECT_EQ(text("conflictTitle"), QStringLiteral("检测到 2 个本地端口冲突"));
    const QString list = text("conflictList");
    const QString pid = QString::number(QCoreApplication::applicationPid());
    EXPECT_TRUE(list.startsWith(QStringLiteral(":") + QString::number(port) + QStringLiteral(" 被 "))) << list.toStdString();
    EXPECT_TRUE(list.contains(QStringLiteral("(PID ") + pid + QStringLiteral(")"))) << list.toStdString();
    // Each conflicting rule row carries its own conflict label.
    EXPECT_EQ(view->findChildren<QLabel*>(QStringLiteral("ruleConflict")).size(), 2);
    find<QAbstractButton>(QStringLiteral("copyLsofButton"))->click();
    ASSERT_FALSE(platform->copiedTexts.empty());
    // The copy button hands the platform an lsof command for the conflicting port, for example
    // "lsof -nP -iTCP:43101 -sTCP:LISTEN".
    EXPECT_EQ(platform->copiedTexts.back(), QStringLiteral("lsof -nP -iTCP:%1 -sTCP:LISTEN").arg(port));
}

TEST_F(PortForwardMatrixViewTest, StartsAndStopsTheTunnelAgainstARealSshd)
{
    // A real sshd on loopback; the client block it gives lets ssh actually connect.
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    open(sshd.clientConfigBlock("box") + "\n");
    auto* button = find<LiquidGlassButton>("daemonButton");
    button->click();
    // The button changes at once, before the tunnel reports a PID.
    EXPECT_EQ(button->text(), QStringLiteral("停止隧道守护"));
    ASSERT_TRUE(test::spinUntil([&] { return text("daemonStatus").startsWith(QStringLiteral("运行中 · PID ")); }, 60000))
        << text("daemonStatus").toStdString();
    // The PID in the status line has to be the one the store holds for this host.
    const auto state = store->tunnelsByHostID().at(host().id);
    ASSERT_TRUE(state.pid);
    // The count of active mappings is 0, since the block comes from the sshd fixture and these
    // checks expect no forwards.
    EXPECT_EQ(text("daemonStatus"), QStringLiteral("运行中 · PID %1 · 0 条激活映射（断线后自动退避重连）").arg(*state.pid));
    EXPECT_TRUE(text("daemonDetail").startsWith(QStringLiteral("连接于 "))) << text("daemonDetail").toStdString();
    test::keepForGallery(test::renderWidget(*view, QColor(20, 24, 32)), "port-forward-matrix-running");

    button->click();
    // Stopping is asynchronous, so the test waits until the store reports the tunnel as no longer
    // running.
    ASSERT_TRUE(test::spinUntil([&] { return !store->tunnelsByHostID().at(host().id).isRunning; }, 60000));
    EXPECT_EQ(button->text(), QStringLiteral("启动隧道守护"));
    EXPECT_FALSE(text("daemonStatus").startsWith(QStringLiteral("运行中")));
}

// A wanted tunnel between two tries: the status line says what failed and
// what holds the port, the line below when the next try comes, and nothing
// about a try when none is to come.
TEST_F(PortForwardMatrixViewTest, AWaitingTunnelSaysWhatHoldsThePortAndWhenItTriesNext)
{
    open(hostBox);
    const std::string failed = "Error: remote port forwarding failed for listen port 43101 · 远端端口 43101 已被占用或不允许监听";
    // Wanted but not running, with a last exit message and a retry time; the state is set
    // directly, with no ssh started.
    TunnelRuntimeState waiting;
    waiting.hostID = host().id;
    waiting.isDesiredActive = true;
    waiting.reconnectCount = 6;
    waiting.lastExitMessage = failed;
    waiting.nextRetryAt = Date(std::chrono::seconds(1'800'000'060));
    store->setTunnelState(host().id, waiting);
    EXPECT_EQ(text("daemonStatus").toStdString(), failed);
    // The retry time uses the same formatter as the live telemetry, so the texts match exactly.
    EXPECT_EQ(text("daemonDetail").toStdString(), "重连 6 次 · 下次重试 " + telemetry::standardTimeText(*waiting.nextRetryAt));
    // The button offers stop because the tunnel is still wanted, even though it is not running.
    EXPECT_EQ(find<LiquidGlassButton>("daemonButton")->text(), QStringLiteral("停止隧道守护"));
    test::keepForGallery(test::renderWidget(*view, QColor(20, 24, 32)), "port-forward-matrix-waiting");

    // With no retry planned, the detail keeps only the reconnect count.
    waiting.nextRetryAt.reset();
    store->setTunnelState(host().id, waiting);
    EXPECT_EQ(text("daemonDetail").toStdString(), "重连 6 次");
}

TEST_F(PortForwardMatrixViewTest, PictureWithRules)
{
    // One forward of each kind (-L, -R, -D), so the picture shows every kind of row.
    open("Host box\n    HostName 127.0.0.1\n    Port 1\n    LocalForward 11434 127.0.0.1:11434\n"
         "    RemoteForward 3389 127.0.0.1:13389\n    DynamicForward 1080\n\n");
    TunnelRuntimeState running;
    running.hostID = host().id;
    running.isDesiredActive = running.isRunning = true;
    running.pid = 4242;
    running.reconnectCount = 2;
    store->setTunnelState(host().id, running);
    // Among the three rules, exactly one gets an open-web button and exactly one gets a copy-RDP
    // button.
    EXPECT_EQ(view->findChildren<QWidget*>(QStringLiteral("openWebButton")).size(), 1);
    EXPECT_EQ(view->findChildren<QWidget*>(QStringLiteral("copyRdpButton")).size(), 1);
    view->resize(1000, 1000);
    test::keepForGallery(test::renderWidget(*view, QColor(20, 24, 32)), "port-forward-matrix");
}

TEST_F(PortForwardMatrixViewTest, TheWebPageOpensThroughTheStoreAndARefusalIsReported)
{
    open("Host box\n    HostName 127.0.0.1\n    Port 1\n    LocalForward 11434 127.0.0.1:11434\n\n");
    TunnelRuntimeState running;
    running.hostID = host().id;
    running.isDesiredActive = running.isRunning = true;
    store->setTunnelState(host().id, running);
    test::ToastRecorder toasts(*store);
    // Copied under the platform's mutex, since the URL list is guarded by it and may be written
    // from another thread.
    auto openedUrls = [&] {
        std::lock_guard lock(platform->urlMutex);
        return platform->openedUrls;
    };
    // Opened first, then refused: only the refusal shows a toast.
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "opened" : "refused");
        // The recording platform reports the next open as succeeding or failing.
        platform->openUrlSucceeds = succeeds;
        const std::size_t before = openedUrls().size();
        find<LiquidGlassButton>("openWebButton")->click();
        // The URL is opened asynchronously through the store, so the test waits for the platform
        // to record it.
        ASSERT_TRUE(test::spinUntil([&] { return openedUrls().size() == before + 1; }, 30000));
        EXPECT_EQ(openedUrls().back(), QUrl(QStringLiteral("http://127.0.0.1:11434")));
    }
    ASSERT_TRUE(test::spinUntil([&] { return !toasts.toasts.empty(); }, 30000));
    // After both clicks exactly one toast exists, for the refused open, marked as an error.
    EXPECT_EQ(toasts.toasts, (std::vector<test::Toast>{{"无法打开 http://127.0.0.1:11434", true}}));
}

} // namespace
} // namespace tw
