/*
 * Checks the tw::text helpers against fixed tables of input and expected output. The helpers cover
 * UTF-8 repair and validation, formatting that ignores the locale, splitting and trimming, byte
 * limits that cut only at character boundaries, bounded messages that end in an ellipsis, walking
 * lines under a per-line limit, and turning text into a displayable form with controls and
 * bidirectional characters marked as U+FFFD. Several tests pass a result back through isValidUTF8,
 * so the repair and the validator must agree on what counts as valid.
 */
#include "TidewatchCore/Model/TextUtil.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace tw;

TEST(TextUtilTest, SanitizeReplacesInvalidSequences)
{
    struct Case {
        std::string input, expected;
    };
    // Each rejected byte is expected to become its own mark. An overlong two-byte pair gives two
    // marks, a surrogate gives three, and a sequence beyond U+10FFFF gives four, while a lone
    // truncated lead byte gives one.
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"中文 ✓ 😀", "中文 ✓ 😀"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3", fffd},                          // truncated sequence
        {"\xC0\xAF", fffd + fffd},               // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},    // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
        {"caf\xE9 ok", "caf" + fffd + " ok"},    // Latin-1 from a console code page
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    // The NUL row builds its strings with an explicit length of 6, so the zero byte really is in
    // them. It shows that a zero byte counts as valid and is left in place.
    for (const Case& c : cases) {
        EXPECT_EQ(text::sanitizeUTF8(c.input), c.expected);
        EXPECT_TRUE(text::isValidUTF8(text::sanitizeUTF8(c.input)));
    }
    EXPECT_FALSE(text::isValidUTF8("\xFF"));
}

TEST(TextUtilTest, FormatIgnoresTheLocale)
{
    // Passing nullptr only queries the current LC_NUMERIC name. The name is copied at once because
    // a later setlocale call may overwrite the buffer it points into.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // Both locales write a decimal comma through printf, so a pass proves that format does not
    // follow the process locale. When neither locale is installed, the test skips rather than
    // passing for nothing.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(text::format("%.1f", 1.25), "1.2");
    EXPECT_EQ(text::format("%.0f ms", 12.6), "13 ms");
    // This restores the numeric locale for later tests in the process. It is not reached on the
    // skip path, but there both setlocale calls failed and changed nothing.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TextUtilTest, SplitTrimAndControls)
{
    // Empty fields are kept: two adjacent commas give an empty middle piece, and an empty input
    // gives one empty field rather than none.
    EXPECT_EQ(text::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(text::split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(text::trim(" \t x y \r\n"), "x y");
    // A tab counts as a control only when the second argument is false, while newline and NUL
    // count by default.
    EXPECT_TRUE(text::hasControlCharacters("a\nb"));
    EXPECT_TRUE(text::hasControlCharacters(std::string("a\0b", 3)));
    EXPECT_FALSE(text::hasControlCharacters("a\tb"));
    EXPECT_TRUE(text::hasControlCharacters("a\tb", false));
    EXPECT_EQ(text::toLowerASCII("WinDOWS"), "windows");
}

TEST(TextUtilTest, CutsFallOnUtf8Boundaries)
{
    // "中" is three bytes, "😀" four.
    const std::string mixed = "ab中😀c";
    struct Case {
        std::size_t maxBytes;
        std::string head, tail;
    };
    // The string is 10 bytes: a, b, then 中 at bytes 2–4, 😀 at bytes 5–8 and c at byte 9. A head
    // may not end inside a character, so limits 2 to 4 all give "ab". A tail may not start inside
    // one, so limit 7 gives the 5 bytes "😀c", and limit 8 exactly covers "中😀c".
    const Case cases[] = {
        {0, "", ""},
        {1, "a", "c"},
        {2, "ab", "c"},
        {3, "ab", "c"},
        {4, "ab", "c"},
        {5, "ab中", "😀c"},
        {7, "ab中", "😀c"},
        {8, "ab中", "中😀c"},
        {9, "ab中😀", "b中😀c"},
        {10, "ab中😀c", "ab中😀c"},
        {50, "ab中😀c", "ab中😀c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBytes);
        // The head length is used as a substr count and the tail start as a substr offset. A limit
        // of 0 therefore gives two empty strings, and a limit of 10 or more gives the whole string
        // both times.
        EXPECT_EQ(mixed.substr(0, text::utf8HeadLength(mixed, c.maxBytes)), c.head);
        EXPECT_EQ(mixed.substr(text::utf8TailStart(mixed, c.maxBytes)), c.tail);
    }
    // Bytes that are no UTF-8 at all are still cut at the limit.
    const std::string continuations(10, '\x80');
    // With only continuation bytes there is no character start to move to, so the cut falls
    // exactly at the limit: 4 bytes for the head, and offset 10 − 4 = 6 for the tail.
    EXPECT_EQ(text::utf8HeadLength(continuations, 4), 4u);
    EXPECT_EQ(text::utf8TailStart(continuations, 4), 6u);
}

TEST(TextUtilTest, BoundedMessagesKeepTheirHeadAndStayValid)
{
    EXPECT_EQ(text::boundedMessage("short"), "short");
    EXPECT_EQ(text::boundedMessage(std::string(text::messageByteLimit, 'x')), std::string(text::messageByteLimit, 'x'));

    std::string flood;
    // Each unit is five three-byte characters plus a space, 16 bytes in all, repeated past a
    // million bytes.
    while (flood.size() < 1'000'000)
        flood += "连接被拒绝 ";
    const std::string bounded = text::boundedMessage(flood);
    // The cut may give up a few bytes below the limit, both to stop on a character boundary and to
    // fit the three-byte ellipsis.
    EXPECT_LE(bounded.size(), text::messageByteLimit);
    EXPECT_GT(bounded.size(), text::messageByteLimit - 8);
    EXPECT_TRUE(text::isValidUTF8(bounded));
    EXPECT_TRUE(text::endsWith(bounded, "…"));
    // rfind with position 0 matches only at the start, so this checks that the text before the
    // ellipsis is an unchanged prefix of the input.
    EXPECT_EQ(flood.rfind(bounded.substr(0, bounded.size() - std::string("…").size()), 0), 0u);

    // For "abcdef" at limit 5, "ab" plus the 3-byte ellipsis is exactly 5 bytes. "中" plus the
    // ellipsis is 6 bytes, so at limit 5 only the ellipsis fits. A limit of 2 is below the
    // ellipsis' own 3 bytes, so the text is cut plainly.
    EXPECT_EQ(text::boundedMessage("abcdef", 5), "ab…");
    EXPECT_EQ(text::boundedMessage("中文字", 6), "中…");
    EXPECT_EQ(text::boundedMessage("中文字", 5), "…");
    EXPECT_EQ(text::boundedMessage("abcdef", 2), "ab");
}

TEST(TextUtilTest, LinesComeOneAtATimeWithinTheirLimit)
{
    struct Line {
        std::string text;
        bool cut;
        bool operator==(const Line&) const = default;
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::vector<Line> expected;
    };
    // In the last case "ab" is followed by the three-byte 中, which would end at byte 5. The line
    // is cut to 2 bytes and flagged, and its remainder "cd" is never delivered as a line.
    const Case cases[] = {
        {"nothing", "", 8, {}},
        {"empty lines count, the piece after the last LF only when not empty", "a\n\nb\n", 8,
         {{"a", false}, {"", false}, {"b", false}}},
        {"a last line without LF", "a\nb", 8, {{"a", false}, {"b", false}}},
        {"CR stays with its line", "a\r\nb\r", 8, {{"a\r", false}, {"b\r", false}}},
        {"a long line keeps its head", "abcdefghij\nk", 4, {{"abcd", true}, {"k", false}}},
        {"exactly the limit is whole", "abcd\n", 4, {{"abcd", false}}},
        {"a cut never splits a character", "ab\xE4\xB8\xAD" "cd\n", 4, {{"ab", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Line> seen;
        text::forEachLine(c.text, c.limit, [&](std::string_view line, bool cut) {
            seen.push_back({std::string(line), cut});
            return true;
        });
        EXPECT_EQ(seen, c.expected);
    }

    int calls = 0;
    // "b" makes the callback return false, so the callback runs for "a" and "b" and never for "c".
    text::forEachLine("a\nb\nc\n", 8, [&](std::string_view line, bool) {
        ++calls;
        return line != "b";
    });
    EXPECT_EQ(calls, 2) << "false stops the walk";

    // This prefix counts characters, not bytes. A count of 1 keeps the whole four-byte emoji, and
    // a count past the end returns everything.
    EXPECT_EQ(text::utf8CharacterPrefix("中文ab", 3), "中文a");
    EXPECT_EQ(text::utf8CharacterPrefix("中文ab", 9), "中文ab");
    EXPECT_EQ(text::utf8CharacterPrefix("😀x", 1), "😀");
    EXPECT_EQ(text::utf8CharacterPrefix("abc", 0), "");
}

// Outside text shown to the user: what acts on the text around it shows as
// U+FFFD; markup, Chinese, emoji and tabs stay as they are.
TEST(TextUtilTest, ShownTextMarksControlsAndBidiAndKeepsTheRest)
{
    // The oneLine column is the default form, where LF and CR LF each become a space. The lines
    // column is LineBreaks::kept, where CR LF becomes a bare LF. A CR not followed by LF is marked
    // in both forms, as in the "\r\r\n" row.
    const std::string mark = "\xEF\xBF\xBD";
    struct Case {
        std::string input, oneLine, lines;
    };
    const Case cases[] = {
        {"<img src=\"/dev/zero\">", "<img src=\"/dev/zero\">", "<img src=\"/dev/zero\">"},
        {"<b>x</b> &amp;", "<b>x</b> &amp;", "<b>x</b> &amp;"},
        {"a\x1b[31mb", "a" + mark + "[31mb", "a" + mark + "[31mb"},             // ESC
        {std::string("a\0b", 3), "a" + mark + "b", "a" + mark + "b"},          // NUL
        {"a\x07" "b", "a" + mark + "b", "a" + mark + "b"},                      // BEL
        {"up\rdown", "up" + mark + "down", "up" + mark + "down"},              // lone CR
        {"ab\b\bcd", "ab" + mark + mark + "cd", "ab" + mark + mark + "cd"},    // backspace
        {"a\x7f" "b", "a" + mark + "b", "a" + mark + "b"},                      // DEL
        {"a\xc2\x85" "b", "a" + mark + "b", "a" + mark + "b"},                  // C1 NEL
        {"a\xc2\x9b" "31m", "a" + mark + "31m", "a" + mark + "31m"},            // C1 CSI
        {"a\x01\x1f", "a" + mark + mark, "a" + mark + mark},
        {"one\ntwo", "one two", "one\ntwo"},
        {"one\r\ntwo\r\n", "one two ", "one\ntwo\n"},
        {"\r\r\n", mark + " ", mark + "\n"},
        {"col\tumn", "col\tumn", "col\tumn"},
        {"中文 ✓ 😀 café", "中文 ✓ 😀 café", "中文 ✓ 😀 café"},
        {"\xe2\x80\xa8", "\xe2\x80\xa8", "\xe2\x80\xa8"},                        // U+2028 is no control
        {"bad\xff" "byte", "bad" + mark + "byte", "bad" + mark + "byte"},
        {"\x1b]0;pwn\x07\x1b[31mRTX\xe2\x80\xae" + std::string(1, '\0') + "evil",
         mark + "]0;pwn" + mark + mark + "[31mRTX" + mark + mark + "evil",
         mark + "]0;pwn" + mark + mark + "[31mRTX" + mark + mark + "evil"},
    };
    // Each marked character becomes exactly one mark. After ESC, the visible "[31m" stays as it
    // is, and in the last row the adjacent BEL and ESC, and the adjacent U+202E and NUL, give two
    // marks each.
    for (const Case& c : cases) {
        EXPECT_EQ(text::shownText(c.input), c.oneLine) << c.input;
        EXPECT_EQ(text::shownText(c.input, text::LineBreaks::kept), c.lines) << c.input;
    }
    // Every bidirectional control, alone and inside a name.
    for (const char32_t bidi : {U'\u202A', U'\u202B', U'\u202C', U'\u202D', U'\u202E', U'\u2066', U'\u2067',
                                U'\u2068', U'\u2069', U'\u200E', U'\u200F', U'\u061C'}) {
        EXPECT_TRUE(text::isUnshownCharacter(bidi)) << std::hex << std::uint32_t(bidi);
        // The code point is encoded to UTF-8 by hand: two bytes below 0x800, three otherwise.
        // U+061C becomes 0xD8 0x9C, and U+202E becomes 0xE2 0x80 0xAE.
        std::string encoded;
        if (bidi < 0x800) {
            encoded += char(0xC0 | (bidi >> 6));
            encoded += char(0x80 | (bidi & 0x3F));
        } else {
            encoded += char(0xE0 | (bidi >> 12));
            encoded += char(0x80 | ((bidi >> 6) & 0x3F));
            encoded += char(0x80 | (bidi & 0x3F));
        }
        EXPECT_EQ(text::shownText("web" + encoded + "cba"), "web" + mark + "cba") << std::hex << std::uint32_t(bidi);
    }
    // None of these may be reported as unshown, including the no-break space, the zero-width space
    // and the word joiner.
    for (const char32_t kept : {U'\t', U' ', U'~', U'\u00A0', U'\u00E9', U'\u200B', U'\u2060', U'\u4E2D', U'\U0001F600'})
        EXPECT_FALSE(text::isUnshownCharacter(kept)) << std::hex << std::uint32_t(kept);
    EXPECT_TRUE(text::isValidUTF8(text::shownText("\xC3")));
}
