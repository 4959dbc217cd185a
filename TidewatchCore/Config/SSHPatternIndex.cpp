/*
 * Files each host pattern under one literal piece that every matching name must contain, so a
 * look-up tests a few hash keys instead of every pattern. add picks that piece with literalTail
 * and literalHead and hands it to file, which stores it in m_whole, m_tails or m_heads. find cuts
 * the same pieces out of a name and collects what is filed under them. When case is ignored, keyOf
 * lowers stored keys and looked-up names alike.
 */
#include "TidewatchCore/Config/SSHPatternIndex.h"

namespace tw {

namespace {

bool isWildcard(char c)
{
    return c == '*' || c == '?';
}

// The literal text a pattern's matches must end with, and the text they must begin with.
std::string_view literalTail(std::string_view pattern)
{
    std::size_t i = pattern.size();
    while (i > 0 && !isWildcard(pattern[i - 1]))
        --i;
    return pattern.substr(i);
}

std::string_view literalHead(std::string_view pattern)
{
    std::size_t i = 0;
    while (i < pattern.size() && !isWildcard(pattern[i]))
        ++i;
    return pattern.substr(0, i);
}

} // namespace

bool SSHPatternIndex::canFile(std::string_view pattern)
{
    return pattern.empty() || !isWildcard(pattern.front()) || !isWildcard(pattern.back());
}

std::string SSHPatternIndex::keyOf(std::string_view text) const
{
    std::string key(text);
    if (m_ignoreCase)
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return key;
}

void SSHPatternIndex::file(Table& table, std::string_view text, std::uint32_t value)
{
    // A text filed already is found without a key made for it.
    const auto found = m_ignoreCase ? table.end() : table.find(text);
    if (found != table.end()) {
        found->second.more.push_back(value);
        return;
    }
    // try_emplace builds the key once. If the key is already there, as with "Box" then "box" when
    // case is ignored, the new value goes into more and the first one stays in first.
    if (const auto [at, added] = table.try_emplace(keyOf(text), Values{value, {}}); !added)
        at->second.more.push_back(value);
}

void SSHPatternIndex::add(std::string_view pattern, std::uint32_t value)
{
    const std::string_view tail = literalTail(pattern);
    if (tail.size() == pattern.size()) {
        file(m_whole, pattern, value);
        return;
    }
    const std::string_view head = literalHead(pattern);
    // Ties go to the tail: "*.zone-7.lan" is filed under ".zone-7.lan" in m_tails[11], and
    // "web-?-*" under "web-" in m_heads[4].
    if (tail.size() >= head.size())
        file(m_tails[tail.size()], tail, value);
    else
        file(m_heads[head.size()], head, value);
}

void SSHPatternIndex::find(std::string_view name, std::vector<std::uint32_t>& values) const
{
    if (m_whole.empty() && m_tails.empty() && m_heads.empty())
        return;
    // Every walk asks, for every name: the name itself serves where case counts.
    const std::string lowered = m_ignoreCase ? keyOf(name) : std::string();
    const std::string_view text = m_ignoreCase ? std::string_view(lowered) : name;
    auto look = [&](const Table& table, std::string_view part) {
        if (const auto found = table.find(part); found != table.end()) {
            values.push_back(found->second.first);
            values.insert(values.end(), found->second.more.begin(), found->second.more.end());
        }
    };
    look(m_whole, text);
    // The std::map runs from the shortest length up, so the first length longer than the name ends
    // the walk. For "a.zone-7.lan" (12 characters), m_tails[11] is asked for ".zone-7.lan".
    for (const auto& [length, table] : m_tails) {
        if (length > text.size())
            break;
        look(table, text.substr(text.size() - length));
    }
    for (const auto& [length, table] : m_heads) {
        if (length > text.size())
            break;
        look(table, text.substr(0, length));
    }
}

} // namespace tw
