/*
 * Byte-level text helpers: UTF-8 validation, repair and cutting on sequence boundaries, cleanup of
 * controls and bidirectional marks for display, ASCII trimming and splitting, POSIX shell quoting,
 * and printf formatting that ignores the locale. One private decoder, validSequenceLength, serves
 * sanitizeUTF8, isValidUTF8 and shownText, so all three agree on which bytes are invalid. The cut
 * helpers only look for continuation bytes and do not validate. Every function is stateless except
 * format, which briefly switches the calling thread's locale.
 */
#include "TidewatchCore/Model/TextUtil.h"

#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace tw::text {

namespace {

// Length of the valid UTF-8 sequence at the start of bytes, or 0 when invalid.
std::size_t validSequenceLength(std::string_view bytes)
{
    // bytes must not be empty, and every caller here checks that first. Lead bytes C0, C1 and F5
    // to FF, and a bare continuation byte, reach the final else and are invalid.
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80)
        return 1;
    std::size_t length;
    // low and high bound the second byte only. Narrowing them for E0, ED, F0 and F4 rejects
    // overlong forms, UTF-16 surrogates and code points past U+10FFFF: E0 80 80 fails because 0x80
    // is below 0xA0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            low = 0xA0;
        else if (b0 == 0xED)
            high = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the input is invalid, so each of its bytes is later
    // handled on its own.
    if (bytes.size() < length)
        return 0;
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b1 < low || b1 > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80 || b > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

std::string sanitizeUTF8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = validSequenceLength(bytes);
        // One byte is dropped per invalid sequence, so the next byte can still start a valid one:
        // C3 followed by 'a' gives U+FFFD, then 'a'.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

bool isValidUTF8(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t length = validSequenceLength(bytes);
        if (length == 0)
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

namespace {

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A UTF-8 sequence has at most three continuation bytes; past that the bytes
// are not UTF-8 and any cut is as good as another.
constexpr std::size_t maxContinuationBytes = 3;

} // namespace

std::size_t utf8HeadLength(std::string_view bytes, std::size_t maxBytes)
{
    if (bytes.size() <= maxBytes)
        return bytes.size();
    // bytes[maxBytes] exists because the text is longer than maxBytes. It is the first byte left
    // out, so the cut moves back while that byte would continue the sequence before it: 61 C3 A9
    // with maxBytes 2 sees A9 at index 2, steps back to 1 and returns 1.
    std::size_t length = maxBytes;
    for (std::size_t step = 0; step < maxContinuationBytes && length > 0 && isContinuationByte(bytes[length]); ++step)
        --length;
    // If a continuation byte remains after three steps or at index 0, no lead byte was found, and
    // the plain byte cut is kept.
    return isContinuationByte(bytes[length]) ? maxBytes : length;
}

std::size_t utf8TailStart(std::string_view bytes, std::size_t maxBytes)
{
    if (bytes.size() <= maxBytes)
        return 0;
    // The cut moves forward past continuation bytes so the suffix starts on a lead byte: C3 A9 61
    // with maxBytes 2 starts at 1, skips A9 and returns 2, keeping only 61.
    const std::size_t cut = bytes.size() - maxBytes;
    std::size_t start = cut;
    for (std::size_t step = 0; step < maxContinuationBytes && start < bytes.size() && isContinuationByte(bytes[start]);
         ++step)
        ++start;
    return start < bytes.size() && isContinuationByte(bytes[start]) ? cut : start;
}

std::string_view utf8CharacterPrefix(std::string_view text, std::size_t maxCharacters)
{
    std::size_t characters = 0;
    // Only lead bytes are counted, and the scan stops before the one that would be character
    // maxCharacters plus one: "aéb" with 2 returns "aé". With 0, any text that starts with a lead
    // byte gives an empty view.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i]))
            continue;
        if (characters == maxCharacters)
            return text.substr(0, i);
        ++characters;
    }
    return text;
}

std::string boundedMessage(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    static constexpr std::string_view ellipsis = "\xE2\x80\xA6"; // …
    // Below three bytes the ellipsis itself does not fit, so the head comes back without it.
    // Otherwise the head gets maxBytes minus three: ten ASCII bytes with maxBytes 5 give two bytes
    // and the ellipsis.
    if (maxBytes < ellipsis.size())
        return std::string(text.substr(0, utf8HeadLength(text, maxBytes)));
    std::string out(text.substr(0, utf8HeadLength(text, maxBytes - ellipsis.size())));
    out += ellipsis;
    return out;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string toLowerASCII(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.starts_with(prefix);
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.ends_with(suffix);
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // An empty text gives one empty part, and a trailing separator gives a trailing empty part:
    // "a,,b," gives "a", "", "b" and "".
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> lines(std::string_view text)
{
    // A final LF therefore yields a trailing empty line, which forEachLine does not.
    return split(text, '\n');
}

bool isUnshownCharacter(char32_t c)
{
    if (c < 0x20)
        return c != U'\t';
    if (c >= 0x7F && c <= 0x9F)
        return true;
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F
           || c == 0x061C;
}

std::string shownText(std::string_view text, LineBreaks lineBreaks)
{
    const char lineEnd = lineBreaks == LineBreaks::kept ? '\n' : ' ';
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Each step decodes one sequence with the same validator as sanitizeUTF8, so an invalid
        // byte is marked and skipped singly.
        const std::size_t length = validSequenceLength(text.substr(i));
        if (length == 0) {
            out += unshownMark;
            ++i;
            continue;
        }
        const auto b0 = static_cast<unsigned char>(text[i]);
        char32_t c = b0;
        if (length > 1) {
            // The lead byte keeps 7 minus length payload bits (mask 0x1F, 0x0F or 0x07 for two,
            // three or four bytes), and each continuation byte adds six more: C3 A9 gives 0x03 <<
            // 6 | 0x29 = U+00E9.
            c = b0 & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k)
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // A CR directly before an LF is dropped and the LF becomes lineEnd, so CR LF and LF each
        // give one line feed or one blank. A lone CR falls through to isUnshownCharacter and is
        // marked.
        if (c == U'\n' || (c == U'\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (c == U'\n')
                out += lineEnd;
        } else if (isUnshownCharacter(c)) {
            out += unshownMark;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

bool hasControlCharacters(std::string_view text, bool allowTab)
{
    // The scan works on bytes, so C1 controls, which are two-byte sequences in UTF-8, are not
    // reported.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '\t' && allowTab)
            continue;
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

bool isPlainShellWord(std::string_view text)
{
    // An empty word is not plain, so shellWord writes it as ''.
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric && std::string_view("@%+=:,./_-").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string shellQuoted(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text) {
        // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string shellWord(std::string_view text)
{
    return isPlainShellWord(text) ? std::string(text) : shellQuoted(text);
}

std::string format(const char* pattern, ...)
{
    // Numbers are always written with "." whatever locale the application set.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // uselocale affects only the calling thread, and the old locale is restored before returning.
    const locale_t previous = uselocale(cLocale);
    va_list args;
    va_start(args, pattern);
    va_list copy;
    // The sizing call uses up its va_list, so it gets a copy and the original stays unread for the
    // real write.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string out;
    // A zero length, or a negative one from an encoding error, leaves the result empty. The extra
    // byte holds the terminator that vsnprintf writes, and it is cut off afterwards.
    if (length > 0) {
        out.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(out.data(), out.size(), pattern, args);
        out.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    uselocale(previous);
    return out;
}

} // namespace tw::text
