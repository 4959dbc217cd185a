// The desktop start in one process: what exists after launch, and that a
// closed window can always be brought back.

#include "App/TidewatchApp.h"

#include "ShellTestSupport.h"

#include <QSystemTrayIcon>

namespace tw::test {
namespace {

// launch writes a one-host configuration and builds the rig and delegate. TearDown calls
// applicationWillTerminate only when launch has run.
class TidewatchAppTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<TidewatchAppDelegate> delegate;
    // The tray callback reads this field each time it is called, so a test sets it before launch.
    bool trayAvailable = true;

    void launch(bool menuBarItem, bool hideWhenClosed, bool hud)
    {
        ASSERT_TRUE(home.write(".ssh/config", hostBlock("lab", "127.0.0.2", 1)));
        rig = std::make_unique<UiRig>(home);
        TidewatchAppDelegate::Options options;
        // The three flags are captured by value and written into the store's settings before the
        // delegate receives the store.
        options.makeStore = [this, menuBarItem, hideWhenClosed, hud] {
            auto store = rig->makeStore();
            TidewatchSettings settings = store->settings();
            settings.showMenuBarItem = menuBarItem;
            settings.hideDockWhenClosed = hideWhenClosed;
            settings.showFloatingHUD = hud;
            store->setSettings(settings);
            return store;
        };
        options.trayAvailable = [this] { return trayAvailable; };
        delegate = std::make_unique<TidewatchAppDelegate>(std::move(options));
        // Everything checked below exists only after this call.
        delegate->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        if (delegate)
            delegate->applicationWillTerminate();
    }
};

TEST_F(TidewatchAppTest, LaunchConnectsEverythingToTheOneStore)
{
    // Menu bar item on, hide-when-closed off, HUD on.
    launch(true, false, true);
    AppStore* store = delegate->store();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(delegate->menuHandler().store, store);
    EXPECT_EQ(delegate->mainWindow().store(), store);
    ASSERT_NE(delegate->mainWindow().window(), nullptr);
    EXPECT_TRUE(delegate->mainWindow().window()->isVisible());
    // The window's menu bar is the same object as the delegate's main menu.
    EXPECT_EQ(delegate->mainWindow().window()->menuBar(), delegate->mainMenu());
    // The window holds the real views, not empty slots.
    EXPECT_NE(delegate->mainWindow().window()->findChild<QWidget*>(QStringLiteral("hostSidebar")), nullptr);
    EXPECT_NE(delegate->mainWindow().window()->findChild<QWidget*>(QStringLiteral("liveTelemetryView")), nullptr);
    EXPECT_TRUE(delegate->statusBar().isTrayIconVisible());
    ASSERT_NE(delegate->floatingHUD().panel(), nullptr);
    EXPECT_TRUE(delegate->floatingHUD().panel()->isVisible());
    // The store holds a callback for reopening the main window.
    ASSERT_TRUE(static_cast<bool>(store->onOpenMainWindowRequested()));
}

TEST_F(TidewatchAppTest, AWindowClosedToTheTrayComesBackOnReopen)
{
    // Hide-when-closed with a tray present: closing hides the window.
    launch(true, true, false);
    QMainWindow* window = delegate->mainWindow().window();
    ASSERT_TRUE(delegate->statusBar().isTrayIconVisible());
    window->close();
    EXPECT_FALSE(window->isVisible());
    delegate->applicationShouldHandleReopen();
    EXPECT_TRUE(window->isVisible());
    // Reopening shows the same window object rather than building a new one.
    EXPECT_EQ(delegate->mainWindow().window(), window);
}

TEST_F(TidewatchAppTest, WithoutATrayAClosedWindowStaysOnTheTaskbar)
{
    trayAvailable = false;
    launch(true, true, false);
    QMainWindow* window = delegate->mainWindow().window();
    EXPECT_FALSE(delegate->statusBar().isTrayIconVisible());
    window->close();
    // Without a tray, closing leaves the window visible but minimized.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    delegate->applicationShouldHandleReopen();
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(TidewatchAppTest, BecomingActiveReadsOutsideEditsSilently)
{
    launch(false, false, false);
    // A second host is added by an outside write after launch.
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("lab", "127.0.0.2", 1) + hostBlock("added", "127.0.0.3", 1)));
    const auto eventsBefore = delegate->store()->events().size();
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(delegate->store()->hosts().size(), 2u);
    // The host list grows, but no new events are recorded.
    EXPECT_EQ(delegate->store()->events().size(), eventsBefore);
}

} // namespace
} // namespace tw::test
