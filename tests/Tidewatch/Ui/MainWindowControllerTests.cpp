// The main window: one window, made when first asked for and reused; its
// sizes; and what a close does, which must never leave the program without
// a way back.

#include "Ui/Windows/MainWindowController.h"

#include "ShellTestSupport.h"

#include <QLineEdit>
#include <QMainWindow>

namespace tw::test {
namespace {

TEST(MainWindowCloseRule, HidesOnlyWhileATrayIconShowsAndTheUserAskedForIt)
{
    // One row of the close table: the two settings, whether a tray icon shows, and the outcome
    // closeOutcome must give for them.
    struct Case {
        bool menuBarItem;
        bool hideWhenClosed;
        bool trayVisible;
        MainWindowController::CloseOutcome outcome;
    };
    using O = MainWindowController::CloseOutcome;
    // Six of the eight flag combinations are listed. Only the row with all three true expects
    // hide; each of the other five expects minimise, so the window is never put out of sight with
    // no tray icon to bring it back.
    const std::vector<Case> cases = {
        {true, true, true, O::hide},      {true, true, false, O::minimise}, {true, false, true, O::minimise},
        {false, true, true, O::minimise}, {false, true, false, O::minimise}, {false, false, false, O::minimise},
    };
    // Each case starts from default-constructed settings with just the two flags changed; the
    // three streamed flags identify a failing row in the output.
    for (const Case& c : cases) {
        TidewatchSettings settings;
        settings.showMenuBarItem = c.menuBarItem;
        settings.hideDockWhenClosed = c.hideWhenClosed;
        EXPECT_EQ(MainWindowController::closeOutcome(settings, c.trayVisible), c.outcome)
            << c.menuBarItem << c.hideWhenClosed << c.trayVisible;
    }
}

// The fields are built in declaration order: the temporary home, then the rig that uses it, then
// the store made by the rig, then a controller with no store attached yet.
class MainWindowTest : public ::testing::Test {
protected:
    TempHome home;
    UiRig rig{home};
    std::unique_ptr<AppStore> store = rig.makeStore();
    MainWindowController controller;
    // Read by the query lambda each time it is called, so a test can change it between two closes
    // and the next close sees the new value.
    bool trayVisible = false;

    void SetUp() override
    {
        controller.setTrayIconVisibleQuery([this] { return trayVisible; });
        // The factory content asks for 2000x2000, far beyond the window's sizes, so the test can
        // show the window ignores its content's minimum; the object name lets child<> find it
        // later.
        controller.setContentFactory([](AppStore&) {
            auto* field = new QLineEdit;
            field->setObjectName(QStringLiteral("contentField"));
            field->setMinimumSize(2000, 2000);
            return field;
        });
    }

    // Copies the store's current settings and changes only the two close flags before writing them
    // back, so the other settings keep their values.
    void settings(bool menuBarItem, bool hideWhenClosed)
    {
        TidewatchSettings value = store->settings();
        value.showMenuBarItem = menuBarItem;
        value.hideDockWhenClosed = hideWhenClosed;
        store->setSettings(value);
    }
};

TEST_F(MainWindowTest, WithoutAStoreNothingIsMade)
{
    // The controller has no store attached, so showWindow has nothing to build content from.
    controller.showWindow();
    EXPECT_EQ(controller.window(), nullptr);
}

TEST_F(MainWindowTest, OneWindowOfTheStatedSizesReusedWithItsContent)
{
    controller.attach(store.get());
    controller.showWindow();
    QMainWindow* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // 1120x740 is the initial size and 980x660 the minimum.
    EXPECT_EQ(window->size(), QSize(1120, 740));
    EXPECT_EQ(window->minimumSize(), QSize(980, 660));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tidewatch"));
    // The content's own wishes do not size the window.
    window->resize(100, 100);
    // Asking for 100x100 is clamped to the window's minimum, not to the field's 2000x2000.
    EXPECT_EQ(window->size(), QSize(980, 660));

    auto* field = child<QLineEdit>(*window, "contentField");
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("typed"));
    // The tray query gives false here, so by the close rule this close does not hide; the next
    // showWindow must return the very same window, with the typed text still in its content.
    window->close();
    controller.showWindow();
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(child<QLineEdit>(*window, "contentField")->text(), QStringLiteral("typed"));

    // The store's open-window request is this window's.
    window->hide();
    // Attaching the store installs its open-window request; calling it must show the existing
    // window rather than make a second one.
    ASSERT_TRUE(static_cast<bool>(store->onOpenMainWindowRequested()));
    store->onOpenMainWindowRequested()();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller.window(), window);
}

TEST_F(MainWindowTest, CloseHidesOnlyWhileTheTrayKeepsTheProgramReachable)
{
    controller.attach(store.get());
    controller.showWindow();
    QMainWindow* window = controller.window();

    settings(true, true);
    trayVisible = true;
    // With the menu bar item, hide-when-closed and a visible tray, close() returns false: the
    // close event is refused and the window is hidden instead.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    controller.showWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());

    // The setting asks for hiding, but no tray shows: minimised instead.
    trayVisible = false;
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    controller.showWindow();
    EXPECT_FALSE(window->isMinimized());

    // Hide-when-closed off: a close minimises even though the tray shows.
    settings(true, false);
    trayVisible = true;
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    controller.showWindow();

    // The tray is still visible from the previous step, but with the menu bar item off a close
    // minimises.
    settings(false, true);
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
}

} // namespace
} // namespace tw::test
