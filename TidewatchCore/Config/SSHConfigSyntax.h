#pragma once

// The lexical layer under reading and writing ~/.ssh/config: characters and
// trimming, keywords, words, numbers, and the record of which fields a Host
// block gave (the writer puts each back where it was read). For the engine's
// files only; everything is inline because parsing leans on these in its inner
// loops.

#include "TidewatchCore/Model/Models.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tw {
namespace SSHConfigEngine {
namespace syntax {

// Characters. ssh itself parts words and trims lines only at blanks, tabs
// and CRs: a no-break or ideographic space is part of a word to it, and so
// the reader takes them. The Unicode space separators below only decide
// where a value is written in quotes and which values a check refuses, so a
// record never holds one where it could be misread. The encodings are
// complete, valid sequences that begin with a lead byte; no valid sequence
// contains a lead or ASCII byte after its first byte, so testing at every
// byte offset finds exactly the characters a full decoder would, even in
// text that is not valid UTF-8.

inline unsigned char byteAt(std::string_view text, std::size_t i)
{
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// What a byte can begin: nothing of interest, a blank or tab, an ASCII line
// break (LF VT FF CR), or a multi-byte sequence that may be a space. Most
// bytes take the first answer from one table look-up.
enum ByteClass : unsigned char { other, asciiBlank, asciiBreak, maybeSpaceLead };

constexpr std::array<ByteClass, 256> byteClasses = [] {
    std::array<ByteClass, 256> classes{};
    classes[' '] = classes['\t'] = asciiBlank;
    classes['\n'] = classes['\v'] = classes['\f'] = classes['\r'] = asciiBreak;
    classes[0xC2] = classes[0xE1] = classes[0xE2] = classes[0xE3] = maybeSpaceLead;
    return classes;
}();

// Length of the multi-byte space separator at i (U+00A0, U+1680,
// U+2000..U+200A, U+202F, U+205F, U+3000), else 0.
inline std::size_t multiByteSpaceAt(std::string_view text, std::size_t i)
{
    const unsigned char b1 = byteAt(text, i + 1);
    const unsigned char b2 = byteAt(text, i + 2);
    switch (static_cast<unsigned char>(text[i])) {
    case 0xC2:
        return b1 == 0xA0 ? 2 : 0;
    case 0xE1:
        return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xAF))
            return 3;
        return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:
        return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// Length of any whitespace character at i (blank, tab, a Unicode space
// separator, LF VT FF CR, U+0085, U+2028, U+2029), else 0.
[[gnu::always_inline]] inline std::size_t whitespaceAt(std::string_view text, std::size_t i)
{
    switch (byteClasses[static_cast<unsigned char>(text[i])]) {
    case other:
        return 0;
    case asciiBlank:
    case asciiBreak:
        return 1;
    case maybeSpaceLead:
        break;
    }
    if (const std::size_t length = multiByteSpaceAt(text, i))
        return length;
    const unsigned char b1 = byteAt(text, i + 1);
    if (text[i] == '\xC2' && b1 == 0x85)
        return 2;
    if (text[i] == '\xE2' && b1 == 0x80 && (byteAt(text, i + 2) == 0xA8 || byteAt(text, i + 2) == 0xA9))
        return 3;
    return 0;
}

template <std::size_t (*SpaceAt)(std::string_view, std::size_t)>
std::string_view trimWith(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = SpaceAt(text, begin);
        if (length == 0)
            break;
        begin += length;
    }
    // From the end: a space character is an ASCII byte or a complete 2- or
    // 3-byte sequence, which no decoder could read as part of anything else.
    std::size_t end = text.size();
    while (end > begin) {
        if (SpaceAt(text, end - 1) == 1)
            end -= 1;
        else if (end - begin >= 2 && SpaceAt(text, end - 2) == 2)
            end -= 2;
        else if (end - begin >= 3 && SpaceAt(text, end - 3) == 3)
            end -= 3;
        else
            break;
    }
    return text.substr(begin, end - begin);
}

inline std::size_t blankAt(std::string_view text, std::size_t i)
{
    return text[i] == ' ' || text[i] == '\t' ? 1 : 0;
}

// Blanks and tabs only: a lone CR stays.
inline std::string_view trimLine(std::string_view text)
{
    return trimWith<blankAt>(text);
}

inline std::string_view trimAllWhitespace(std::string_view text)
{
    return trimWith<whitespaceAt>(text);
}

// ssh skips a CR around a line's words like a blank, so a line that begins
// with one is still the directive it spells.
[[gnu::always_inline]] inline std::size_t readSpaceAt(std::string_view text, std::size_t i)
{
    return text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ? 1 : 0;
}

// The line as ssh reads it: blanks, tabs and CRs at both ends removed.
inline std::string_view trimForReading(std::string_view text)
{
    return trimWith<readSpaceAt>(text);
}

inline bool containsWhitespace(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (whitespaceAt(text, i))
            return true;
    return false;
}

// Where ssh ends a line's keyword at the latest: the first blank, tab or CR, or npos.
inline std::size_t firstSeparator(std::string_view text)
{
    return text.find_first_of(" \t\r");
}

// The first pieces of text between runs of blanks and tabs, as many as fit;
// returns how many were found.
template <std::size_t N>
std::size_t leadingPieces(std::string_view text, std::array<std::string_view, N>& pieces)
{
    std::size_t found = 0;
    std::size_t i = 0;
    while (found < N) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i == text.size())
            break;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        pieces[found++] = text.substr(start, i - start);
    }
    return found;
}

inline char lowerASCII(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (text.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lowerASCII(text[i]) != lowerWord[i])
            return false;
    return true;
}

inline bool isCommentTrimmed(std::string_view trimmed)
{
    return !trimmed.empty() && trimmed.front() == '#';
}

// ssh's keyword of a trimmed line: everything up to a blank, tab, CR or "=".
inline std::string_view keywordOf(std::string_view trimmed)
{
    std::size_t end = 0;
    while (end < trimmed.size() && trimmed[end] != ' ' && trimmed[end] != '\t' && trimmed[end] != '\r'
           && trimmed[end] != '=')
        ++end;
    return trimmed.substr(0, end);
}

// What follows the keyword: the separating blanks, tabs, CRs and one "=".
inline std::string_view afterKeyword(std::string_view trimmed, std::string_view keyword)
{
    std::string_view rest = trimmed.substr(keyword.size());
    auto skipBlanks = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r'))
            rest.remove_prefix(1);
    };
    skipBlanks();
    if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        skipBlanks();
    }
    return rest;
}

// A line ssh reads as Host or Match, in any spelling it accepts ("Host x",
// "Host=x", "HOST\tx", a CR before the keyword); a comment never is one.
inline bool isBlockStartTrimmed(std::string_view trimmed)
{
    if (trimmed.empty() || trimmed.front() == '#')
        return false;
    const char first = lowerASCII(trimmed.front());
    if (first != 'h' && first != 'm')
        return false;
    const std::string_view keyword = keywordOf(trimmed);
    return equalsIgnoringCase(keyword, "host") || equalsIgnoringCase(keyword, "match");
}

// The words of a directive's arguments the way ssh splits them: at blanks
// and tabs, "..." and '...' quote, a backslash escapes a quote, a backslash
// or (outside quotes) a blank, and a "#" that starts a word ends the line.
// Calls word(text) for each word; returns false on an unclosed quote, which
// ssh rejects. scratch holds a word that needed unquoting.
template <typename Word>
bool forEachWord(std::string_view text, std::string& scratch, Word&& word)
{
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i == text.size() || text[i] == '#')
            return true;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '"' && text[i] != '\''
               && text[i] != '\\')
            ++i;
        if (i == text.size() || text[i] == ' ' || text[i] == '\t') {
            if (!word(text.substr(start, i - start)))
                return true;
            continue;
        }
        scratch.assign(text.substr(start, i - start));
        char quote = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\' && i + 1 < text.size()) {
                const char next = text[i + 1];
                if (next == '\'' || next == '"' || next == '\\' || (quote == 0 && next == ' ')) {
                    scratch.push_back(next);
                    ++i;
                } else {
                    scratch.push_back(c);
                }
            } else if (quote == 0 && (c == ' ' || c == '\t')) {
                break;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else {
                scratch.push_back(c);
            }
        }
        if (quote != 0)
            return false;
        if (!word(std::string_view(scratch)))
            return true;
    }
}

// The single argument of a directive, as ssh reads it (in value or in
// scratch); none when there is no argument, more than one, an empty one or an
// unclosed quote (ssh rejects each of those lines).
inline std::optional<std::string_view> singleArgument(std::string_view value, std::string& scratch)
{
    std::string_view argument;
    int words = 0;
    const bool closed = forEachWord(value, scratch, [&](std::string_view word) {
        if (++words == 1)
            argument = word;
        // A second word may reuse scratch, but then the line is refused anyway.
        return words < 2;
    });
    if (!closed || words != 1 || argument.empty())
        return std::nullopt;
    return argument;
}

// One or more ASCII digits after an optional sign, fitting 64 bits.
inline std::optional<std::int64_t> decimalInteger(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::string_view parsed = text.front() == '-' ? text : digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (error != std::errc() || end != parsed.data() + parsed.size())
        return std::nullopt;
    return value;
}

// The lines of a text, read in place. A line ends at LF; CR LF counts as LF,
// and so do several CRs before an LF and CRs at the very end, because a line
// ending in CR would otherwise come back one CR shorter after every save. A CR
// anywhere else stays. A text ending in LF has an empty last line.
class LineReader {
public:
    explicit LineReader(std::string_view text)
        : m_text(text)
    {
    }

    // The next line, or false after the last one.
    bool next(std::string_view& line)
    {
        if (m_position > m_text.size())
            return false;
        const char* begin = m_text.data() + m_position;
        const std::size_t left = m_text.size() - m_position;
        const void* newline = left ? std::memchr(begin, '\n', left) : nullptr;
        const std::size_t length = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) : left;
        line = std::string_view(begin, length);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        m_position += length + 1; // past the LF, or past the end after the last line
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_position = 0;
};

// The lines joined by LF, appended to text.
inline void appendLines(std::string& text, std::span<const std::string> lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text.append(lines[i]);
    }
}

// (key, value) of one trimmed directive line; see splitDirective.
inline std::pair<std::string_view, std::string_view> splitDirectiveLine(std::string_view line)
{
    const std::size_t space = firstSeparator(line);
    const std::size_t equals = line.substr(0, space).find('=');
    if (equals != std::string_view::npos)
        return {trimForReading(line.substr(0, equals)), trimForReading(line.substr(equals + 1))};
    if (space != std::string_view::npos) {
        std::string_view value = trimForReading(line.substr(space + 1));
        if (!value.empty() && value.front() == '=')
            value = trimForReading(value.substr(1));
        return {line.substr(0, space), value};
    }
    return {line, std::string_view()};
}

// ssh takes the first value a host gets for most directives and ignores the
// rest, so the first line that gives a field its value wins and the later ones
// are dropped. Lines ssh would read differently from the field, or that it
// would reject, stay as they are among the other directives.
struct BlockReading {
    enum Field : unsigned {
        hostName = SSHHostField::hostName,
        user = SSHHostField::user,
        port = SSHHostField::port,
        identityFile = SSHHostField::identityFile,
        serverAliveInterval = SSHHostField::serverAliveInterval,
        serverAliveCountMax = SSHHostField::serverAliveCountMax,
        connectTimeout = SSHHostField::connectTimeout,
        controlMaster = SSHHostField::controlMaster,
        controlPath = SSHHostField::controlPath,
        controlPersist = SSHHostField::controlPersist,
        proxyJump = SSHHostField::proxyJump,
        proxyCommand = SSHHostField::proxyCommand,
    };
    unsigned seen = 0;
    std::string scratch;

    // True the first time; later calls say the line has no effect in ssh.
    bool first(Field field)
    {
        if (seen & field)
            return false;
        seen |= field;
        return true;
    }
};

} // namespace syntax
} // namespace SSHConfigEngine
} // namespace tw
