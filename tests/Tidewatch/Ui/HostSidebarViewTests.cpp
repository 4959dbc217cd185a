// The host sidebar on a temporary-home store: the rows' colours, badges and
// marks, selection and the highlighted row, the double click, every context
// command on the row's own host, the copies, the importable peers and the
// Tailscale header card; the list follows per-host signals in place.

#include "SidebarTestSupport.h"

#include "Store/Launchers.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Sidebar/HostSidebarModel.h"
#include "Ui/Sidebar/HostSidebarView.h"
#include "Ui/Sidebar/NewHostSheet.h"
#include "Ui/Sidebar/SettingsPopoverView.h"
#include "Ui/Sidebar/SidebarHostRow.h"
#include "Ui/Windows/MainControlCenterView.h"
#include "SymbolPrinting.h"

#include <QMessageBox>

#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <sstream>

namespace tw {
namespace {

using test::SidebarStoreTest;

// Each probe health maps to one colour and badge. A connected row shows its round-trip time
// rounded to whole milliseconds: 23.4 gives "23ms", 0.4 gives "0ms" and 12345.6 gives "12346ms". A
// connected row with no time shows a text badge instead. A missing probe looks the same as an
// unknown one.
TEST(SidebarHostRowTest, ColourBadgeAndMarkFollowHealthAndTunnel)
{
    test::uiApplication();
    SSHHostConfig host;
    host.aliases = {"gpu"};
    host.hostName = "127.0.0.1";
    struct Case {
        std::optional<ProbeHealth> health;
        std::optional<double> rtt;
        const QColor& colour;
        const char* badge;
    };
    const Case cases[] = {
        {ProbeHealth::connected, 23.4, TWPalette::connectedPrimary(), "23ms"},
        {ProbeHealth::connected, 0.4, TWPalette::connectedPrimary(), "0ms"},
        {ProbeHealth::connected, 12345.6, TWPalette::connectedPrimary(), "12346ms"},
        {ProbeHealth::connected, std::nullopt, TWPalette::connectedPrimary(), "在线"},
        {ProbeHealth::tcpReadyAuthPending, 5.0, TWPalette::warningPrimary(), "待密钥"},
        {ProbeHealth::probing, std::nullopt, TWPalette::warningPrimary(), "探测"},
        {ProbeHealth::portRefused, std::nullopt, TWPalette::dangerPrimary(), "22关"},
        {ProbeHealth::unreachable, std::nullopt, TWPalette::dangerPrimary(), "离线"},
        {ProbeHealth::unknown, std::nullopt, TWPalette::secondary(), "--"},
        {std::nullopt, std::nullopt, TWPalette::secondary(), "--"},
    };
    for (const Case& c : cases) {
        // The row borrows the probe through a pointer, so this optional must stay alive for as
        // long as the row is used; null stands for a host that has no snapshot.
        std::optional<HostProbeSnapshot> probe;
        if (c.health)
            probe = test::rowProbe(host, *c.health, c.rtt);
        // The third argument is the tunnel state, which is also borrowed by pointer; null means
        // there is no tunnel for the host.
        const SidebarHostRow row{host, probe ? &*probe : nullptr, nullptr, false};
        EXPECT_EQ(row.color(), c.colour) << c.badge;
        EXPECT_EQ(row.badgeText().toStdString(), c.badge);
    }

    // Of these three states only the second, which carries the number 42 and no error text,
    // expects the tunnel mark. The third, which failed with an error text, shows no mark.
    const std::pair<TunnelRuntimeState, bool> tunnels[] = {
        {{host.id, true, true, false, std::nullopt, 0, std::nullopt, std::nullopt}, false},
        {{host.id, true, false, true, 42, 0, std::nullopt, std::nullopt}, true},
        {{host.id, false, false, false, std::nullopt, 2, std::nullopt, "exit 255"}, false},
    };
    // A host without any tunnel state never shows the mark.
    EXPECT_FALSE((SidebarHostRow{host, nullptr, nullptr, false}.showsTunnelMark()));
    for (const auto& [state, mark] : tunnels)
        EXPECT_EQ((SidebarHostRow{host, nullptr, &state, false}.showsTunnelMark()), mark);
}

// The address line joins user and host name with "@". It keeps "ops@" while the host name is still
// empty and drops the user part once the user is cleared. The host icon switches from the server
// rack to the PC symbol as soon as isWindowsHint is set.
TEST(SidebarHostRowTest, AddressLineIconAndPeerIcon)
{
    SSHHostConfig host;
    host.aliases = {"gpu"};
    host.user = "ops";
    EXPECT_EQ((SidebarHostRow{host, nullptr, nullptr, false}.addressLine()), QStringLiteral("ops@"));
    host.hostName = "10.0.0.1";
    EXPECT_EQ((SidebarHostRow{host, nullptr, nullptr, false}.addressLine()), QStringLiteral("ops@10.0.0.1"));
    host.user.clear();
    EXPECT_EQ((SidebarHostRow{host, nullptr, nullptr, false}.addressLine()), QStringLiteral("10.0.0.1"));
    EXPECT_EQ((SidebarHostRow{host, nullptr, nullptr, false}.iconName()), Symbol::serverRack);
    host.isWindowsHint = true;
    EXPECT_EQ((SidebarHostRow{host, nullptr, nullptr, false}.iconName()), Symbol::pc);

    // Peer OS names are matched without regard to case, and anything not recognised, including the
    // empty string and linux, falls back to the server rack. "darwin-win-mac" gives the PC symbol,
    // so the Windows check wins over a mac word in the same string.
    const std::pair<const char*, Symbol> icons[] = {
        {"windows", Symbol::pc},       {"WINDOWS", Symbol::pc},    {"macOS", Symbol::desktopcomputer}, {"iOS", Symbol::iphone},
        {"Android", Symbol::iphone},   {"linux", Symbol::serverRack}, {"", Symbol::serverRack},      {"darwin-win-mac", Symbol::pc},
    };
    for (const auto& [os, icon] : icons) {
        TailscalePeer peer;
        peer.os = os;
        EXPECT_EQ(peerIcon(peer), icon) << os;
    }
}

// A plain alias passes through unquoted. Any other alias is wrapped in single quotes, and an inner
// quote is written as '\''. An alias that starts with "-" is put after "--" so ssh cannot take it
// as an option, and it is quoted as well if it holds a space.
TEST(SidebarHostRowTest, SSHCommandIsOneShellWord)
{
    EXPECT_EQ(Launchers::sshCommand("gpu-box"), "ssh gpu-box");
    EXPECT_EQ(Launchers::sshCommand("o'neil"), "ssh 'o'\\''neil'");
    EXPECT_EQ(Launchers::sshCommand("a;rm"), "ssh 'a;rm'");
    EXPECT_EQ(Launchers::sshCommand("-oProxyCommand=x"), "ssh -- -oProxyCommand=x");
    EXPECT_EQ(Launchers::sshCommand("-o x"), "ssh -- '-o x'");
}

// Builds a shown sidebar on the fixture's store. It records the three requests the view sends
// outward, so tests can check them without a main window to receive them.
class HostSidebarViewTest : public SidebarStoreTest {
protected:
    std::unique_ptr<HostSidebarView> makeSidebar()
    {
        // The view reads the store by reference, so makeStore has to run before this and the store
        // has to outlive the view.
        auto view = std::make_unique<HostSidebarView>(*store);
        QObject::connect(view.get(), &HostSidebarView::newHostRequested, [this] { ++newHostRequests; });
        QObject::connect(view.get(), &HostSidebarView::settingsPopoverToggleRequested,
                         [this](QWidget* anchor) { settingsAnchors.push_back(anchor); });
        QObject::connect(view.get(), &HostSidebarView::deleteHostRequested,
                         [this](const SSHHostConfig& host) { deleteRequests.push_back(host); });
        // 268 wide is the same width the sidebar is expected to have inside the main window.
        // Events are processed so the list has laid out its rows before tests measure or click
        // them.
        view->resize(268, 740);
        view->show();
        QCoreApplication::processEvents();
        return view;
    }

    // Gives the result in viewport coordinates, which is what QTest clicks on the list's viewport
    // expect.
    QPoint centreOfRow(HostSidebarView& view, int row)
    {
        return view.list()->visualRect(view.model()->index(row)).center();
    }

    // Looks the action up by its object name. A missing action records a test failure naming it,
    // but null is still returned to the caller.
    QAction* action(QMenu& menu, const char* name)
    {
        auto* found = menu.findChild<QAction*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Counts newHostRequested emissions; the view only asks, it opens no sheet itself.
    int newHostRequests = 0;
    // Each settings toggle appends the widget the popover should anchor to.
    std::vector<QWidget*> settingsAnchors;
    // Delete requests are only collected here; the store keeps the host.
    std::vector<SSHHostConfig> deleteRequests;
};

// Row 0 is the host caption and the hosts follow in the order the config file lists them. Peers
// add a second caption after the hosts. With three peers given and two of them covered by a host,
// the count is 2 captions + 2 hosts + 1 peer = 5.
TEST_F(HostSidebarViewTest, RowsInFileOrderWithTheEmptyHintAndPeerSection)
{
    makeStore();
    auto view = makeSidebar();
    HostSidebarModel& model = *view->model();
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.kind(0), HostSidebarModel::RowKind::hostCaption);
    EXPECT_EQ(model.index(0).data().toString(), QStringLiteral("已配置 SSH 主机"));
    EXPECT_EQ(model.host(1)->primaryAlias(), "alpha");
    EXPECT_EQ(model.host(2)->primaryAlias(), "beta");
    EXPECT_EQ(model.index(1).data(Qt::ToolTipRole).toString(),
              QStringLiteral("单击选择 · 双击直接打开终端 SSH · 右键更多操作"));

    // Only peers no host covers: beta's address and alpha's alias are taken.
    setPeers({test::loopbackPeer("n1", "alpha", "linux", "127.0.0.9"),
              test::loopbackPeer("n2", "other", "linux", "127.0.0.2"),
              test::loopbackPeer("n3", "fresh", "windows", "127.0.0.3")});
    ASSERT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.kind(3), HostSidebarModel::RowKind::peerCaption);
    EXPECT_EQ(model.index(3).data().toString(), QStringLiteral("Tailscale 可导入节点"));
    EXPECT_EQ(model.peer(4)->id, "n3");

    // Clearing the peers removes their caption too, so the count drops back to 3.
    setPeers({});
    EXPECT_EQ(model.rowCount(), 3);
}

// With an empty config the list holds the caption and the empty hint, 2 rows. One peer adds its
// caption and itself, giving 4 rows with the peer at index 3.
TEST_F(HostSidebarViewTest, NoHostsShowsTheHintAndStillThePeers)
{
    makeStore("");
    auto view = makeSidebar();
    HostSidebarModel& model = *view->model();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.kind(1), HostSidebarModel::RowKind::emptyHint);
    EXPECT_EQ(model.index(1).data().toString(), QStringLiteral("暂无主机配置，可点击下方导入或新建"));
    setPeers({test::loopbackPeer("n1", "fresh", "linux", "127.0.0.3")});
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.peer(3)->shortDNSName(), "fresh");
}

// The spies count signals from here on, so the rows built by makeSidebar are not included.
TEST_F(HostSidebarViewTest, PerHostSignalsRepaintOneRowWithoutRebuilding)
{
    makeStore();
    auto view = makeSidebar();
    HostSidebarModel& model = *view->model();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const SSHHostConfig beta = hostNamed("beta");

    // A probe for beta repaints exactly one row, row 2, since row 0 is the caption and row 1 is
    // alpha.
    store->setProbe(beta.id, test::rowProbe(beta, ProbeHealth::connected, 8.0));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(model.probe(beta.id)->health, ProbeHealth::connected);

    // A tunnel state change is also one dataChanged on beta's row, and the model then reports the
    // tunnel as running.
    store->setTunnelState(beta.id, {beta.id, true, false, true, 7, 0, std::nullopt, std::nullopt});
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).toModelIndex().row(), 2);
    EXPECT_TRUE(model.tunnel(beta.id)->isRunning);

    // A changed record with the same hosts in the same order: that row only.
    SSHHostConfig edited = beta;
    edited.user = "admin";
    // Saving the edited record updates the row in place and never resets the model, so selection
    // and scroll position survive.
    store->saveHost(edited);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model.host(2)->user, "admin");
    settle();
}

// Every probe cycle brings each host a new snapshot (new samples, a new time),
// while most rows look the same as before: those repaint nothing, and a row
// that changes repaints alone, without the list laying its rows out again.
TEST_F(HostSidebarViewTest, ANewProbeRepaintsItsRowOnlyWhenTheRowLooksDifferent)
{
    makeStore();
    const SSHHostConfig alpha = hostNamed("alpha");
    const SSHHostConfig beta = hostNamed("beta");
    store->setProbe(alpha.id, test::rowProbe(alpha, ProbeHealth::portRefused, 0.2));
    store->setProbe(beta.id, test::rowProbe(beta, ProbeHealth::connected, 8.0));
    auto view = makeSidebar();
    // Pending events are delivered first so the first paint is done before the recorder starts
    // counting.
    test::deliverPendingEvents();
    QSignalSpy changed(view->model(), &QAbstractItemModel::dataChanged);
    test::PaintRecorder paints(*view);
    // Beta's row rectangle is moved from viewport coordinates into the recorder's coordinates by
    // the viewport's offset, so both can be compared.
    const QRect betaRow = view->list()->visualRect(view->model()->index(2))
                              .translated(paints.areaOf(*view->list()->viewport()).topLeft());

    struct Case {
        const char* what;
        const SSHHostConfig& host;
        HostProbeSnapshot probe;
        bool repaints;
    };
    // Compared with the first probe, this one has a different time (0.3 against 0.2), an extra
    // sample and a new check time. A refused row shows no time, so it looks unchanged.
    HostProbeSnapshot refusedAgain = test::rowProbe(alpha, ProbeHealth::portRefused, 0.3);
    refusedAgain.samples.push_back(LatencySample{Uuid::generate(), clock->now(), 0.3, false});
    refusedAgain.lastCheckedAt = clock->now();
    // 8.0 and 8.3 both round to 8ms, so no repaint. 9.1 rounds to 9ms and must repaint. Going to
    // refused changes both colour and badge.
    const Case cases[] = {
        {"refused again, with a new sample", alpha, refusedAgain, false},
        {"connected, the same whole milliseconds", beta, test::rowProbe(beta, ProbeHealth::connected, 8.3), false},
        {"connected, a millisecond more", beta, test::rowProbe(beta, ProbeHealth::connected, 9.1), true},
        {"refused", beta, test::rowProbe(beta, ProbeHealth::portRefused, 0.2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        changed.clear();
        paints.clear();
        store->setProbe(c.host.id, c.probe);
        test::deliverPendingEvents();
        // An unchanged look must produce neither a model signal nor any painted pixels.
        if (!c.repaints) {
            EXPECT_EQ(changed.count(), 0);
            EXPECT_TRUE(paints.painted().isEmpty()) << paints.painted().boundingRect().width();
            continue;
        }
        EXPECT_EQ(changed.count(), 1);
        EXPECT_FALSE(paints.painted().isEmpty());
        // A repaint is allowed only inside beta's row, which shows the list did not lay out its
        // other rows again.
        EXPECT_TRUE(paints.paintedOnlyWithin(betaRow))
            << "painted " << paints.painted().boundingRect().y() << "+" << paints.painted().boundingRect().height()
            << ", the row " << betaRow.y() << "+" << betaRow.height();
    }
}

// The selected ID belongs to no host, so the highlight falls back to the first host, alpha, until
// a click picks a row.
TEST_F(HostSidebarViewTest, FirstHostIsHighlightedUntilAClickSelects)
{
    makeStore();
    store->setSelectedHostID(Uuid::generate());
    auto view = makeSidebar();
    HostSidebarModel& model = *view->model();
    const SSHHostConfig alpha = hostNamed("alpha");
    const SSHHostConfig beta = hostNamed("beta");
    EXPECT_TRUE(model.isHighlighted(alpha.id));
    EXPECT_FALSE(model.isHighlighted(beta.id));

    // A single click changes the selection and the highlight only; the empty terminalScripts list
    // shows it opened no terminal.
    QTest::mouseClick(view->list()->viewport(), Qt::LeftButton, {}, centreOfRow(*view, 2));
    EXPECT_EQ(store->selectedHostID(), beta.id);
    EXPECT_TRUE(model.isHighlighted(beta.id));
    EXPECT_FALSE(model.isHighlighted(alpha.id));
    EXPECT_TRUE(platform->terminalScripts.empty());
}

// The double click follows a single click, as a real user's does. It opens exactly one terminal,
// and the script names only the clicked host.
TEST_F(HostSidebarViewTest, DoubleClickSelectsAndOpensTheTerminalForThatRow)
{
    makeStore();
    auto view = makeSidebar();
    const QPoint beta = centreOfRow(*view, 2);
    QTest::mouseClick(view->list()->viewport(), Qt::LeftButton, {}, beta);
    QTest::mouseDClick(view->list()->viewport(), Qt::LeftButton, {}, beta);
    EXPECT_EQ(store->selectedHostID(), hostNamed("beta").id);
    ASSERT_EQ(platform->terminalScripts.size(), 1u);
    const auto script = test::readFile(platform->terminalScripts.front().toStdString());
    ASSERT_TRUE(script);
    EXPECT_NE(script->find("beta"), std::string::npos);
    EXPECT_EQ(script->find("alpha"), std::string::npos);
}

TEST_F(HostSidebarViewTest, ContextCommandsActOnTheRowsHostNotTheSelectedOne)
{
    makeStore();
    test::ToastRecorder toasts(*store);
    auto view = makeSidebar();
    const SSHHostConfig alpha = hostNamed("alpha");
    const SSHHostConfig beta = hostNamed("beta");
    store->setSelectedHostID(alpha.id);

    std::unique_ptr<QMenu> menu(view->contextMenuFor(beta.id));
    QStringList titles;
    // Separators are written as "-" so the whole menu layout can be compared as one list.
    for (QAction* item : menu->actions())
        titles << (item->isSeparator() ? QStringLiteral("-") : item->text());
    EXPECT_EQ(titles, (QStringList{"终端 SSH 连接", "VS Code 远程开发", "-", "复制 ssh 命令", "复制主机地址", "-",
                                   "启动保活隧道", "-", "删除主机…"}));

    // The clipboard gets the same text as Launchers::sshCommand("beta"), and the toast repeats it.
    action(*menu, "copySSHCommandAction")->trigger();
    ASSERT_EQ(platform->copiedTexts.size(), 1u);
    EXPECT_EQ(platform->copiedTexts.back(), QStringLiteral("ssh beta"));
    EXPECT_EQ(toasts.last(), (test::Toast{"已复制 ssh beta", false}));

    action(*menu, "copyAddressAction")->trigger();
    EXPECT_EQ(platform->copiedTexts.back(), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(toasts.last(), (test::Toast{"已复制 127.0.0.2", false}));

    action(*menu, "openTerminalAction")->trigger();
    ASSERT_EQ(platform->terminalScripts.size(), 1u);
    EXPECT_NE(test::readFile(platform->terminalScripts.back().toStdString()).value_or("").find("beta"),
              std::string::npos);

    // Without the editor's tool its URL for beta is opened; the toast comes once it was.
    const std::size_t toastsBefore = toasts.toasts.size();
    action(*menu, "openEditorAction")->trigger();
    // spinUntil waits for the toast count to grow, because the toast only comes after the URL was
    // opened.
    ASSERT_TRUE(test::spinUntil([&] { return toasts.toasts.size() > toastsBefore; }));
    ASSERT_EQ(platform->openedUrls.size(), 1u);
    EXPECT_NE(platform->openedUrls.back().toString().indexOf(QStringLiteral("beta")), -1)
        << platform->openedUrls.back().toString().toStdString();

    // Delete only emits a request, caught by the fixture; the store still holds both hosts.
    action(*menu, "deleteHostAction")->trigger();
    ASSERT_EQ(deleteRequests.size(), 1u);
    EXPECT_EQ(deleteRequests.front().id, beta.id);
    EXPECT_EQ(store->hosts().size(), 2u);

    // After starting the tunnel, the test waits until the store marks it desired active, so the
    // next menu is built against the new state.
    action(*menu, "toggleTunnelAction")->trigger();
    EXPECT_EQ(toasts.last(), (test::Toast{"已启动 beta 保活守护隧道", false}));
    test::spinUntil([&] {
        const auto found = store->tunnelsByHostID().find(beta.id);
        return found != store->tunnelsByHostID().end() && found->second.isDesiredActive;
    });
    // The tunnel action's text is fixed when a menu is built, so a fresh menu is needed to see the
    // stop wording.
    std::unique_ptr<QMenu> again(view->contextMenuFor(beta.id));
    EXPECT_EQ(action(*again, "toggleTunnelAction")->text(), QStringLiteral("停止保活隧道"));
    action(*again, "toggleTunnelAction")->trigger();
    EXPECT_EQ(toasts.last(), (test::Toast{"已停止 beta 后台隧道", false}));
    EXPECT_EQ(store->selectedHostID(), alpha.id);

    // The editor's name follows the settings.
    TidewatchSettings settings = store->settings();
    // Only the preferred editor changes; a menu built afterwards names Cursor.
    settings.preferredEditor = PreferredEditor::cursor;
    store->setSettings(settings);
    std::unique_ptr<QMenu> cursorMenu(view->contextMenuFor(beta.id));
    EXPECT_EQ(action(*cursorMenu, "openEditorAction")->text(), QStringLiteral("Cursor 远程开发"));
}

// An alias holding ";" and "${IFS}" is copied single-quoted, so pasting it into a shell keeps it
// one word. The toast shows the same quoted text.
TEST_F(HostSidebarViewTest, CopiedSSHCommandQuotesAnAliasThatIsNotAPlainWord)
{
    makeStore("Host lab;touch${IFS}pwned\n    HostName 127.0.0.1\n");
    test::ToastRecorder toasts(*store);
    auto view = makeSidebar();
    std::unique_ptr<QMenu> menu(view->contextMenuFor(hostNamed("lab;touch${IFS}pwned").id));
    action(*menu, "copySSHCommandAction")->trigger();
    ASSERT_EQ(platform->copiedTexts.size(), 1u);
    EXPECT_EQ(platform->copiedTexts.back(), QStringLiteral("ssh 'lab;touch${IFS}pwned'"));
    EXPECT_EQ(toasts.last(), (test::Toast{"已复制 ssh 'lab;touch${IFS}pwned'", false}));
}

// The menu keeps beta's ID and not its record. Once beta is deleted, its commands find no host and
// copy or open nothing.
TEST_F(HostSidebarViewTest, CommandsOfAMenuWhoseHostIsGoneDoNothing)
{
    makeStore();
    auto view = makeSidebar();
    const SSHHostConfig beta = hostNamed("beta");
    std::unique_ptr<QMenu> menu(view->contextMenuFor(beta.id));
    store->deleteHost(beta.id);
    action(*menu, "copySSHCommandAction")->trigger();
    action(*menu, "openTerminalAction")->trigger();
    EXPECT_TRUE(platform->copiedTexts.empty());
    EXPECT_TRUE(platform->terminalScripts.empty());
}

// Before the import there are 6 rows: caption, alpha, beta, peer caption, n3, n4. The click lands
// on the import button drawn inside n3's row at index 4.
TEST_F(HostSidebarViewTest, ImportingAPeerSavesSelectsItAndShowsTheConfigurationTab)
{
    makeStore();
    auto view = makeSidebar();
    setPeers({test::loopbackPeer("n3", "fresh", "Windows", "127.0.0.3"),
              test::loopbackPeer("n4", "box", "linux", "127.0.0.4")});
    HostSidebarModel& model = *view->model();
    ASSERT_EQ(model.rowCount(), 6);
    // Processing events lets the list lay out the rows added for the peers before their rectangles
    // are read.
    QCoreApplication::processEvents();

    const QRect item = view->list()->visualRect(model.index(4));
    QTest::mouseClick(view->list()->viewport(), Qt::LeftButton, {},
                      HostSidebarDelegate::importButtonRect(item).center().toPoint());
    const SSHHostConfig fresh = hostNamed("fresh");
    EXPECT_EQ(fresh.hostName, "127.0.0.3");
    // The peer's OS "Windows" sets the host's Windows hint.
    EXPECT_TRUE(fresh.isWindowsHint);
    EXPECT_EQ(fresh.user, "ops"); // the account the other hosts use
    EXPECT_EQ(store->selectedHostID(), fresh.id);
    EXPECT_EQ(store->selectedTab(), WorkspaceTab::config);
    EXPECT_NE(test::readFile(home.sshConfigPath()).value_or("").find("Host fresh\n"), std::string::npos);
    // The imported peer left the list; the other stays.
    ASSERT_EQ(model.rowCount(), 6);
    EXPECT_EQ(model.host(3)->primaryAlias(), "fresh");
    EXPECT_EQ(model.peer(5)->id, "n4");
    settle();
}

// The new-host and settings buttons only emit requests, and the settings request carries the
// button itself as anchor. Refresh is checked by waiting for the toast that follows the probes.
TEST_F(HostSidebarViewTest, BottomBarButtons)
{
    makeStore();
    test::ToastRecorder toasts(*store);
    auto view = makeSidebar();
    QTest::mouseClick(view->newHostButton(), Qt::LeftButton);
    EXPECT_EQ(newHostRequests, 1);
    QTest::mouseClick(view->settingsButton(), Qt::LeftButton);
    ASSERT_EQ(settingsAnchors.size(), 1u);
    EXPECT_EQ(settingsAnchors.front(), view->settingsButton());
    EXPECT_EQ(view->refreshButton()->toolTip(), QStringLiteral("立即刷新 Tailscale 与 SSH 探测"));
    QTest::mouseClick(view->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return toasts.last() == test::Toast{"已完成实时链路探测", false}; }));
}

// Before any snapshot arrives the card shows a not-ready title, a still dot in the warning colour
// and no suffix pill.
TEST_F(HostSidebarViewTest, TailscaleCardFollowsTheSnapshot)
{
    makeStore();
    auto view = makeSidebar();
    TailscaleHeaderCard& card = *view->tailscaleCard();
    EXPECT_EQ(card.titleLabel()->text(), QStringLiteral("Tailscale 未就绪"));
    EXPECT_EQ(card.subtitleLabel()->text(), QStringLiteral("检测中..."));
    EXPECT_FALSE(card.dot()->isAnimating());
    EXPECT_EQ(card.dot()->color(), TWPalette::warningPrimary());
    EXPECT_FALSE(card.suffixPill()->isVisible());

    struct Case {
        std::string backend;
        bool cli;
        const char* title;
        const char* button; // none when hidden
    };
    // backendState is compared case-sensitively, so "running" counts as not running. The card
    // button is hidden only when running. Without the CLI installed it offers the install command
    // instead of opening the app.
    const Case cases[] = {
        {"Running", true, "Tailscale 组网运行中", nullptr},
        {"running", true, "Tailscale 未就绪", "打开 Tailscale"},
        {"Stopped", true, "Tailscale 未就绪", "打开 Tailscale"},
        {"NotInstalled", false, "Tailscale 未就绪", "获取 Tailscale 安装命令"},
    };
    for (const Case& c : cases) {
        TailscaleSnapshot snapshot;
        snapshot.backendState = c.backend;
        snapshot.cliInstalled = c.cli;
        snapshot.magicDNSSuffix = "tail1234.ts.net";
        snapshot.selfNode = test::loopbackPeer("self", "studio", "linux", "100.64.0.1");
        store->setTailscale(snapshot);
        EXPECT_EQ(card.titleLabel()->text().toStdString(), c.title) << c.backend;
        EXPECT_EQ(card.button()->isVisible(), c.button != nullptr) << c.backend;
        if (c.button) {
            EXPECT_EQ(card.button()->text().toStdString(), c.button);
        }
        // Only "Running" animates the dot and gives it the connected colour. In every case the
        // subtitle shows the self node's address and the pill shows the MagicDNS suffix.
        const bool running = c.backend == "Running";
        EXPECT_EQ(card.dot()->isAnimating(), running);
        EXPECT_EQ(card.dot()->color(), running ? TWPalette::connectedPrimary() : TWPalette::warningPrimary());
        EXPECT_EQ(card.subtitleLabel()->text(), QStringLiteral("100.64.0.1"));
        EXPECT_TRUE(card.suffixPill()->isVisible());
        EXPECT_EQ(card.suffixPill()->text(), QStringLiteral("tail1234.ts.net"));
    }
    TailscaleSnapshot failed;
    failed.backendState = "Error";
    failed.errorMessage = "tailscaled 未运行";
    // A snapshot with an error message and no self node shows the message as the subtitle.
    store->setTailscale(failed);
    EXPECT_EQ(card.subtitleLabel()->text(), QStringLiteral("tailscaled 未运行"));
}

// The inner braces destroy the window before the deferred deletes are flushed, so objects it
// released with deleteLater are freed within this test.
TEST_F(HostSidebarViewTest, InTheMainWindowItReachesTheSheetPopoverAndDeleteConfirmation)
{
    makeStore();
    {
        MainControlCenterView content(*store);
        content.resize(1120, 740);
        content.show();
        QCoreApplication::processEvents();
        auto* sidebar = content.sidebarSlot()->findChild<HostSidebarView*>(QStringLiteral("hostSidebar"));
        ASSERT_NE(sidebar, nullptr);
        EXPECT_EQ(sidebar->width(), 268);

        QTest::mouseClick(sidebar->newHostButton(), Qt::LeftButton);
        ASSERT_NE(qobject_cast<NewHostSheet*>(content.newHostSheet()), nullptr);
        // Rejecting the sheet clears the window's showNewHostSheet flag.
        content.newHostSheet()->reject();
        QCoreApplication::processEvents();
        EXPECT_FALSE(content.showNewHostSheet());

        QTest::mouseClick(sidebar->settingsButton(), Qt::LeftButton);
        auto* popover = qobject_cast<SettingsPopoverView*>(content.settingsPopover());
        ASSERT_NE(popover, nullptr);
        // Above the settings button.
        const QRect button(sidebar->settingsButton()->mapToGlobal(QPoint()), sidebar->settingsButton()->size());
        // The popover's bottom edge may not pass the top of the settings button, in global
        // coordinates.
        EXPECT_LE(popover->geometry().bottom(), button.top());
        // A second click on the same button closes the popover again.
        QTest::mouseClick(sidebar->settingsButton(), Qt::LeftButton);
        EXPECT_FALSE(content.showSettingsPopover());

        const SSHHostConfig beta = hostNamed("beta");
        std::unique_ptr<QMenu> menu(sidebar->contextMenuFor(beta.id));
        // Inside the window, the sidebar's delete request becomes a pending host and opens a
        // confirmation. It is cleared afterwards so no dialog is left open when the window goes.
        action(*menu, "deleteHostAction")->trigger();
        ASSERT_TRUE(content.pendingDeleteHost());
        EXPECT_EQ(content.pendingDeleteHost()->id, beta.id);
        ASSERT_NE(content.deleteConfirmation(), nullptr);
        content.setPendingDeleteHost(std::nullopt);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(HostSidebarViewTest, AConfigurationThatCannotBeReadIsSaidInTheHeaderUntilItReads)
{
    // A folder where the file should be: unreadable even for root, who reads every mode.
    const std::string config = home.sshConfigPath();
    // The path is removed and then made a directory, so reading it as a file fails.
    auto makeUnreadable = [&] {
        test::removeTree(config);
        ASSERT_TRUE(test::makeDirectories(config));
    };
    // Any directory at the path is removed first, since home.write would not replace it.
    auto write = [&](const std::string& text) {
        test::removeTree(config);
        home.write(".ssh/config", text);
    };
    makeUnreadable();
    makeStore("");
    // The store records the load problem instead of failing, and the sidebar shows it in a notice.
    ASSERT_TRUE(store->configLoadProblem());
    auto view = makeSidebar();
    QWidget* notice = view->configProblemNotice();
    QLabel* text = view->configProblemText();
    EXPECT_TRUE(notice->isVisible());
    // The problem text is shown as plain text, and its tooltip is the same message passed through
    // PlainText::toolTip.
    EXPECT_EQ(text->toolTip(), PlainText::toolTip(QString::fromStdString(*store->configLoadProblem())));
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    test::keepForGallery(test::renderWidget(*view, QColor(24, 27, 35)), "host-sidebar-config-problem");

    write(test::twoHostConfig);
    // After a good read the notice hides and the hosts from the file are listed.
    store->reloadConfigFromDisk();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(view->model()->host(1)->primaryAlias(), "alpha");

    // Later on too, while the hosts last read stay listed.
    makeUnreadable();
    // A later failed read shows the notice again, but keeps the hosts from the last good read.
    store->reloadConfigFromDisk();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(text->toolTip(), PlainText::toolTip(QString::fromStdString(*store->configLoadProblem())));
    EXPECT_EQ(view->model()->host(1)->primaryAlias(), "alpha");

    // An empty list says why too, on as many lines as that takes.
    write("");
    store->reloadConfigFromDisk();
    ASSERT_EQ(view->model()->kind(1), HostSidebarModel::RowKind::emptyHint);
    QCoreApplication::processEvents();
    // This is the empty hint's height without a problem; with the problem text added the row has
    // to grow to fit more lines.
    const int emptyHintHeight = view->list()->visualRect(view->model()->index(1)).height();
    makeUnreadable();
    store->reloadConfigFromDisk();
    QCoreApplication::processEvents();
    EXPECT_GT(view->list()->visualRect(view->model()->index(1)).height(), emptyHintHeight);
}

// Sets peers, a Tailscale suffix, probes and a tunnel before building the view, so the rendered
// image shows each kind of row. spinFor(100) gives pending updates time to run before the render.
TEST_F(HostSidebarViewTest, RendersForALook)
{
    makeStore();
    setPeers({test::loopbackPeer("n3", "win-lab", "windows", "127.0.0.3"),
              test::loopbackPeer("n4", "pi", "linux", "127.0.0.4", false)});
    TailscaleSnapshot snapshot = store->tailscale();
    snapshot.magicDNSSuffix = "tail1234.ts.net";
    snapshot.selfNode = test::loopbackPeer("self", "studio", "linux", "100.64.0.1");
    store->setTailscale(snapshot);
    const SSHHostConfig alpha = hostNamed("alpha");
    const SSHHostConfig beta = hostNamed("beta");
    store->setProbe(alpha.id, test::rowProbe(alpha, ProbeHealth::connected, 18.2));
    store->setProbe(beta.id, test::rowProbe(beta, ProbeHealth::portRefused));
    store->setTunnelState(alpha.id, {alpha.id, true, false, true, 7, 0, std::nullopt, std::nullopt});
    auto view = makeSidebar();
    test::spinFor(100);
    const QImage image = test::renderWidget(*view, QColor(24, 27, 35));
    EXPECT_FALSE(image.isNull());
    test::keepForGallery(image, "host-sidebar");
}

} // namespace
} // namespace tw
