// The settings popover: it shows the store's record, every control writes its
// one field at once, the record survives a new store, and the login-check
// interval passes through untouched.

#include "SidebarTestSupport.h"

#include "Ui/Sidebar/SettingsPopoverView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include <cmath>
#include <limits>

namespace tw {
namespace {

// The fixture adds one helper to SidebarStoreTest, and each test must call makeStore before
// openPopover because the popover is built on the dereferenced store.
class SettingsPopoverViewTest : public test::SidebarStoreTest {
protected:
    // The popover is built on the current store, shown, and given one event pass so its first
    // layout and its copy of the record are in place before any assertion. The caller owns it and
    // must destroy it before the store it was built on.
    std::unique_ptr<SettingsPopoverView> openPopover()
    {
        auto popover = std::make_unique<SettingsPopoverView>(*store);
        popover->show();
        QCoreApplication::processEvents();
        return popover;
    }
};

TEST_F(SettingsPopoverViewTest, ShowsTheDefaults)
{
    makeStore();
    auto popover = openPopover();
    EXPECT_EQ(popover->width(), 300);
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(popover->intervalLabel()->text(), QStringLiteral("4 秒"));
    // By default the interval slider spans 2 to 20 seconds and sits at 4, matching the label text.
    EXPECT_EQ(popover->intervalSlider()->value(), 4);
    EXPECT_EQ(popover->intervalSlider()->minimum(), 2);
    EXPECT_EQ(popover->intervalSlider()->maximum(), 20);
    const auto& editors = popover->editorSegments();
    EXPECT_EQ(editors[0]->text(), QStringLiteral("Antigravity"));
    EXPECT_EQ(editors[1]->text(), QStringLiteral("VS Code"));
    EXPECT_EQ(editors[2]->text(), QStringLiteral("Cursor"));
    // The editor segments act as one choice: only the second one is checked for the default
    // record.
    EXPECT_FALSE(editors[0]->isChecked());
    EXPECT_TRUE(editors[1]->isChecked());
    EXPECT_TRUE(popover->menuBarToggle()->isChecked());
    EXPECT_FALSE(popover->hudToggle()->isChecked());
    EXPECT_TRUE(popover->notifyToggle()->isChecked());
    EXPECT_FALSE(popover->hideDockToggle()->isChecked());
    EXPECT_EQ(popover->menuBarToggle()->text(), QStringLiteral("显示托盘实时图标"));
    EXPECT_EQ(popover->hudToggle()->text(), QStringLiteral("显示桌面灵动悬浮胶囊 (HUD)"));
    EXPECT_EQ(popover->notifyToggle()->text(), QStringLiteral("链路中断时发送桌面通知"));
    EXPECT_EQ(popover->hideDockToggle()->text(), QStringLiteral("关闭主窗口时隐藏任务栏图标"));
}

TEST_F(SettingsPopoverViewTest, EveryControlWritesItsFieldAndSurvivesANewStore)
{
    makeStore();
    TidewatchSettings start = store->settings();
    // No control edits authVerifyIntervalSeconds, so setting it to 45 before opening lets the
    // expected record below show that every write from the popover carries the field through
    // unchanged.
    start.authVerifyIntervalSeconds = 45;
    store->setSettings(start);
    auto popover = openPopover();

    popover->intervalSlider()->setValue(20);
    EXPECT_EQ(store->settings().probeIntervalSeconds, 20);
    EXPECT_EQ(popover->intervalLabel()->text(), QStringLiteral("20 秒"));
    // End moves the slider to its maximum, which is 20 already, so nothing is written. The
    // setValue(1) after it falls below the minimum of 2, so QSlider stores 2 and the store records
    // 2.
    QTest::keyClick(popover->intervalSlider(), Qt::Key_End);
    popover->intervalSlider()->setValue(1); // clamped by the slider
    EXPECT_EQ(store->settings().probeIntervalSeconds, 2);
    EXPECT_EQ(popover->intervalLabel()->text(), QStringLiteral("2 秒"));
    popover->intervalSlider()->setValue(7);

    QTest::mouseClick(popover->editorSegments()[2], Qt::LeftButton);
    EXPECT_EQ(store->settings().preferredEditor, PreferredEditor::cursor);
    QTest::mouseClick(popover->menuBarToggle(), Qt::LeftButton);
    EXPECT_FALSE(store->settings().showMenuBarItem);
    QTest::mouseClick(popover->hudToggle(), Qt::LeftButton);
    EXPECT_TRUE(store->settings().showFloatingHUD);
    QTest::mouseClick(popover->notifyToggle(), Qt::LeftButton);
    EXPECT_FALSE(store->settings().notifyOnDrop);
    QTest::mouseClick(popover->hideDockToggle(), Qt::LeftButton);
    EXPECT_TRUE(store->settings().hideDockWhenClosed);

    // The four booleans follow the four clicks in order (menu bar off, HUD on, notify off, hide
    // dock on), after the interval of 7 and the untouched 45.
    const TidewatchSettings expected{7, 45, false, true, false, true, PreferredEditor::cursor};
    EXPECT_EQ(store->settings(), expected);
    // The popover was built on *store, so it is destroyed first. The new store in the same
    // TempHome then has to read the record back from disk.
    popover.reset();
    store.reset();
    makeStore();
    EXPECT_EQ(store->settings(), expected);
    auto reopened = openPopover();
    EXPECT_EQ(reopened->intervalLabel()->text(), QStringLiteral("7 秒"));
    EXPECT_TRUE(reopened->editorSegments()[2]->isChecked());
    EXPECT_TRUE(reopened->hideDockToggle()->isChecked());
}

TEST_F(SettingsPopoverViewTest, AToggleOffAndOnWritesTwiceAndEndsWhereItStarted)
{
    makeStore();
    auto popover = openPopover();
    const TidewatchSettings before = store->settings();
    int writes = 0;
    // The popover is the connection's context, so the counter disconnects when the popover goes.
    // Each settingsChanged counts as one write.
    QObject::connect(store.get(), &AppStore::settingsChanged, popover.get(), [&] { ++writes; });
    QTest::mouseClick(popover->hudToggle(), Qt::LeftButton);
    QTest::mouseClick(popover->hudToggle(), Qt::LeftButton);
    // Two clicks give two writes, so writes are not merged, and the second click restores the
    // record exactly.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(store->settings(), before);
}

TEST_F(SettingsPopoverViewTest, FollowsAWriteFromElsewhere)
{
    makeStore();
    auto popover = openPopover();
    TidewatchSettings settings = store->settings();
    // 4.9 seconds is written from outside the popover. The label shows 4 because intervalText
    // drops the fraction, and the check below proves that showing the integer on the slider did
    // not write 4 back.
    settings.probeIntervalSeconds = 4.9;
    settings.preferredEditor = PreferredEditor::antigravity;
    settings.showFloatingHUD = true;
    store->setSettings(settings);
    EXPECT_EQ(popover->intervalLabel()->text(), QStringLiteral("4 秒"));
    EXPECT_TRUE(popover->editorSegments()[0]->isChecked());
    EXPECT_FALSE(popover->editorSegments()[1]->isChecked());
    EXPECT_TRUE(popover->hudToggle()->isChecked());
    // Showing the record wrote nothing back.
    EXPECT_EQ(store->settings().probeIntervalSeconds, 4.9);
}

// intervalText is static and needs no store. Per these cases it truncates toward zero (4.9 to 4,
// -1.5 to -1), maps NaN to 0 and saturates infinity at the largest 64-bit integer.
TEST(SettingsPopoverIntervalTest, DropsTheFraction)
{
    const std::pair<double, const char*> cases[] = {
        {4, "4 秒"}, {4.9, "4 秒"}, {2, "2 秒"}, {20, "20 秒"}, {-1.5, "-1 秒"},
        {std::numeric_limits<double>::quiet_NaN(), "0 秒"},
        {std::numeric_limits<double>::infinity(), "9223372036854775807 秒"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(SettingsPopoverView::intervalText(seconds).toStdString(), text) << seconds;
}

TEST_F(SettingsPopoverViewTest, RendersForALook)
{
    makeStore();
    auto popover = openPopover();
    // The 100 ms of spinning lets pending paint and layout events run before the widget is
    // rendered on the given background colour.
    test::spinFor(100);
    const QImage image = test::renderWidget(*popover, QColor(24, 27, 35));
    EXPECT_FALSE(image.isNull());
    test::keepForGallery(image, "settings-popover");
}

} // namespace
} // namespace tw
