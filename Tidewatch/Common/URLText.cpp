/*
 * Percent-encodes text and checks URL text without Qt, with one ASCII-only letter and digit test
 * shared by both; neither depends on the locale.
 */
#include "Common/URLText.h"

namespace tw::url {

bool isAsciiAlphanumeric(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string percentEncoded(std::string_view text)
{
    // Indexed by a nibble: a space (0x20) becomes "%20" and the byte 0xC3 becomes "%C3", so UTF-8
    // text is encoded byte by byte.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isAsciiAlphanumeric(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

bool isWellFormedURL(std::string_view text)
{
    // The scheme needs at least one character: ":x" and text without a colon both fail here.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const auto isAlpha = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!isAlpha(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!isAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    };
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A "%" needs two hex digits after it, so "a:%4" and "a:%zz" fail; the two digits are
            // then skipped.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!isAsciiAlphanumeric(static_cast<unsigned char>(c)) && allowed.find(c) == std::string_view::npos)
            return false;
    }
    // At least one character must follow the colon, so "mailto:" alone is refused.
    return colon + 1 < text.size();
}

} // namespace tw::url
