// Every character the interface shows comes from one of the look's fonts: the
// scripts the pairing tab hands out, the built-in tables, and every text on
// every tab with the demo hosts. A character no font has would draw as a box.

#include "App/DemoStore.h"
#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"
#include "TidewatchCore/Remote/RemoteCommandService.h"
#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/Windows/MainControlCenterView.h"

#include "UiTestSupport.h"
#include "support/TempHome.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <set>

namespace tw {
namespace {

using DarkLook::FontDesign;

// Characters that select or join glyphs rather than draw one.
bool drawsNothing(char32_t c)
{
    // Control characters below 0x20, the zero-width joiner U+200D and the variation selectors
    // U+FE00 to U+FE0F draw no glyph of their own, so a font lacking them cannot show a box for
    // them.
    return c < 0x20 || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F);
}

// The characters of text that none of the design's families has.
std::set<char32_t> missingGlyphs(const QString& text, FontDesign design)
{
    // NoFontMerging keeps each metrics object to its own family. Otherwise another installed font
    // could supply the glyph and hide a gap in the look's fonts.
    std::vector<QFontMetrics> metrics;
    for (const QString& family : DarkLook::fontFamilies(design)) {
        QFont font(family);
        font.setStyleStrategy(QFont::NoFontMerging);
        metrics.emplace_back(font);
    }
    std::set<char32_t> missing;
    // toUcs4 yields whole code points, so a character outside the BMP is checked once and not as
    // two surrogates.
    for (const char32_t c : text.toUcs4()) {
        if (drawsNothing(c))
            continue;
        // A character counts as missing only when no family has it. An empty family list would
        // flag every drawing character.
        if (std::none_of(metrics.begin(), metrics.end(), [c](const QFontMetrics& m) { return m.inFontUcs4(c); }))
            missing.insert(c);
    }
    return missing;
}

// Gives each code point as " U+XXXX" in ascending order, since std::set is sorted. An empty set
// gives an empty string, so each check compares with "" and a failure lists the codes.
std::string describe(const std::set<char32_t>& missing)
{
    std::string text;
    for (const char32_t c : missing) {
        char code[16];
        std::snprintf(code, sizeof code, " U+%04X", unsigned(c));
        text += code;
    }
    return text;
}

class FontCoverageTest : public ::testing::Test {
protected:
    void SetUp() override { test::uiApplication(); }
    test::TempHome home;
};

TEST_F(FontCoverageTest, TheLooksFamiliesAreInstalled)
{
    const QStringList installed = QFontDatabase::families();
    for (const FontDesign design : {FontDesign::standard, FontDesign::monospaced})
        for (const QString& family : DarkLook::fontFamilies(design))
            EXPECT_TRUE(installed.contains(family)) << family.toStdString();
}

TEST_F(FontCoverageTest, ScriptsAndTablesDrawEveryCharacter)
{
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH7q3Vd9kXo2mB5wLr8nTf4cYp6sJ1aZuGeQhK0vNxRD me@desk";
    const struct {
        const char* name;
        std::string text;
        FontDesign design;
    } scripts[] = {
        {"pairing", BootstrapScriptBuilder::windowsAdminPairingScript(key, "Administrator"), FontDesign::monospaced},
        {"key deploy", BootstrapScriptBuilder::posixKeyDeployCommand(key, "gpu-node"), FontDesign::monospaced},
        {"anti-sleep", BootstrapScriptBuilder::windowsAntiSleepScript(), FontDesign::monospaced},
        {"wake-on-lan", BootstrapScriptBuilder::windowsEnableWoLScript(), FontDesign::monospaced},
        {"clash", BootstrapScriptBuilder::clashTunBypassSnippet(), FontDesign::monospaced},
    };
    for (const auto& script : scripts)
        EXPECT_EQ(describe(missingGlyphs(QString::fromStdString(script.text), script.design)), "") << script.name;

    // Collects the built-in tables into one list: each drop scenario's title, trigger and
    // prevention, the quick command presets for both platforms, and the port forward preset
    // labels. All of them are checked against the standard design.
    std::vector<std::string> table;
    for (const auto& scenario : BootstrapScriptBuilder::dropScenarios())
        table.insert(table.end(), {scenario.title, scenario.trigger, scenario.prevention});
    for (const bool windows : {false, true})
        for (const auto& snippet : QuickCommandSnippet::presets(windows))
            table.insert(table.end(), {snippet.title, snippet.hint});
    for (const auto& preset : PortForwardRule::presets())
        table.push_back(preset.label);
    for (const std::string& text : table)
        EXPECT_EQ(describe(missingGlyphs(QString::fromStdString(text), FontDesign::standard)), "") << text;
}

TEST_F(FontCoverageTest, EveryTextOnEveryTabDrawsEveryCharacter)
{
    // Each tab gets its own demo store and view. Posted events are delivered before the widgets
    // are read, so any content queued on showing is there.
    for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
        SCOPED_TRACE(title);
        auto store = makeDemoConnectedStore(tab);
        MainControlCenterView view(*store);
        view.resize(1120, 740);
        view.show();
        QCoreApplication::sendPostedEvents();
        for (QWidget* widget : view.findChildren<QWidget*>()) {
            // Every widget's tooltip is checked. A rich-text label goes through QTextDocument
            // first, so the characters checked are the shown text and not the markup.
            QStringList texts{widget->toolTip()};
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                QTextDocument document;
                document.setHtml(label->text());
                texts << (label->textFormat() == Qt::PlainText ? label->text() : document.toPlainText());
            }
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                texts << button->text();
            if (auto* field = qobject_cast<QLineEdit*>(widget))
                texts << field->text() << field->placeholderText();
            if (auto* box = qobject_cast<QPlainTextEdit*>(widget))
                texts << box->toPlainText();
            for (const QString& text : texts)
                EXPECT_EQ(describe(missingGlyphs(text, FontDesign::standard)), "")
                    << widget->metaObject()->className() << " " << widget->objectName().toStdString() << ": "
                    << text.toStdString();
        }
        // Shuts the tab's store down before the next tab builds a new one.
        store->shutdown();
    }
}

} // namespace
} // namespace tw
