// The kit's controls and the look's style: the switch, the spinner, the menu
// button, the button that keeps its look when disabled, and the thin scroll
// bars and dark pickers KitStyle gives every stock control.

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/DesignSystem/KitPainting.h"
#include "Ui/DesignSystem/KitStyle.h"

#include "UiTestSupport.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

class KitControlsTest : public ::testing::Test {
protected:
    void SetUp() override { test::uiApplication(); }
};

TEST_F(KitControlsTest, TheSwitchTogglesFromAnywhereAndElidesWithItsTextAsTooltip)
{
    const QString text = QStringLiteral("Windows 目标（启用 Windows PowerShell 配对与防休眠辅助）");
    ToggleSwitch toggle(text);
    toggle.resize(toggle.sizeHint());
    toggle.show();
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_FALSE(toggle.isElided());
    EXPECT_TRUE(toggle.toolTip().isEmpty());
    // The label is part of the click area, not only the track.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(toggle.width() - 4, toggle.height() / 2));
    EXPECT_TRUE(toggle.isChecked());
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, toggle.trackRect().center().toPoint());
    EXPECT_FALSE(toggle.isChecked());

    EXPECT_LT(toggle.minimumSizeHint().width(), toggle.sizeHint().width());
    toggle.resize(toggle.minimumSizeHint().width(), toggle.height());
    EXPECT_TRUE(toggle.isElided());
    EXPECT_EQ(toggle.toolTip(), text);
    toggle.resize(toggle.sizeHint());
    EXPECT_FALSE(toggle.isElided());
    EXPECT_TRUE(toggle.toolTip().isEmpty());

    // Drawn on: the track in accent cyan.
    toggle.setChecked(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggle.knobPosition() == 1.0; }, 5000));
    const QImage on = test::renderWidget(toggle, Qt::black);
    const QPoint trackLeft(int(toggle.trackRect().left()) + 4, int(toggle.trackRect().center().y()));
    const QColor sampled = on.pixelColor(trackLeft);
    EXPECT_GT(sampled.blue(), 180);
    EXPECT_LT(sampled.red(), 90);
}

TEST_F(KitControlsTest, TheSpinnerTurnsOnlyWhileShown)
{
    QWidget host;
    auto* spinner = new BusySpinner(BusySpinner::Size::mini, &host);
    EXPECT_EQ(spinner->sizeHint(), QSize(12, 12));
    EXPECT_FALSE(spinner->isSpinning());
    host.show();
    EXPECT_TRUE(spinner->isSpinning());
    // A minimised window keeps its widgets "visible": the arc rests there too.
    host.showMinimized();
    EXPECT_FALSE(spinner->isSpinning());
    host.showNormal();
    EXPECT_TRUE(spinner->isSpinning());
    spinner->hide();
    EXPECT_FALSE(spinner->isSpinning());
    EXPECT_EQ(BusySpinner(BusySpinner::Size::small).sizeHint(), QSize(16, 16));
}

// A figure that changes every probe keeps its label's width: the label
// repaints, and the layouts around it are not asked again.
TEST_F(KitControlsTest, AnElidedLabelAsksItsLayoutAgainOnlyWhenItsWidthChanges)
{
    QWidget host;
    auto* row = new QHBoxLayout(&host);
    auto* label = new ElidedLabel(DarkLook::designFont(11, QFont::Normal, DarkLook::FontDesign::monospaced),
                                  TWPalette::secondary());
    label->setText(QStringLiteral("RTT 12.4 ms"));
    row->addWidget(label);
    row->addStretch(1);
    host.resize(300, 40);
    host.show();
    test::deliverPendingEvents();

    struct LayoutRequests : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            count += event->type() == QEvent::LayoutRequest;
            return false;
        }
    } requests;
    host.installEventFilter(&requests);
    const struct {
        const char* text;
        bool asks;
    } cases[] = {{"RTT 13.1 ms", false}, {"RTT 113.1 ms", true}, {"RTT 113.1 ms", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        requests.count = 0;
        label->setText(QString::fromUtf8(c.text));
        test::deliverPendingEvents();
        EXPECT_EQ(requests.count > 0, c.asks);
        EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
    }
}

TEST_F(KitControlsTest, TheMenuButtonKeepsItsChevronAndElidesItsLabel)
{
    GlassMenuButton button(QStringLiteral("选 Tailscale 节点填入地址"));
    QMenu menu;
    menu.addAction(QStringLiteral("pixel-8"));
    button.setMenu(&menu);
    EXPECT_EQ(button.popupMode(), QToolButton::InstantPopup);
    button.resize(button.sizeHint());
    button.show();
    EXPECT_FALSE(button.isElided());
    button.resize(button.minimumSizeHint());
    EXPECT_TRUE(button.isElided());
    EXPECT_EQ(button.toolTip(), button.text());
    // Even at its narrowest the label keeps room beside the chevron.
    EXPECT_GE(button.minimumSizeHint().width(), int(KitPainting::chevronRoom) + 28);
}

TEST_F(KitControlsTest, ADisabledButtonDimsUnlessItKeepsItsLook)
{
    LiquidGlassButton run(QStringLiteral("执行"), Symbol::playFill,
                          {.prominent = true, .tint = TWPalette::accentCyan(), .compact = true});
    EXPECT_EQ(run.drawnOpacity(), 1.0);
    run.setEnabled(false);
    EXPECT_EQ(run.drawnOpacity(), 0.5);
    run.setDisabledLook(LiquidGlassButton::DisabledLook::unchanged);
    EXPECT_EQ(run.drawnOpacity(), 1.0);
    run.resize(run.sizeHint());
    LiquidGlassButton enabled(QStringLiteral("执行"), Symbol::playFill, run.buttonStyle());
    enabled.resize(run.size());
    EXPECT_EQ(test::renderWidget(run), test::renderWidget(enabled));
}

TEST_F(KitControlsTest, ScrollBarsAreThinAndHaveNoArrowButtons)
{
    ASSERT_TRUE(qobject_cast<KitStyle*>(QApplication::style()));
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 300);
    bar.setPageStep(100);
    bar.resize(bar.sizeHint().width(), 400);
    EXPECT_EQ(bar.sizeHint().width(), KitStyle::scrollBarExtent);
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = Qt::Vertical;
    option.minimum = 0;
    option.maximum = 300;
    option.pageStep = 100;
    option.sliderPosition = 0;
    option.sliderValue = 0;
    QStyle* style = bar.style();
    for (const auto part : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine})
        EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, part, &bar).isEmpty());
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, &bar), bar.rect());
    // A page of a quarter of the content: a quarter of the bar, at the top.
    const QRect thumb = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
    EXPECT_EQ(thumb.top(), 0);
    EXPECT_EQ(thumb.height(), 100);
    option.sliderPosition = 300;
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar).bottom(), 399);

    // The whole bar is the thumb's track: a click near the bottom end pages down, there is no button there.
    bar.show();
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(bar.width() / 2, 395));
    EXPECT_GT(bar.value(), 0);
}

TEST_F(KitControlsTest, PickersAreDarkFields)
{
    QComboBox picker;
    picker.addItems({QStringLiteral("本地映射 (-L)"), QStringLiteral("远程暴露 (-R)")});
    picker.resize(170, picker.sizeHint().height());
    // Over a light backdrop, the field stays dark: no stock grey bevel.
    const QImage image = test::renderWidget(picker, QColor(200, 200, 200));
    const QColor middle = image.pixelColor(image.width() - 40, image.height() / 2);
    EXPECT_LT(middle.lightness(), 170) << middle.name().toStdString();
}

} // namespace
} // namespace tw
