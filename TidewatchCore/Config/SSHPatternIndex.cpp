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

void SSHPatternIndex::add(std::string_view pattern, std::uint32_t value)
{
    const std::string_view tail = literalTail(pattern);
    if (tail.size() == pattern.size()) {
        m_whole[keyOf(pattern)].push_back(value);
        return;
    }
    const std::string_view head = literalHead(pattern);
    if (tail.size() >= head.size())
        m_tails[tail.size()][keyOf(tail)].push_back(value);
    else
        m_heads[head.size()][keyOf(head)].push_back(value);
}

void SSHPatternIndex::find(std::string_view name, std::vector<std::uint32_t>& values) const
{
    if (m_whole.empty() && m_tails.empty() && m_heads.empty())
        return;
    // Every walk asks, for every name: the name itself serves where case counts.
    const std::string lowered = m_ignoreCase ? keyOf(name) : std::string();
    const std::string_view text = m_ignoreCase ? std::string_view(lowered) : name;
    auto look = [&](const Table& table, std::string_view part) {
        if (const auto found = table.find(part); found != table.end())
            values.insert(values.end(), found->second.begin(), found->second.end());
    };
    look(m_whole, text);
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
