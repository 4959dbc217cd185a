// The table of texts that name the other desktop's pieces: each shown text is
// the written one with exactly those words replaced, by the rules of the
// interface notes, and a blank is dropped only where it would stand between
// two Chinese characters once the word is gone.

#include "TidewatchCore/Model/DesktopTexts.h"

#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// The code point that starts at text[at], or ends just before it.
char32_t codePointAt(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (at >= text.size())
        return 0;
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return lead;
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t point = lead & (0x7F >> length);
    for (int i = 1; i < length && at + std::size_t(i) < text.size(); ++i)
        point = (point << 6) | (byte(at + std::size_t(i)) & 0x3F);
    return point;
}

char32_t codePointBefore(const std::string& text, std::size_t end)
{
    if (end == 0)
        return 0;
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return codePointAt(text, at);
}

bool isChinese(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

struct Word {
    std::string written;
    std::string local;  // as a text read on this computer says it
    std::string remote; // as a script read on the remote machine says it
};

// In the order they are tried: the longer word first.
const Word words[] = {
    {"Mac 本机", "本机", "Tidewatch 所在电脑"},
    {"Mac 终端", "本机终端", "Tidewatch 所在电脑的终端"},
    {"Mac", "本机", "Tidewatch 所在电脑"},
    {"Dock 图标", "任务栏图标", "任务栏图标"},
    {"macOS 通知", "桌面通知", "桌面通知"},
    {"顶部菜单栏", "托盘", "托盘"},
};

bool isLatinLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string replaced(const std::string& written, DesktopTexts::Reader reader)
{
    std::string out;
    std::size_t at = 0;
    while (at < written.size()) {
        const Word* found = nullptr;
        for (const Word& word : words) {
            if (written.compare(at, word.written.size(), word.written) != 0)
                continue;
            // A Latin word is a whole word: "MAC 地址" and "macOS / Linux" stay.
            const std::size_t end = at + word.written.size();
            if (isLatinLetter(codePointBefore(written, at)) || isLatinLetter(codePointAt(written, end)))
                continue;
            found = &word;
            break;
        }
        if (!found) {
            out += written[at++];
            continue;
        }
        const std::string& with = reader == DesktopTexts::Reader::local ? found->local : found->remote;
        // The blank before goes when it would stand between two Chinese characters.
        if (!out.empty() && out.back() == ' ' && isChinese(codePointBefore(out, out.size() - 1))
            && isChinese(codePointAt(with, 0)))
            out.pop_back();
        out += with;
        at += found->written.size();
        if (at < written.size() && written[at] == ' ' && isChinese(codePointBefore(with, with.size()))
            && isChinese(codePointAt(written, at + 1)))
            ++at;
    }
    return out;
}

TEST(DesktopTexts, EachShownTextIsTheWrittenOneWithTheDesktopsWordsReplaced)
{
    for (const DesktopTexts::Text* text : DesktopTexts::all) {
        SCOPED_TRACE(std::string(text->written));
        EXPECT_NE(text->written, text->shown);
        EXPECT_EQ(replaced(std::string(text->written), text->reader), text->shown);
        EXPECT_EQ(std::string(text->shown).find("Mac"), std::string::npos);
    }
}

TEST(DesktopTexts, TheRulesKeepWhatNamesNoPieceOfTheDesktop)
{
    const struct {
        const char* written;
        const char* shown;
    } cases[] = {
        {"在 Mac 终端粘贴执行", "在本机终端粘贴执行"},
        {"显示顶部菜单栏实时图标", "显示托盘实时图标"},
        {"macOS / Linux 免密公钥一键部署命令", "macOS / Linux 免密公钥一键部署命令"},
        {"把下面的有线网卡 MAC 地址填到", "把下面的有线网卡 MAC 地址填到"},
        {"Mac 本机 Ed25519 免密公钥", "本机 Ed25519 免密公钥"},
        {" → Mac ", " → 本机 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaced(c.written, DesktopTexts::Reader::local), c.shown) << c.written;
}

TEST(DesktopTexts, TheScriptsAndDescriptionsShowTheTable)
{
    EXPECT_NE(BootstrapScriptBuilder::windowsAdminPairingScript("ssh-ed25519 AAAA k", "u").find(
                  std::string(DesktopTexts::pairingScriptDone.shown) + "\" -ForegroundColor Green\n}"),
              std::string::npos);
    EXPECT_NE(BootstrapScriptBuilder::windowsEnableWoLScript().find(DesktopTexts::wakeOnLANScriptAddressLine.shown),
              std::string::npos);
    EXPECT_EQ(BootstrapScriptBuilder::clashTunBypassSnippet().rfind(DesktopTexts::tunBypassFirstLine.shown, 0), 0u);
    PortForwardRule rule;
    rule.kind = PortForwardKind::remote;
    rule.localPort = 3000;
    rule.remoteHost = "127.0.0.1";
    rule.remotePort = 8080;
    EXPECT_EQ(rule.displayFlow(), "远端 :8080 → 本机 127.0.0.1:3000");
}

} // namespace
} // namespace tw
