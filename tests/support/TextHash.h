#pragma once

// Fingerprints for long fixed texts, so tests can pin them without restating them.

#include <cstdint>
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

} // namespace tw::test
