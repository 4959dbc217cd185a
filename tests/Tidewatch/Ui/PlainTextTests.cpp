// The design system's rule for text from outside: every way a text reaches
// the screen (tooltip, button and menu text, window title, tray tooltip)
// shows markup, entities, ampersands and Qt's window-title mark as the
// characters they are, and the kit's pieces follow the rule themselves.

#include "Ui/DesignSystem/DesignSystem.h"

#include "UiTestSupport.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>
#include <QWindow>

#include <gtest/gtest.h>

namespace tw {

namespace {

const QString outside[] = {
    QStringLiteral("<img src=\"/dev/zero\">"),
    QStringLiteral("<b>x</b>"),
    QStringLiteral("&amp;"),
    QStringLiteral("a &lt; b"),
    QStringLiteral("SSH-2.0-<img src=\"/dev/zero\"> ") + QString(200, QLatin1Char('A')),
    QStringLiteral("two  blanks\nand a second line"),
    QStringLiteral("<!DOCTYPE html><p>page</p>"),
    QStringLiteral("Tom & Jerry [*] A&B"),
    QStringLiteral("plain words"),
};

QString withoutInvisible(QString text)
{
    return text.remove(QChar(0x200B)).remove(QChar(0x2060));
}

// What QToolTip shows for a tooltip text: the text itself, or what its rich
// text reads as. A tooltip that still holds an <img> tag is never parsed here.
QString shownToolTip(const QString& tip, bool* rich = nullptr)
{
    const bool isRich = Qt::mightBeRichText(tip);
    if (rich)
        *rich = isRich;
    if (!isRich)
        return tip;
    if (tip.contains(QStringLiteral("<img"), Qt::CaseInsensitive))
        return QStringLiteral("(an image tag a tooltip would load)");
    QTextDocument document;
    document.setHtml(tip);
    return withoutInvisible(document.toPlainText().replace(QChar::Nbsp, QLatin1Char(' ')));
}

class PlainTextTest : public ::testing::Test {
protected:
    void SetUp() override { test::uiApplication(); }

    test::TempHome home;
};

TEST_F(PlainTextTest, EveryRuleShowsTheCharactersTheTextHolds)
{
    for (const QString& text : outside) {
        SCOPED_TRACE(text.toStdString());

        EXPECT_EQ(shownToolTip(PlainText::toolTip(text)), text);

        const QString mnemonic = PlainText::mnemonicText(text);
        EXPECT_EQ(PlainText::shownText(mnemonic), QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        EXPECT_TRUE(QKeySequence::mnemonic(mnemonic).isEmpty()) << "binds a key";

        const QString tray = PlainText::trayToolTip(text);
        EXPECT_FALSE(Qt::mightBeRichText(tray));
        EXPECT_EQ(withoutInvisible(tray), text);

        QWidget window;
        window.setWindowTitle(PlainText::windowTitle(text));
        window.winId();
        ASSERT_NE(window.windowHandle(), nullptr);
        EXPECT_EQ(window.windowHandle()->title(), text);
    }
    // Ordinary short text stays as it was given.
    EXPECT_EQ(PlainText::toolTip(QStringLiteral("立即刷新 Tailscale 与 SSH 探测")),
              QStringLiteral("立即刷新 Tailscale 与 SSH 探测"));
    EXPECT_EQ(PlainText::toolTip(QString()), QString());
    EXPECT_EQ(PlainText::shownText(QStringLiteral("a&&b&c")), QStringLiteral("a&bc"));
}

TEST_F(PlainTextTest, ALongTooltipWrapsWithinTheScreen)
{
    const QString banner = QStringLiteral("SSH-2.0-OpenSSH_9.6 ") + QString(240, QLatin1Char('A'));
    const QString tip = PlainText::toolTip(banner);
    ASSERT_TRUE(Qt::mightBeRichText(tip));
    QLabel label;
    label.setWordWrap(true);
    label.setText(tip);
    EXPECT_EQ(shownToolTip(tip), banner);
    EXPECT_LT(label.sizeHint().width(), 900) << "one line as wide as the text";
}

// The fault itself, with a harmless picture in place of /dev/zero: the tooltip
// as Qt shows it, read as rich text, loads and shows whatever an <img> names.
TEST_F(PlainTextTest, AToolTipNamingAPictureShowsTheNameNotThePicture)
{
    test::TempDir dir;
    const QString picture = QString::fromStdString(dir.file("large.png"));
    QImage image(600, 400, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture));
    const QString text = QStringLiteral("SSH-2.0-<img src=\"") + picture + QStringLiteral("\"> banner");

    QWidget anchor;
    anchor.resize(200, 40);
    anchor.show();
    const auto shownTipHeight = [&](const QString& tip) {
        QToolTip::showText(anchor.mapToGlobal(QPoint(10, 10)), tip, &anchor);
        QLabel* label = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QStringLiteral("qtooltip_label") && widget->isVisible())
                label = qobject_cast<QLabel*>(widget);
        const int height = label ? label->sizeHint().height() : -1;
        QToolTip::hideText();
        return height;
    };
    // The text as it came: Qt reads the file and the tooltip is as tall as the picture.
    EXPECT_GE(shownTipHeight(text), 400);
    // Through the rule: one line of text.
    const int height = shownTipHeight(PlainText::toolTip(text));
    EXPECT_GT(height, 0);
    EXPECT_LT(height, 100);
}

TEST_F(PlainTextTest, KitPiecesCarryTheirWholeTextAsAPlainTooltip)
{
    const QString text = QStringLiteral("<img src=\"/dev/zero\"> <b>x</b> &amp; A&B ") + QString(60, QLatin1Char('A'));
    const QFont font = DarkLook::designFont(12);

    ElidedLabel elided(font, TWPalette::secondary());
    elided.setText(text);
    elided.resize(120, elided.sizeHint().height());
    ASSERT_TRUE(elided.isElided());
    EXPECT_EQ(shownToolTip(elided.toolTip()), text);

    ToggleSwitch toggle(PlainText::mnemonicText(text));
    toggle.resize(120, toggle.sizeHint().height());
    toggle.show();
    EXPECT_EQ(toggle.shownLabel(), text);
    ASSERT_TRUE(toggle.isElided());
    EXPECT_EQ(shownToolTip(toggle.toolTip()), text);
    EXPECT_TRUE(toggle.shortcut().isEmpty());

    GlassMenuButton menu(PlainText::mnemonicText(text));
    menu.resize(140, menu.sizeHint().height());
    menu.show();
    EXPECT_EQ(menu.shownLabel(), text);
    ASSERT_TRUE(menu.isElided());
    EXPECT_EQ(shownToolTip(menu.toolTip()), text);
    EXPECT_TRUE(menu.shortcut().isEmpty());

    const LiquidGlassButtonStyle style{false, TWPalette::accentCyan(), true};
    LiquidGlassButton withAmpersand(PlainText::mnemonicText(QStringLiteral("Tom & Jerry")), style);
    LiquidGlassButton without(QStringLiteral("Tom  Jerry"), style);
    EXPECT_EQ(withAmpersand.shownLabel(), QStringLiteral("Tom & Jerry"));
    EXPECT_TRUE(withAmpersand.shortcut().isEmpty());
    // Measured as drawn: "&" is as wide as it looks, not as "&&".
    const QFontMetricsF metrics(withAmpersand.labelFont());
    EXPECT_NEAR(withAmpersand.sizeHint().width() - without.sizeHint().width(),
                metrics.horizontalAdvance(QStringLiteral("&")), 1.5);
}

} // namespace

} // namespace tw
