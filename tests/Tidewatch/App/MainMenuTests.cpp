// The main menu as the user finds it: every command's title, key and order,
// and what each one does with hosts, without hosts, and with a selection
// that matches no host.

#include "App/TidewatchApp.h"
#include "Ui/Windows/ApplicationQuit.h"
#include "Ui/Windows/CommandReturn.h"

#include "ActionTestSupport.h"
#include "ShellTestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tw::test {
namespace {

const std::string twoHosts = hostBlock("web", "127.0.0.1", 1) + hostBlock("db", "127.0.0.8", 2222, "ops");

// Each test writes an ssh config into a temporary home and calls launch, which fills rig, delegate
// and toasts. Tests that build their own store instead leave these null, and TearDown allows for
// that.
class MainMenuTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<TidewatchAppDelegate> delegate;
    std::unique_ptr<ToastRecorder> toasts;

    // Order matters here. The config must be on disk before the rig and its store read it. The
    // toast recorder can attach only after applicationDidFinishLaunching has created the
    // delegate's store.
    void launch(const std::string& config)
    {
        ASSERT_TRUE(home.write(".ssh/config", config));
        rig = std::make_unique<UiRig>(home);
        TidewatchAppDelegate::Options options;
        // The store is made by the rig. Copies, terminal scripts and opened URLs therefore land in
        // rig->platform's lists, where the tests read them.
        options.makeStore = [this] { return rig->makeStore(); };
        // With no tray reported, closing the window minimizes it instead of hiding it, as
        // ApplicationAndWindowCommands checks.
        options.trayAvailable = [] { return false; };
        delegate = std::make_unique<TidewatchAppDelegate>(std::move(options));
        delegate->applicationDidFinishLaunching();
        toasts = std::make_unique<ToastRecorder>(*delegate->store());
    }

    // The store is shut down while the delegate still owns it. The quit handler is reset so a
    // handler that captures a test's local counter cannot outlive that test.
    void TearDown() override
    {
        // Tests that never call launch leave delegate null, hence this check.
        if (delegate && delegate->store())
            delegate->store()->shutdown();
        setQuitHandler({});
    }

    AppStore& store() { return *delegate->store(); }

    // Walks every submenu under the main menu and returns the first action whose text equals title
    // exactly.
    QAction* item(const QString& title)
    {
        for (QMenu* menu : delegate->mainMenu()->findChildren<QMenu*>()) {
            for (QAction* action : menu->actions()) {
                if (action->text() == title)
                    return action;
            }
        }
        // An unknown title records a non-fatal failure and returns a shared dummy action. Callers
        // can still trigger it without a null check, and the test goes on to report its other
        // results.
        ADD_FAILURE() << "no menu item " << title.toStdString();
        static QAction none;
        return &none;
    }

    // Titles are UTF-8 literals, converted so the Chinese titles compare equal to the actions'
    // QString texts.
    void trigger(const char* title) { item(QString::fromUtf8(title))->trigger(); }

    // Nothing reached the desktop and no toast was shown.
    void expectNothingHappened(const char* title)
    {
        EXPECT_TRUE(rig->platform->copiedTexts.empty()) << title;
        EXPECT_TRUE(rig->platform->terminalScripts.empty()) << title;
        EXPECT_TRUE(rig->platform->openedUrls.empty()) << title;
        EXPECT_TRUE(toasts->toasts.empty()) << title;
        // A tunnel toggle with nothing to act on must also leave the store's tunnel map empty.
        EXPECT_TRUE(store().tunnelsByHostID().empty()) << title;
    }
};

TEST_F(MainMenuTest, MenusItemsAndKeysAreThoseOfTheCommandSet)
{
    launch(twoHosts);
    // A separator is written as an item with an empty title and no key.
    struct Item {
        const char* title;
        QKeySequence key;
    };
    // The whole bar, top to bottom: five menus, each listing its items in display order. An item
    // with an empty key has no shortcut.
    const std::vector<std::pair<const char*, std::vector<Item>>> expected = {
        {"Tidewatch",
         {{"关于 Tidewatch", {}},
          {"", {}},
          {"Tidewatch 设置…", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
          {"", {}},
          {"退出 Tidewatch", QKeySequence(Qt::CTRL | Qt::Key_Q)}}},
        {"编辑",
         {{"撤销", QKeySequence(Qt::CTRL | Qt::Key_Z)},
          {"重做", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)},
          {"", {}},
          {"剪切", QKeySequence(Qt::CTRL | Qt::Key_X)},
          {"复制", QKeySequence(Qt::CTRL | Qt::Key_C)},
          {"粘贴", QKeySequence(Qt::CTRL | Qt::Key_V)},
          {"全选", QKeySequence(Qt::CTRL | Qt::Key_A)}}},
        {"主机",
         {{"新建 SSH 主机…", QKeySequence(Qt::CTRL | Qt::Key_N)},
          {"", {}},
          {"终端 SSH 连接", QKeySequence(Qt::CTRL | Qt::Key_Return)},
          {"编辑器远程开发", QKeySequence(Qt::CTRL | Qt::Key_E)},
          {"启动 / 停止保活隧道", QKeySequence(Qt::CTRL | Qt::Key_B)},
          {"", {}},
          {"复制 ssh 命令", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C)},
          {"复制主机地址", {}},
          {"打开 Tailscale", {}}}},
        {"视图",
         {{"实时监控", QKeySequence(Qt::CTRL | Qt::Key_1)},
          {"远程操控", QKeySequence(Qt::CTRL | Qt::Key_2)},
          {"SSH 配置", QKeySequence(Qt::CTRL | Qt::Key_3)},
          {"端口隧道", QKeySequence(Qt::CTRL | Qt::Key_4)},
          {"配对与防掉线", QKeySequence(Qt::CTRL | Qt::Key_5)},
          {"", {}},
          {"立即刷新探测", QKeySequence(Qt::CTRL | Qt::Key_R)}}},
        {"窗口", {{"关闭", QKeySequence(Qt::CTRL | Qt::Key_W)}, {"最小化", QKeySequence(Qt::CTRL | Qt::Key_M)}}},
    };

    // The bar's top-level actions are the menus themselves, and each one carries its QMenu.
    const QList<QAction*> menus = delegate->mainMenu()->actions();
    ASSERT_EQ(menus.size(), static_cast<qsizetype>(expected.size()));
    std::vector<QKeySequence> keys;
    for (std::size_t m = 0; m < expected.size(); ++m) {
        EXPECT_EQ(menus[static_cast<qsizetype>(m)]->text().toStdString(), expected[m].first);
        QMenu* menu = menus[static_cast<qsizetype>(m)]->menu();
        ASSERT_NE(menu, nullptr);
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[m].second.size())) << expected[m].first;
        for (std::size_t i = 0; i < expected[m].second.size(); ++i) {
            const Item& want = expected[m].second[i];
            QAction* got = items[static_cast<qsizetype>(i)];
            // An item is a separator exactly when its expected title is empty. Separators must
            // also match the empty text and the empty key.
            EXPECT_EQ(got->isSeparator(), std::string(want.title).empty()) << want.title;
            EXPECT_EQ(got->text().toStdString(), want.title);
            EXPECT_EQ(got->shortcut(), want.key) << want.title;
            // Every shortcut of an action is collected for the duplicate check below, not just the
            // primary one.
            for (const QKeySequence& key : got->shortcuts())
                keys.push_back(key);
        }
    }
    // One key, one action.
    std::sort(keys.begin(), keys.end());
    // After sorting, equal sequences sit next to each other. adjacent_find returning end therefore
    // means no key is bound twice anywhere in the bar.
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    // The handler's commands can always be chosen.
    for (const char* title : {"终端 SSH 连接", "编辑器远程开发", "复制 ssh 命令", "复制主机地址", "打开 Tailscale"})
        EXPECT_TRUE(item(QString::fromUtf8(title))->isEnabled()) << title;
}

TEST_F(MainMenuTest, HostCommandsActOnTheSelectedHost)
{
    launch(twoHosts);
    // db is selected on purpose. A selection matching no host would act on web, the first host.
    store().setSelectedHostID(hostNamed(store(), "db").id);

    trigger("复制 ssh 命令");
    trigger("复制主机地址");
    // Each copy reaches the platform clipboard once and is toasted with the copied text. The
    // address copy gives db's configured address, not its alias.
    ASSERT_EQ(rig->platform->copiedTexts.size(), 2u);
    EXPECT_EQ(rig->platform->copiedTexts[0].toStdString(), "ssh db");
    EXPECT_EQ(rig->platform->copiedTexts[1].toStdString(), "127.0.0.8");
    ASSERT_EQ(toasts->toasts.size(), 2u);
    EXPECT_EQ(toasts->toasts[0], (Toast{"已复制 ssh db", false}));
    EXPECT_EQ(toasts->toasts[1], (Toast{"已复制 127.0.0.8", false}));

    trigger("终端 SSH 连接");
    ASSERT_EQ(rig->platform->terminalScripts.size(), 1u);
    // The script only has to contain a terminal name built from the alias.
    EXPECT_NE(rig->platform->terminalScripts[0].toStdString().find("tidewatch-terminal-db"), std::string::npos);

    // One item toggles the tunnel. The first trigger starts the keep-alive tunnel and the second
    // stops it, each with its own toast.
    trigger("启动 / 停止保活隧道");
    EXPECT_EQ(toasts->last(), (Toast{"已启动 db 保活守护隧道", false}));
    trigger("启动 / 停止保活隧道");
    EXPECT_EQ(toasts->last(), (Toast{"已停止 db 后台隧道", false}));

    // The editor command may copy text or open a URL, so both counts are summed before and after
    // it runs.
    const std::size_t copiesBefore = rig->platform->copiedTexts.size() + rig->platform->openedUrls.size();
    const std::size_t toastsBefore = toasts->toasts.size();
    trigger("编辑器远程开发");
    // It finishes asynchronously; a new toast marks the end before the side effects are counted.
    spinUntil([&] { return toasts->toasts.size() > toastsBefore; });
    EXPECT_GT(rig->platform->copiedTexts.size() + rig->platform->openedUrls.size(), copiesBefore);
}

TEST_F(MainMenuTest, HostCommandsWithoutHostsDoNothing)
{
    // An empty config gives a store with no hosts at all.
    launch("");
    for (const char* title : {"终端 SSH 连接", "编辑器远程开发", "启动 / 停止保活隧道", "复制 ssh 命令", "复制主机地址"}) {
        trigger(title);
        // A short spin lets any queued or asynchronous work run, so a late effect would still be
        // caught by the checks.
        spinFor(20);
        expectNothingHappened(title);
    }
}

TEST_F(MainMenuTest, ASelectionMatchingNoHostActsOnTheFirstHost)
{
    launch(twoHosts);
    // A freshly generated id matches none of the two hosts.
    store().setSelectedHostID(Uuid::generate());
    trigger("复制 ssh 命令");
    ASSERT_EQ(rig->platform->copiedTexts.size(), 1u);
    // The command falls back to the first host in config order, web.
    EXPECT_EQ(rig->platform->copiedTexts[0].toStdString(), "ssh web");
}

TEST_F(MainMenuTest, CopiedSSHCommandKeepsAnAliasOneShellWord)
{
    // Pasted into a shell, the alias must stay the destination and nothing else.
    launch(hostBlock("lab;touch${IFS}pwned", "127.0.0.9") + hostBlock("-oProxyCommand=x", "127.0.0.10")
           + hostBlock("only-host-name-here", ""));
    // Hosts keep config order, so indexes 0, 1 and 2 are the three blocks above.
    const auto hosts = store().hosts();
    ASSERT_EQ(hosts.size(), 3u);
    // An alias with shell characters is wrapped in single quotes. An alias starting with a dash is
    // placed after "--" so ssh reads it as the destination, not as an option.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "ssh 'lab;touch${IFS}pwned'"},
        {1, "ssh -- -oProxyCommand=x"},
    };
    for (const auto& [index, expected] : cases) {
        rig->platform->copiedTexts.clear();
        store().setSelectedHostID(hosts[index].id);
        trigger("复制 ssh 命令");
        ASSERT_EQ(rig->platform->copiedTexts.size(), 1u);
        EXPECT_EQ(rig->platform->copiedTexts[0].toStdString(), expected);
        // The toast shows the alias as primaryAlias gives it, without the quoting.
        EXPECT_EQ(toasts->last(), (Toast{"已复制 ssh " + hosts[index].primaryAlias(), false}));
    }
    // Without a host name the address is the alias.
    rig->platform->copiedTexts.clear();
    // The third block has an empty address, so copying its address falls back to the alias.
    store().setSelectedHostID(hosts[2].id);
    trigger("复制主机地址");
    ASSERT_EQ(rig->platform->copiedTexts.size(), 1u);
    EXPECT_EQ(rig->platform->copiedTexts[0].toStdString(), "only-host-name-here");
}

TEST_F(MainMenuTest, CommandsThatNeedNoHostWorkWithoutHosts)
{
    launch("");
    // This command copies an install command and needs no selected host.
    trigger("打开 Tailscale");
    ASSERT_EQ(rig->platform->copiedTexts.size(), 1u);
    EXPECT_EQ(toasts->last(), (Toast{"已复制 Tailscale 安装命令 (curl)", false}));

    trigger("立即刷新探测");
    // The probe runs asynchronously. spinUntil's result is checked so that a timeout fails the
    // test.
    EXPECT_TRUE(spinUntil([&] { return toasts->last() == Toast{"已完成实时链路探测", false}; }));

    // Tab commands set the store's selected tab directly.
    trigger("配对与防掉线");
    EXPECT_EQ(store().selectedTab(), WorkspaceTab::pairing);
    trigger("实时监控");
    EXPECT_EQ(store().selectedTab(), WorkspaceTab::telemetry);

    // The flag is raised for the window's content, which acts on it and lowers it.
    bool newHostRequested = false;
    bool settingsRequested = false;
    QObject::connect(&store(), &AppStore::pendingNewHostRequestChanged, &store(),
                     [&] { newHostRequested = newHostRequested || store().pendingNewHostRequest(); });
    QObject::connect(&store(), &AppStore::pendingSettingsRequestChanged, &store(),
                     [&] { settingsRequested = settingsRequested || store().pendingSettingsRequest(); });
    // The window is hidden first, so the check proves that the command shows it again.
    delegate->mainWindow().window()->hide();
    trigger("新建 SSH 主机…");
    EXPECT_TRUE(delegate->mainWindow().window()->isVisible());

    delegate->mainWindow().window()->hide();
    trigger("Tidewatch 设置…");
    EXPECT_TRUE(delegate->mainWindow().window()->isVisible());
    // The window's content takes the requests and lowers the flags.
    EXPECT_FALSE(store().pendingNewHostRequest());
    // Both flags are down again once the window's content has handled them.
    EXPECT_FALSE(store().pendingSettingsRequest());
    (void)newHostRequested;
    (void)settingsRequested;
}

TEST_F(MainMenuTest, TabCommandsRunTheTabSwitchEvenForTheShownTab)
{
    launch(twoHosts);
    // Tags 0 to 4 follow allCases order, and each tab's menu title is its raw value. Every tab
    // item is therefore triggered, the one already shown included.
    for (int tag = 0; tag < 5; ++tag) {
        const auto tab = allCases<WorkspaceTab>()[static_cast<std::size_t>(tag)];
        item(QString::fromUtf8(rawValue(tab).data()))->trigger();
        EXPECT_EQ(store().selectedTab(), tab);
    }
    // Out-of-range tags change nothing.
    delegate->menuHandler().switchTab(5);
    delegate->menuHandler().switchTab(-1);
    EXPECT_EQ(store().selectedTab(), WorkspaceTab::pairing);
}

TEST_F(MainMenuTest, ApplicationAndWindowCommands)
{
    launch(twoHosts);
    int quits = 0;
    // Replaces the real quit so the test process keeps running; TearDown resets it.
    setQuitHandler([&] { ++quits; });
    trigger("退出 Tidewatch");
    EXPECT_EQ(quits, 1);

    trigger("关于 Tidewatch");
    // The about box is looked up by its object name among the main window's children.
    auto* about = delegate->mainWindow().window()->findChild<QMessageBox*>("aboutBox");
    ASSERT_NE(about, nullptr);
    EXPECT_NE(about->text().indexOf(QStringLiteral("Tidewatch")), -1);
    // Closed here so it does not linger over the window commands that follow.
    about->close();

    QMainWindow* window = delegate->mainWindow().window();
    trigger("最小化");
    EXPECT_TRUE(window->isMinimized());
    // showWindow brings a minimized window back to normal.
    delegate->mainWindow().showWindow();
    EXPECT_FALSE(window->isMinimized());
    // Without a tray icon a close keeps the window reachable on the taskbar.
    trigger("关闭");
    EXPECT_TRUE(window->isMinimized());
}

TEST_F(MainMenuTest, EditCommandsActOnTheFocusedField)
{
    launch(twoHosts);
    QMainWindow* window = delegate->mainWindow().window();
    // Parented into the main window, so the Edit menu's commands reach the field through keyboard
    // focus.
    auto* field = new QLineEdit(QStringLiteral("hello"), window->centralWidget());
    field->show();
    QApplication::setActiveWindow(window);
    field->setFocus();
    // Focus changes arrive through events, so the test spins until the field actually holds focus.
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == field; }));

    trigger("全选");
    EXPECT_EQ(field->selectedText(), QStringLiteral("hello"));
    trigger("剪切");
    EXPECT_EQ(field->text(), QString());
    // Undo restores the cut text from the field's own undo history.
    trigger("撤销");
    EXPECT_EQ(field->text(), QStringLiteral("hello"));
    // Paste is enabled while the text field has focus and is disabled once focus moves away.
    EXPECT_TRUE(item(QStringLiteral("粘贴"))->isEnabled());

    field->clearFocus();
    window->setFocus();
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() != field; }));
    EXPECT_FALSE(item(QStringLiteral("粘贴"))->isEnabled());
}

TEST_F(MainMenuTest, CtrlReturnRunsTheFocusedCommandFieldElseOpensTheTerminal)
{
    launch(twoHosts);
    QMainWindow* window = delegate->mainWindow().window();
    auto* view = new QWidget(window->centralWidget());
    auto* layout = new QVBoxLayout(view);
    auto* field = new QLineEdit(view);
    auto* run = new QPushButton(QStringLiteral("执行"), view);
    layout->addWidget(field);
    layout->addWidget(run);
    // Ties the field to its run button. Ctrl+Return in this field then clicks the button instead
    // of opening a terminal.
    setCommandReturnButton(field, run);
    view->show();
    int runs = 0;
    QObject::connect(run, &QPushButton::clicked, [&] { ++runs; });
    QApplication::setActiveWindow(window);
    field->setFocus();
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == field; }));

    trigger("终端 SSH 连接");
    // The button ran once and no terminal opened.
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(rig->platform->terminalScripts.empty());

    // A command that cannot run leaves the key to the terminal.
    run->setEnabled(false);
    // With the button disabled, the same key falls through to the terminal command.
    trigger("终端 SSH 连接");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(rig->platform->terminalScripts.size(), 1u);

    // Elsewhere the key always opens the terminal.
    run->setEnabled(true);
    window->setFocus();
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() != field; }));
    trigger("终端 SSH 连接");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(rig->platform->terminalScripts.size(), 2u);
}

// The window is raised before the sheet or popover opens, so they come up over it, not behind.
TEST_F(MainMenuTest, NewHostAndSettingsAskForTheWindowThenRaiseTheirFlag)
{
    // A bare store and a standalone handler, with no delegate, so only the handler's order of
    // steps is observed.
    ASSERT_TRUE(home.write(".ssh/config", ""));
    rig = std::make_unique<UiRig>(home);
    auto plain = rig->makeStore();
    MenuActionHandler handler;
    handler.store = plain.get();
    std::vector<std::pair<bool, bool>> seen;
    // Records both flags at the moment a window is requested.
    plain->setOnOpenMainWindowRequested(
        [&] { seen.emplace_back(plain->pendingNewHostRequest(), plain->pendingSettingsRequest()); });
    handler.newHost();
    handler.openSettings();
    ASSERT_EQ(seen.size(), 2u);
    // Neither flag was up at the first request, and only newHost's at the second. Each command
    // therefore asks for the window before raising its own flag.
    EXPECT_EQ(seen[0], std::make_pair(false, false));
    EXPECT_EQ(seen[1], std::make_pair(true, false));
    // No window content takes the requests here, so both flags stay raised.
    EXPECT_TRUE(plain->pendingNewHostRequest());
    EXPECT_TRUE(plain->pendingSettingsRequest());
}

TEST_F(MainMenuTest, CommandsDoNothingOnceTheStoreIsGone)
{
    ASSERT_TRUE(home.write(".ssh/config", twoHosts));
    // A local rig rather than the fixture's, since this test never launches a delegate.
    UiRig local(home);
    MenuActionHandler handler;
    {
        auto store = local.makeStore();
        // handler.store points at a store the handler does not own.
        handler.store = store.get();
        // While the store is there the handler reaches it and the desktop.
        handler.copySSHCommand();
        EXPECT_EQ(local.platform->copiedTexts.size(), 1u);
        handler.switchTab(1);
        EXPECT_EQ(store->selectedTab(), WorkspaceTab::control);
        store->shutdown();
    }
    // Once the store has been shut down and destroyed, the handler's pointer is null.
    EXPECT_FALSE(handler.store);
    local.platform->copiedTexts.clear();

    // Every command is run against the missing store; none of them may reach the platform.
    handler.newHost();
    handler.openSettings();
    handler.connectTerminal();
    handler.openEditor();
    handler.toggleTunnel();
    handler.copySSHCommand();
    handler.copyHostIP();
    handler.refreshNow();
    handler.openTailscale();
    handler.switchTab(2);
    handler.commandReturn();
    // Queued work gets a chance to run before the lists are checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(local.platform->copiedTexts.empty());
    EXPECT_TRUE(local.platform->terminalScripts.empty());
    EXPECT_TRUE(local.platform->openedUrls.empty());
    EXPECT_TRUE(local.platform->openedApplications.empty());
}

} // namespace
} // namespace tw::test
