/*
 * Checks the `tw::text` helpers against fixed inputs: UTF-8 sanitizing and validation, number
 * formatting, splitting, trimming, control-character detection and ASCII lowering. The tests share
 * no state except the process-wide numeric locale, which the formatting test changes and then
 * restores.
 */
#include "TidewatchCore/TextUtil.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace tw;

TEST(TextUtilTest, SanitizeReplacesInvalidSequences)
{
    struct Case {
        std::string input, expected;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The counts in the expected values show that each byte of a rejected sequence gets its own
    // replacement, not one per sequence.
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
    for (const Case& c : cases) {
        EXPECT_EQ(text::sanitizeUTF8(c.input), c.expected);
        // Whatever `sanitizeUTF8` returns must also pass `isValidUTF8`.
        EXPECT_TRUE(text::isValidUTF8(text::sanitizeUTF8(c.input)));
    }
    EXPECT_FALSE(text::isValidUTF8("\xFF"));
}

TEST(TextUtilTest, FormatIgnoresTheLocale)
{
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The text is copied because a later `setlocale` call may overwrite the buffer `previous`
    // points to; a null answer falls back to "C".
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    // The decimal point must stay a point even though the active locale writes a comma.
    EXPECT_EQ(text::format("%.1f", 1.25), "1.2");
    EXPECT_EQ(text::format("%.0f ms", 12.6), "13 ms");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TextUtilTest, SplitTrimAndControls)
{
    EXPECT_EQ(text::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(text::split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(text::trim(" \t x y \r\n"), "x y");
    EXPECT_TRUE(text::hasControlCharacters("a\nb"));
    EXPECT_TRUE(text::hasControlCharacters(std::string("a\0b", 3)));
    EXPECT_FALSE(text::hasControlCharacters("a\tb"));
    // Tab passes by default; a false second argument counts it as a control character too.
    EXPECT_TRUE(text::hasControlCharacters("a\tb", false));
    EXPECT_EQ(text::toLowerASCII("WinDOWS"), "windows");
}
