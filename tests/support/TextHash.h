#pragma once

// Fingerprints for long fixed texts, so tests can pin them without restating
// them, and checks of text forms that several tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::test {

// 64-bit FNV-1a of the bytes.
constexpr std::uint64_t fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Lines separated by LF; a text with no LF is one line.
constexpr std::size_t lineCount(std::string_view text)
{
    std::size_t count = 1;
    for (const char c : text)
        count += c == '\n' ? 1 : 0;
    return count;
}

// "Nd Nh Nm", the uptime form of the Linux branch.
inline bool isDaysHoursMinutes(std::string_view text)
{
    for (const char unit : {'d', 'h', 'm'}) {
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits == 0 || digits >= text.size() || text[digits] != unit)
            return false;
        text.remove_prefix(digits + 1);
        if (unit != 'm') {
            if (text.empty() || text.front() != ' ')
                return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

// A long fixed text pinned by its shape instead of restated.
struct FixedText {
    const char* name;
    const std::string& text;
    std::size_t lines;
    std::size_t bytes;
    std::uint64_t hash;
};

// The pinned line count, size and hash, and no line feed after the last line.
inline void expectFixedText(const FixedText& fixed)
{
    SCOPED_TRACE(fixed.name);
    EXPECT_EQ(lineCount(fixed.text), fixed.lines);
    EXPECT_EQ(fixed.text.size(), fixed.bytes);
    EXPECT_EQ(fnv1a64(fixed.text), fixed.hash);
    EXPECT_NE(fixed.text.back(), '\n');
}

} // namespace tw::test
