/*
 * Makes random version-4 identifiers from one lock-guarded 64-bit Mersenne Twister, and converts
 * them to and from the 36-character 8-4-4-4-12 text form. parse accepts either letter case but
 * toString writes upper case, so a round trip upper-cases the text.
 */
#include "TidewatchCore/Uuid.h"

#include <cstring>
#include <mutex>
#include <random>

namespace tw {

namespace {

// Returns 0 to 15, or -1 for any non-hex character so that parse can reject it.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

Uuid Uuid::generate()
{
    // The engine is shared by every caller and is not thread-safe, so each draw takes this lock.
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    Uuid uuid;
    {
        std::lock_guard lock(mutex);
        const std::uint64_t high = engine();
        const std::uint64_t low = engine();
        std::memcpy(uuid.bytes.data(), &high, 8);
        std::memcpy(uuid.bytes.data() + 8, &low, 8);
    }
    // Keeps the low nibble and sets the version nibble to 4.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    // Forces the top two bits to 10, the variant marker.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // Every group has even length, so a hex pair never straddles a hyphen, and i + 1 stays
        // below 36.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::toString() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

bool Uuid::isNull() const
{
    for (auto b : bytes)
        if (b != 0)
            return false;
    return true;
}

} // namespace tw

std::size_t std::hash<tw::Uuid>::operator()(const tw::Uuid& uuid) const noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes.data(), 8);
    std::memcpy(&low, uuid.bytes.data() + 8, 8);
    // Multiplying the low half before the XOR means swapping the two halves does not yield the
    // same hash.
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
