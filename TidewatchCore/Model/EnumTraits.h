#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tw {

// Enumerations with text raw values. Each has a table in EnumTraits; rawValue()
// and enumFromRaw() work for all of them. Matching is exact and case-sensitive.

template <typename E>
struct EnumTraits;

template <typename E>
constexpr std::string_view rawValue(E value)
{
    for (const auto& [e, raw] : EnumTraits<E>::table)
        if (e == value)
            return raw;
    return {};
}

template <typename E>
constexpr std::optional<E> enumFromRaw(std::string_view raw)
{
    for (const auto& [e, text] : EnumTraits<E>::table)
        if (text == raw)
            return e;
    return std::nullopt;
}

// All cases in declaration order.
template <typename E>
constexpr auto allCases()
{
    std::array<E, EnumTraits<E>::table.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i)
        cases[i] = EnumTraits<E>::table[i].first;
    return cases;
}

} // namespace tw
