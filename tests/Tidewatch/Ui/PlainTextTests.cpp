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
        // A title is one line.
        EXPECT_EQ(window.windowHandle()->title(), QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    }
    // Ordinary short text stays as it was given.
    EXPECT_EQ(PlainText::toolTip(QStringLiteral("立即刷新 Tailscale 与 SSH 探测")),
              QStringLiteral("立即刷新 Tailscale 与 SSH 探测"));
    EXPECT_EQ(PlainText::toolTip(QString()), QString());
    EXPECT_EQ(PlainText::shownText(QStringLiteral("a&&b&c")), QStringLiteral("a&bc"));
}

// What would act on the text around it (escape sequences, NUL, bell,
// carriage return, backspace, DEL, C1 controls, every bidirectional control)
// shows as U+FFFD on every surface; markup stays characters, Chinese and
// emoji stay, and the kit's pieces keep only what they show.
TEST_F(PlainTextTest, ControlsAndBidiControlsShowAsAMarkOnEverySurface)
{
    const QString mark(QChar(0xFFFD));
    struct Case {
        QString input, oneLine;
    };
    std::vector<Case> cases = {
        {QStringLiteral("<img src=\"/dev/zero\">"), QStringLiteral("<img src=\"/dev/zero\">")},
        {QStringLiteral("<b>x</b>"), QStringLiteral("<b>x</b>")},
        {QStringLiteral("\u001b]0;pwn\u0007\u001b[31mRTX\u202e") + QChar(0) + QStringLiteral("evil"),
         mark + QStringLiteral("]0;pwn") + mark + mark + QStringLiteral("[31mRTX") + mark + mark + QStringLiteral("evil")},
        {QStringLiteral("3d\r\b\b\b9d"), QStringLiteral("3d") + mark + mark + mark + mark + QStringLiteral("9d")},
        {QStringLiteral("a\u007fb\u0085c\u009bd"), QStringLiteral("a") + mark + QStringLiteral("b") + mark + QStringLiteral("c") + mark + QStringLiteral("d")},
        {QStringLiteral("web\nevil"), QStringLiteral("web evil")},
        {QStringLiteral("中文主机 😀 ✅"), QStringLiteral("中文主机 😀 ✅")},
        {QStringLiteral("lone ") + QChar(0xD800) + QStringLiteral(" surrogate"), QStringLiteral("lone ") + mark + QStringLiteral(" surrogate")},
    };
    for (const char16_t bidi : {u'\u202A', u'\u202B', u'\u202C', u'\u202D', u'\u202E', u'\u2066', u'\u2067', u'\u2068',
                                u'\u2069', u'\u200E', u'\u200F', u'\u061C'})
        cases.push_back({QStringLiteral("gpu") + QChar(bidi) + QStringLiteral("cba"), QStringLiteral("gpu") + mark + QStringLiteral("cba")});

    TextLabel oneLine;
    TextLabel wrapped;
    wrapped.setWordWrap(true);
    ElidedLabel elided(QFont(), Qt::white);
    GlassBadgePill badge(QString(), std::nullopt, Qt::white);
    MetricReadoutTile tile(QString(), QString(), QString(), Symbol::cpu, Qt::white);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        // The one rule, whichever side of the program applies it.
        EXPECT_EQ(PlainText::shown(c.input), c.oneLine);
        if (!c.input.contains(QChar(0xD800))) {
            EXPECT_EQ(QString::fromStdString(text::shownText(c.input.toStdString())), c.oneLine);
        }
        // Tooltips show lines.
        const QString lines = c.input == QStringLiteral("web\nevil") ? c.input : c.oneLine;
        EXPECT_EQ(withoutInvisible(shownToolTip(PlainText::toolTip(c.input))), lines);
        EXPECT_EQ(PlainText::shownText(PlainText::mnemonicText(c.input)), c.oneLine);
        EXPECT_EQ(withoutInvisible(PlainText::trayToolTip(c.input)), lines);
        EXPECT_EQ(PlainText::windowTitle(c.input), c.oneLine);
        oneLine.setPlainText(c.input);
        EXPECT_EQ(oneLine.text(), c.oneLine);
        EXPECT_EQ(oneLine.textFormat(), Qt::PlainText);
        wrapped.setPlainText(c.input);
        EXPECT_EQ(withoutInvisible(wrapped.text()), lines);
        elided.setText(c.input);
        EXPECT_EQ(elided.text(), c.oneLine);
        badge.setText(c.input);
        EXPECT_EQ(badge.text(), c.oneLine);
        tile.setValue(c.input);
        tile.setTitle(c.input);
        tile.setSubtitle(c.input);
        EXPECT_EQ(tile.value(), c.oneLine);
        EXPECT_EQ(tile.title(), c.oneLine);
        EXPECT_EQ(tile.subtitle(), c.oneLine);
    }
    // Lines stay where a surface shows lines; a CR LF ends its line.
    EXPECT_EQ(PlainText::shownLines(QStringLiteral("one\r\ntwo\rthree\n")),
              QStringLiteral("one\ntwo") + mark + QStringLiteral("three\n"));
    // Text with nothing to change is the same string, not a copy.
    const QString plain = QString::fromUtf8("ordinary 中文 text\twith a tab 😀");
    EXPECT_TRUE(PlainText::shown(plain).isSharedWith(plain));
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
