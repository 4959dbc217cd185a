#pragma once

// Which of many ssh host patterns ("box-1", "*.zone-7.lan", "web-?-*") can
// match a name, found without trying each one: a pattern is filed under its
// whole text when it has no wildcard, else under the longer of its literal
// tail (after the last wildcard) and head (before the first), and a name
// looks up its own text and its tails and heads of every length filed.
// What comes back is every pattern that can match and maybe a few more:
// the caller still matches each one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tw {

class SSHPatternIndex {
public:
    // Host lines match names as written; Match host and originalhost
    // without regard to ASCII case.
    enum class LetterCase { sensitive, ignored };

    explicit SSHPatternIndex(LetterCase letterCase)
        : m_ignoreCase(letterCase == LetterCase::ignored)
    {
    }

    // Whether pattern can be filed: not when it begins and ends with a
    // wildcard ("*", "*.lan*", "?"), which leaves nothing a name must hold.
    static bool canFile(std::string_view pattern);

    // Files value under pattern (canFile must hold).
    void add(std::string_view pattern, std::uint32_t value);
    // Room for about this many patterns filed under their whole text.
    void reserve(std::size_t patterns) { m_whole.reserve(patterns); }

    // Appends the value of every pattern filed that can match name, in no
    // particular order; a value filed under several patterns may come twice.
    void find(std::string_view name, std::vector<std::uint32_t>& values) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // What is filed under one text: nearly always one value, which needs
    // no room of its own.
    struct Values {
        std::uint32_t first = 0;
        std::vector<std::uint32_t> more;
    };
    using Table = std::unordered_map<std::string, Values, Hash, std::equal_to<>>;

    std::string keyOf(std::string_view text) const;
    void file(Table& table, std::string_view text, std::uint32_t value);

    bool m_ignoreCase;
    Table m_whole;
    // By the length of the literal text they are filed under.
    std::map<std::size_t, Table> m_tails;
    std::map<std::size_t, Table> m_heads;
};

} // namespace tw
