#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// A random (version 4) UUID. Written as canonical upper-case text.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid generate();
    // Accepts canonical 36-character text in either case; anything else gives none.
    static std::optional<Uuid> parse(std::string_view text);

    std::string toString() const;
    bool isNull() const;

    auto operator<=>(const Uuid&) const = default;
};

} // namespace tw

template <>
struct std::hash<tw::Uuid> {
    std::size_t operator()(const tw::Uuid& uuid) const noexcept;
};
