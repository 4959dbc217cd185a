#include "TidewatchCore/SSHConfigEngine.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/HostValidation.h"
#include "TidewatchCore/JsonSupport.h"
#include "TidewatchCore/ModelsJson.h"
#include "TidewatchCore/ProcessRunner.h"
#include "TidewatchCore/SSHCommandLine.h"
#include "TidewatchCore/SSHConfigLoading.h"
#include "TidewatchCore/SSHConfigResolver.h"
#include "TidewatchCore/SideFiles.h"
#include "TidewatchCore/SubprocessEnv.h"
#include "TidewatchCore/TextUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>

namespace tw {

SSHConfigError::SSHConfigError(Kind kind, std::string message)
    : std::runtime_error((kind == Kind::writeFailed ? "保存 SSH 配置失败: " : "SSH 配置解析失败: ") + message)
    , m_kind(kind)
    , m_message(std::move(message))
{
}

SSHConfigError SSHConfigError::invalidDirective(std::string message)
{
    return SSHConfigError(Kind::invalidDirective, std::move(message));
}

SSHConfigError SSHConfigError::writeFailed(std::string message)
{
    return SSHConfigError(Kind::writeFailed, std::move(message));
}

namespace SSHConfigEngine {

namespace {

// ---------------------------------------------------------------------------
// Characters. The file is UTF-8, and trimming must also take the Unicode space
// separators. The encodings below are complete, valid sequences that begin with
// a lead byte; no valid sequence contains a lead or ASCII byte after its first
// byte, so testing at every byte offset finds exactly the characters a full
// decoder would, even in text that is not valid UTF-8.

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
std::size_t multiByteSpaceAt(std::string_view text, std::size_t i)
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

// Length of the horizontal space (blank, tab or another Unicode space
// separator) at i, else 0.
[[gnu::always_inline]] inline std::size_t horizontalSpaceAt(std::string_view text, std::size_t i)
{
    switch (byteClasses[static_cast<unsigned char>(text[i])]) {
    case asciiBlank:
        return 1;
    case maybeSpaceLead:
        return multiByteSpaceAt(text, i);
    default:
        return 0;
    }
}

// Length of any whitespace character at i (horizontal space, LF VT FF CR,
// U+0085, U+2028, U+2029), else 0.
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

// Horizontal whitespace only: a lone CR stays.
std::string_view trimLine(std::string_view text)
{
    return trimWith<horizontalSpaceAt>(text);
}

std::string_view trimAllWhitespace(std::string_view text)
{
    return trimWith<whitespaceAt>(text);
}

// ssh skips a CR around a line's words like a blank, so a line that begins
// with one is still the directive it spells.
[[gnu::always_inline]] inline std::size_t readSpaceAt(std::string_view text, std::size_t i)
{
    return text[i] == '\r' ? 1 : horizontalSpaceAt(text, i);
}

// The line as ssh reads it: horizontal space and CRs at both ends removed.
std::string_view trimForReading(std::string_view text)
{
    return trimWith<readSpaceAt>(text);
}

bool containsWhitespace(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (whitespaceAt(text, i))
            return true;
    return false;
}

// Start and length of the first whitespace character, or npos.
std::pair<std::size_t, std::size_t> firstWhitespace(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (const std::size_t length = whitespaceAt(text, i))
            return {i, length};
    return {std::string_view::npos, 0};
}

// The first pieces of text between runs of whitespace, as many as fit; returns how many were found.
template <std::size_t N>
std::size_t leadingPieces(std::string_view text, std::array<std::string_view, N>& pieces)
{
    std::size_t found = 0;
    std::size_t i = 0;
    while (found < N) {
        while (i < text.size())
            if (const std::size_t length = whitespaceAt(text, i))
                i += length;
            else
                break;
        if (i == text.size())
            break;
        const std::size_t start = i;
        while (i < text.size() && whitespaceAt(text, i) == 0)
            ++i;
        pieces[found++] = text.substr(start, i - start);
    }
    return found;
}

char lowerASCII(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (text.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lowerASCII(text[i]) != lowerWord[i])
            return false;
    return true;
}

bool isCommentTrimmed(std::string_view trimmed)
{
    return !trimmed.empty() && trimmed.front() == '#';
}

// ssh's keyword of a trimmed line: everything up to a blank, tab, CR or "=".
std::string_view keywordOf(std::string_view trimmed)
{
    std::size_t end = 0;
    while (end < trimmed.size() && trimmed[end] != ' ' && trimmed[end] != '\t' && trimmed[end] != '\r'
           && trimmed[end] != '=')
        ++end;
    return trimmed.substr(0, end);
}

// What follows the keyword: the separating blanks, tabs, CRs and one "=".
std::string_view afterKeyword(std::string_view trimmed, std::string_view keyword)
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
bool isBlockStartTrimmed(std::string_view trimmed)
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
std::optional<std::string_view> singleArgument(std::string_view value, std::string& scratch)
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
std::optional<std::int64_t> decimalInteger(std::string_view text)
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
void appendLines(std::string& text, std::span<const std::string> lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text.append(lines[i]);
    }
}

// (key, value) of one trimmed directive line; see splitDirective.
std::pair<std::string_view, std::string_view> splitDirectiveLine(std::string_view line)
{
    const auto [space, spaceLength] = firstWhitespace(line);
    const std::size_t equals = line.substr(0, space).find('=');
    if (equals != std::string_view::npos)
        return {trimLine(line.substr(0, equals)), trimLine(line.substr(equals + 1))};
    if (space != std::string_view::npos) {
        std::string_view value = trimLine(line.substr(space + spaceLength));
        if (!value.empty() && value.front() == '=')
            value = trimLine(value.substr(1));
        return {line.substr(0, space), value};
    }
    return {line, std::string_view()};
}

// ---------------------------------------------------------------------------
// Reading a Host block

bool containsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (lowerWord.size() > text.size())
        return false;
    for (std::size_t i = 0; i + lowerWord.size() <= text.size(); ++i)
        if (equalsIgnoringCase(text.substr(i, lowerWord.size()), lowerWord))
            return true;
    return false;
}

// The words are searched in the aliases, the user and the host name joined by
// blanks; no word holds a blank, so searching each piece alone is the same.
void applyWindowsHint(SSHHostConfig& host)
{
    auto mentions = [&](std::string_view lowerWord) {
        return std::any_of(host.aliases.begin(), host.aliases.end(),
                           [&](const std::string& alias) { return containsIgnoringCase(alias, lowerWord); })
            || containsIgnoringCase(host.user, lowerWord) || containsIgnoringCase(host.hostName, lowerWord);
    };
    bool hint = host.user == defaultWindowsUserName || mentions("win");
    for (std::string_view word : windowsHostHintWords)
        hint = hint || mentions(word);
    host.isWindowsHint = hint;
}

std::optional<PortForwardRule> forwardRuleFromPiecesAsParsed(PortForwardKind kind, const std::string_view* pieces,
                                                            std::size_t count)
{
    switch (kind) {
    case PortForwardKind::local: {
        if (count < 2)
            return std::nullopt;
        auto [bind, listenPort] = parseBindAndPort(pieces[0]);
        auto [target, targetPort] = parseHostAndPort(pieces[1]);
        if (!listenPort || !targetPort)
            return std::nullopt;
        return PortForwardRule{Uuid::generate(), kind, std::move(bind), *listenPort, std::move(target), *targetPort,
                               inferLabel(*targetPort), true};
    }
    case PortForwardKind::remote: {
        if (count < 2)
            return std::nullopt;
        auto [bind, remotePort] = parseBindAndPort(pieces[0]);
        auto [target, localPort] = parseHostAndPort(pieces[1]);
        if (!remotePort || !localPort)
            return std::nullopt;
        return PortForwardRule{Uuid::generate(), kind, std::move(bind), *localPort, std::move(target), *remotePort,
                               inferLabel(*localPort), true};
    }
    case PortForwardKind::dynamic: {
        if (count < 1)
            return std::nullopt;
        auto [bind, port] = parseBindAndPort(pieces[0]);
        if (!port)
            return std::nullopt;
        return PortForwardRule{Uuid::generate(), kind, std::move(bind), *port, "0.0.0.0", *port, "SOCKS5 动态代理", true};
    }
    }
    return std::nullopt;
}

// A forward rule from the first pieces of its value (count of them found).
std::optional<PortForwardRule> forwardRuleFromPieces(PortForwardKind kind, const std::string_view* pieces, std::size_t count)
{
    auto rule = forwardRuleFromPiecesAsParsed(kind, pieces, count);
    if (rule) {
        const std::size_t colon = pieces[0].rfind(':');
        rule->listenPrefixAsRead = std::string(colon == std::string_view::npos ? std::string_view() : pieces[0].substr(0, colon + 1));
        rule->bindAddressAsRead = rule->bindAddress;
    }
    return rule;
}

// A forward directive's value read as ssh reads its words (quotes, a
// trailing comment); only the first two words matter.
std::optional<PortForwardRule> parseForwardWords(PortForwardKind kind, std::string_view value, std::string& scratch)
{
    if (value.find_first_of("\"'\\") == std::string_view::npos) {
        // Every word is a piece of value itself.
        std::array<std::string_view, 2> pieces;
        std::size_t count = 0;
        forEachWord(value, scratch, [&](std::string_view word) {
            pieces[count++] = word;
            return count < pieces.size();
        });
        return forwardRuleFromPieces(kind, pieces.data(), count);
    }
    std::array<std::string, 2> words;
    std::size_t count = 0;
    const bool closed = forEachWord(value, scratch, [&](std::string_view word) {
        words[count++].assign(word);
        return count < words.size();
    });
    if (!closed)
        return std::nullopt;
    // A rule is written back without quotes; a word that would not read back
    // as itself that way keeps the line as written instead.
    for (std::size_t i = 0; i < count; ++i)
        if (words[i].find_first_of("\"'\\") != std::string::npos || containsWhitespace(words[i])
            || (!words[i].empty() && words[i].front() == '#'))
            return std::nullopt;
    const std::array<std::string_view, 2> pieces{words[0], words[1]};
    return forwardRuleFromPieces(kind, pieces.data(), count);
}

// ssh takes the first value a host gets for most directives and ignores the
// rest, so the first line that gives a field its value wins and the later ones
// are dropped. Lines ssh would read differently from the field, or that it
// would reject, stay as they are among the other directives.
struct BlockReading {
    enum Field : unsigned { hostName = 1, user = 2, port = 4, identityFile = 8, serverAliveInterval = 16,
                            serverAliveCountMax = 32, connectTimeout = 64, controlMaster = 128, controlPath = 256,
                            controlPersist = 512, proxyJump = 1024, proxyCommand = 2048 };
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

void keepDirective(SSHHostConfig& host, std::string_view key, std::string_view value)
{
    host.extraDirectives.push_back(SSHDirective{std::string(key), std::string(value)});
}

void applyDirective(SSHHostConfig& host, BlockReading& reading, std::string_view key, std::string_view value)
{
    // Every known keyword is short; a longer key is simply another directive.
    char lowered[24];
    const std::size_t length = key.size() <= sizeof lowered ? key.size() : 0;
    for (std::size_t i = 0; i < length; ++i)
        lowered[i] = lowerASCII(key[i]);
    const std::string_view lowerKey(lowered, length);
    auto is = [&](std::string_view lowerName) { return lowerKey == lowerName; };
    using Field = BlockReading::Field;

    // A text field: the one argument, the first time the block sets it. A
    // line ssh would reject stays as written wherever it is, so a second read
    // of what was written keeps it too.
    auto text = [&](Field field, std::string& target) {
        const auto argument = singleArgument(value, reading.scratch);
        if (!argument)
            keepDirective(host, key, value);
        else if (reading.first(field))
            target = *argument;
    };
    // An integer field: the first valid value. A later valid line has no
    // effect in ssh and goes; a line that is no number in range stays as
    // written, so a file ssh refuses is not turned into one it accepts.
    auto integer = [&](Field field, std::int64_t& target, std::int64_t minimum, std::int64_t maximum) {
        const auto argument = singleArgument(value, reading.scratch);
        const auto number = argument ? decimalInteger(*argument) : std::nullopt;
        if (!number || *number < minimum || *number > maximum) {
            keepDirective(host, key, value);
            return false;
        }
        if (!reading.first(field))
            return false;
        target = *number;
        return true;
    };

    if (is("hostname")) {
        text(Field::hostName, host.hostName);
        if (reading.seen & Field::hostName)
            host.writesHostNameLine = true;
    } else if (is("user")) {
        text(Field::user, host.user);
    } else if (is("port")) {
        if (integer(Field::port, host.port, 1, 65535))
            host.writesPortLine = true;
    } else if (is("identityfile")) {
        // ssh offers every identity file it is given, so later ones stay.
        if (reading.seen & Field::identityFile)
            keepDirective(host, key, value);
        else
            text(Field::identityFile, host.identityFile);
    } else if (is("serveraliveinterval")) {
        integer(Field::serverAliveInterval, host.serverAliveInterval, 0, INT64_MAX);
    } else if (is("serveralivecountmax")) {
        integer(Field::serverAliveCountMax, host.serverAliveCountMax, 1, INT64_MAX);
    } else if (is("connecttimeout")) {
        integer(Field::connectTimeout, host.connectTimeout, 1, INT64_MAX);
    } else if (is("controlmaster")) {
        if (reading.first(Field::controlMaster)) {
            const std::string_view argument = singleArgument(value, reading.scratch).value_or(std::string_view());
            host.controlMaster = equalsIgnoringCase(argument, "auto") || equalsIgnoringCase(argument, "yes")
                || equalsIgnoringCase(argument, "autoask");
        }
    } else if (is("controlpath")) {
        text(Field::controlPath, host.controlPath);
    } else if (is("controlpersist")) {
        text(Field::controlPersist, host.controlPersist);
    } else if (is("proxyjump")) {
        // After a ProxyCommand ssh ignores ProxyJump; written in its place
        // the jump would win, so it stays behind the command. ssh reads the
        // jump's text without taking quotes off, so only a plain word is
        // the field; anything else stays as written.
        const bool plain = !value.empty() && value.find_first_of("\"'\\#") == std::string_view::npos
            && !containsWhitespace(value);
        if (!host.proxyJump.empty())
            return; // ignored by ssh after the first
        if ((reading.seen & (Field::proxyCommand | Field::proxyJump)) || !plain) {
            reading.seen |= Field::proxyJump;
            keepDirective(host, key, value);
        } else {
            text(Field::proxyJump, host.proxyJump);
        }
    } else {
        if (is("proxycommand"))
            reading.seen |= Field::proxyCommand;
        std::optional<PortForwardRule> rule;
        if (is("localforward"))
            rule = parseForwardWords(PortForwardKind::local, value, reading.scratch);
        else if (is("remoteforward"))
            rule = parseForwardWords(PortForwardKind::remote, value, reading.scratch);
        else if (is("dynamicforward"))
            rule = parseForwardWords(PortForwardKind::dynamic, value, reading.scratch);
        if (rule)
            host.portForwards.push_back(std::move(*rule));
        else
            keepDirective(host, key, value);
    }
}

// The aliases of a Host line's arguments; none when the block is not managed:
// no pattern, a wildcard or negated one, or one that could not be written back
// as the same single word (blanks, quotes, backslashes, a leading "#" or "=").
std::optional<std::vector<std::string>> managedAliases(std::string_view patterns)
{
    std::vector<std::string> aliases;
    std::string scratch;
    bool plain = true;
    const bool closed = forEachWord(patterns, scratch, [&](std::string_view word) {
        plain = !word.empty() && word.find_first_of("*?\"'\\") == std::string_view::npos && word.front() != '!'
            && word.front() != '#' && word.front() != '=' && !containsWhitespace(word);
        if (plain)
            aliases.emplace_back(word);
        return plain;
    });
    if (!closed || !plain || aliases.empty())
        return std::nullopt;
    return aliases;
}

// A managed host from a block's first line and the lines after it
// (forEachLine(callback) hands each one over); none when the block is not managed.
template <typename ForEachLine>
std::optional<SSHHostConfig> parseHostLines(std::string_view firstLine, ForEachLine&& forEachLine,
                                            std::optional<std::string_view> leadingComment)
{
    const std::string_view first = trimForReading(firstLine);
    const std::string_view keyword = keywordOf(first);
    if (!equalsIgnoringCase(keyword, "host"))
        return std::nullopt;
    auto aliases = managedAliases(afterKeyword(first, keyword));
    if (!aliases)
        return std::nullopt;

    SSHHostConfig host{
        Uuid::generate(),
        std::move(*aliases),
        {},
        "",
        22,
        "",
        30,
        3,
        6,
        false,
        "~/.ssh/cm-%C",
        "10m",
        "",
        {},
        leadingComment ? std::vector<std::string>{std::string(*leadingComment)} : std::vector<std::string>{},
        {},
        false,
        false,
        false,
    };
    host.hostName = host.aliases.front();

    // The rules get their exact room up front: grown one by one, each host
    // left a trail of outgrown arrays behind in fresh memory.
    std::size_t forwardLines = 0;
    bool keepsOrder = false; // an Include or a comment line inside
    forEachLine([&](std::string_view raw) {
        const std::string_view line = trimForReading(raw);
        if (isCommentTrimmed(line) || (line.size() >= 8 && equalsIgnoringCase(keywordOf(line), "include")))
            keepsOrder = true;
        if (line.size() < 14)
            return;
        const char c = lowerASCII(line.front());
        if (c != 'l' && c != 'r' && c != 'd')
            return;
        const std::string_view key = keywordOf(line);
        forwardLines += equalsIgnoringCase(key, "localforward") || equalsIgnoringCase(key, "remoteforward")
            || equalsIgnoringCase(key, "dynamicforward");
    });
    host.portForwards.reserve(forwardLines);

    BlockReading reading;
    forEachLine([&](std::string_view raw) {
        const std::string_view line = trimForReading(raw);
        if (line.empty())
            return;
        if (isCommentTrimmed(line)) {
            if (keepsOrder)
                host.blockLines.push_back(SSHBlockLine{SSHBlockLine::Kind::verbatim, std::string(raw)});
            return;
        }
        const auto [key, value] = splitDirectiveLine(line);
        if (key.empty())
            return;
        if (!keepsOrder) {
            applyDirective(host, reading, key, value);
            return;
        }
        // What the line became decides what is written in its place.
        const std::size_t directives = host.extraDirectives.size();
        const std::size_t forwards = host.portForwards.size();
        const unsigned seen = reading.seen;
        applyDirective(host, reading, key, value);
        SSHBlockLine placed;
        if (host.extraDirectives.size() > directives) {
            placed.kind = SSHBlockLine::Kind::directive;
            placed.directive = host.extraDirectives.back();
        } else if (host.portForwards.size() > forwards) {
            placed.kind = SSHBlockLine::Kind::forward;
            placed.forwardID = host.portForwards.back().id;
        } else if (reading.seen != seen) {
            placed.kind = SSHBlockLine::Kind::field;
            placed.field = reading.seen & ~seen;
        } else {
            return; // no effect in ssh: the line goes, as in any block
        }
        host.blockLines.push_back(std::move(placed));
    });
    applyWindowsHint(host);
    return host;
}

// ---------------------------------------------------------------------------
// Writing

void appendQuotedConfigWord(std::string& text, std::string_view value)
{
    text.push_back('"');
    for (const char c : value) {
        if (c == '"' || c == '\\')
            text.push_back('\\');
        text.push_back(c);
    }
    text.push_back('"');
}

// A value is written as the single word ssh reads back as exactly that text:
// in double quotes, with quotes and backslashes escaped, when it holds a blank
// or a quote or backslash, or begins with "#" (a comment) or "=" (read as the
// keyword's separator).
void appendConfigValue(std::string& text, std::string_view value)
{
    const bool needsQuotes = value.empty() || containsWhitespace(value) || value.front() == '#' || value.front() == '='
        || value.find_first_of("\"'\\") != std::string_view::npos;
    if (needsQuotes)
        appendQuotedConfigWord(text, value);
    else
        text.append(value);
}


// One host's block in the fixed form, lines joined by LF, no final LF.
void appendHost(std::string& text, const SSHHostConfig& host)
{
    bool firstLine = true;
    auto line = [&](std::string_view head, std::string_view tail = {}) {
        if (!firstLine)
            text.push_back('\n');
        firstLine = false;
        text.append(head);
        text.append(tail);
    };
    auto valueLine = [&](std::string_view head, std::string_view value) {
        line(head);
        appendConfigValue(text, value);
    };
    auto appendExtraDirectiveLine = [&](const SSHDirective& directive) {
        // A value beginning with "=" would lose it as the keyword's separator;
        // the "key=value" form keeps it.
        const bool joinWithEquals = !directive.value.empty() && directive.value.front() == '=';
        line("    ", directive.key);
        text.push_back(joinWithEquals ? '=' : ' ');
        text.append(directive.value);
    };

    for (const std::string& comment : host.leadingComments) {
        const std::string_view trimmed = trimLine(comment);
        if (trimmed.empty())
            continue; // a blank line would part the comment from its block
        if (isCommentTrimmed(trimmed))
            line(comment);
        else
            line("# ", comment);
    }
    if (host.aliases.empty()) {
        line("Host ", host.effectiveTargetHost());
    } else {
        line("Host ", host.aliases.front());
        for (std::size_t i = 1; i < host.aliases.size(); ++i) {
            text.push_back(' ');
            text.append(host.aliases[i]);
        }
    }

    using Field = BlockReading::Field;
    unsigned fieldsWritten = 0;
    // The line of one field in its fixed form, when the host has it to write.
    auto fieldLine = [&](unsigned field) {
        if (fieldsWritten & field)
            return;
        fieldsWritten |= field;
        switch (field) {
        case Field::hostName:
            // A HostName that is just the first alias is written only where the block
            // had one: added, it would send the other aliases to the first, and
            // shadow a HostName a later wildcard block gives.
            if (const std::string target = host.effectiveTargetHost();
                !target.empty() && (host.aliases.empty() || target != host.aliases.front() || host.writesHostNameLine))
                valueLine("    HostName ", target);
            break;
        case Field::user:
            if (!host.user.empty())
                valueLine("    User ", host.user);
            break;
        case Field::port:
            if (host.port != 22 || host.writesPortLine) // an explicit 22 shadows a later block's Port
                line("    Port ", std::to_string(host.port));
            break;
        case Field::identityFile:
            if (!host.identityFile.empty())
                valueLine("    IdentityFile ", host.identityFile);
            break;
        case Field::proxyJump:
            if (!host.proxyJump.empty())
                valueLine("    ProxyJump ", host.proxyJump);
            break;
        case Field::serverAliveInterval:
            line("    ServerAliveInterval ", std::to_string(std::max<std::int64_t>(host.serverAliveInterval, 5)));
            break;
        case Field::serverAliveCountMax:
            line("    ServerAliveCountMax ", std::to_string(std::max<std::int64_t>(host.serverAliveCountMax, 1)));
            break;
        case Field::connectTimeout:
            if (host.connectTimeout >= 1)
                line("    ConnectTimeout ", std::to_string(host.connectTimeout));
            break;
        case Field::controlMaster:
            if (host.controlMaster)
                line("    ControlMaster auto");
            break;
        case Field::controlPath:
            if (host.controlMaster)
                valueLine("    ControlPath ", host.controlPath.empty() ? "~/.ssh/cm-%C" : host.controlPath);
            break;
        case Field::controlPersist:
            if (host.controlMaster)
                valueLine("    ControlPersist ", host.controlPersist.empty() ? "10m" : host.controlPersist);
            break;
        default:
            break;
        }
    };
    // Only a block with placed lines needs to know what is written already.
    const bool placing = !host.blockLines.empty();
    std::vector<bool> forwardWritten(placing ? host.portForwards.size() : 0);
    auto forwardLine = [&](std::size_t index) {
        if (placing && forwardWritten[index])
            return;
        if (placing)
            forwardWritten[index] = true;
        if (host.portForwards[index].isEnabled)
            line(host.portForwards[index].configLine());
    };
    std::vector<bool> directiveWritten(placing ? host.extraDirectives.size() : 0);
    auto directiveLine = [&](std::size_t index) {
        if (placing && directiveWritten[index])
            return;
        if (placing)
            directiveWritten[index] = true;
        appendExtraDirectiveLine(host.extraDirectives[index]);
    };

    // A block read with an Include or a comment inside: each line where it
    // stood, holding the host's value now; what has no place yet follows,
    // before the comments that ended the block.
    std::size_t placedEnd = host.blockLines.size();
    while (placedEnd > 0 && host.blockLines[placedEnd - 1].kind == SSHBlockLine::Kind::verbatim)
        --placedEnd;
    for (const SSHBlockLine& placed : std::span<const SSHBlockLine>(host.blockLines).first(placedEnd)) {
        switch (placed.kind) {
        case SSHBlockLine::Kind::verbatim:
            line(placed.text);
            break;
        case SSHBlockLine::Kind::field:
            for (unsigned bit = 1; bit <= Field::proxyCommand; bit <<= 1)
                if (placed.field & bit)
                    fieldLine(bit);
            break;
        case SSHBlockLine::Kind::forward:
            for (std::size_t i = 0; i < host.portForwards.size(); ++i)
                if (host.portForwards[i].id == placed.forwardID) {
                    forwardLine(i);
                    break;
                }
            break;
        case SSHBlockLine::Kind::directive:
            for (std::size_t i = 0; i < host.extraDirectives.size(); ++i)
                if (!directiveWritten[i] && host.extraDirectives[i] == placed.directive) {
                    directiveLine(i);
                    break;
                }
            break;
        }
    }
    for (const unsigned field : {Field::hostName, Field::user, Field::port, Field::identityFile, Field::proxyJump,
                                 Field::serverAliveInterval, Field::serverAliveCountMax, Field::connectTimeout,
                                 Field::controlMaster, Field::controlPath, Field::controlPersist})
        fieldLine(field);
    for (std::size_t i = 0; i < host.portForwards.size(); ++i)
        forwardLine(i);
    for (std::size_t i = 0; i < host.extraDirectives.size(); ++i)
        directiveLine(i);
    for (const SSHBlockLine& placed : std::span<const SSHBlockLine>(host.blockLines).subspan(placedEnd))
        line(placed.text);
}

// About the most appendHost writes for the host (values quoted and escaped
// are counted twice over).
std::size_t hostTextEstimate(const SSHHostConfig& host)
{
    std::size_t size = 320; // the keywords and numbers of the fixed lines
    for (const std::string& comment : host.leadingComments)
        size += comment.size() + 3;
    for (const std::string& alias : host.aliases)
        size += alias.size() + 1;
    size += 2 * (host.hostName.size() + host.user.size() + host.identityFile.size() + host.proxyJump.size()
                 + host.controlPath.size() + host.controlPersist.size() + (host.aliases.empty() ? 0 : host.aliases.front().size()));
    for (const PortForwardRule& rule : host.portForwards)
        size += 64 + rule.bindAddress.size() + rule.remoteHost.size();
    for (const SSHDirective& directive : host.extraDirectives)
        size += 6 + directive.key.size() + directive.value.size();
    return size;
}

[[noreturn]] void rethrowAsWriteFailed(const std::exception& error)
{
    throw SSHConfigError::writeFailed(error.what());
}

std::optional<std::string> readPublicKeyFile(const std::string& path)
{
    const auto content = readRegularFile(path);
    if (!content || !text::isValidUTF8(*content))
        return std::nullopt;
    const std::string_view key = trimAllWhitespace(*content);
    if (key.empty())
        return std::nullopt;
    return std::string(key);
}

} // namespace

bool containsConfigWhitespace(std::string_view text)
{
    return containsWhitespace(text);
}

bool splitConfigWords(std::string_view value, std::vector<std::string>& words)
{
    std::string scratch;
    const bool closed = forEachWord(value, scratch, [&](std::string_view word) {
        words.emplace_back(word);
        return true;
    });
    if (!closed)
        words.push_back(std::move(scratch));
    return closed;
}

std::string quotedConfigWord(std::string_view value)
{
    std::string quoted;
    appendQuotedConfigWord(quoted, value);
    return quoted;
}

bool isBlankConfigText(std::string_view text)
{
    return trimAllWhitespace(text).empty();
}

// ---------------------------------------------------------------------------
// Locations

std::string defaultSSHDirectoryPath()
{
    return joinPath(homeDirectory(), ".ssh");
}

std::string defaultConfigPath()
{
    return joinPath(defaultSSHDirectoryPath(), "config");
}

std::string defaultForwardsPath()
{
    return joinPath(defaultSSHDirectoryPath(), forwardsFileName);
}

// ---------------------------------------------------------------------------
// Reading

std::pair<std::string, std::string> splitDirective(std::string_view line)
{
    const auto [key, value] = splitDirectiveLine(line);
    return {std::string(key), std::string(value)};
}

std::pair<std::string, std::optional<std::int64_t>> parseBindAndPort(std::string_view piece)
{
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos)
        return {"127.0.0.1", decimalInteger(piece)};
    const std::string_view address = piece.substr(0, colon);
    return {address.empty() ? std::string("127.0.0.1") : std::string(address), decimalInteger(piece.substr(colon + 1))};
}

std::pair<std::string, std::optional<std::int64_t>> parseHostAndPort(std::string_view piece)
{
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(piece), std::nullopt};
    std::string_view host = piece.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    return {host.empty() ? std::string("127.0.0.1") : std::string(host), decimalInteger(piece.substr(colon + 1))};
}

std::string inferLabel(std::int64_t port)
{
    switch (port) {
    case 3000:
        return "Web Dev Server";
    case 3389:
        return "Windows RDP";
    case 7860:
        return "Gradio / WebUI";
    case 8188:
        return "ComfyUI";
    case 8888:
        return "Jupyter Lab";
    case 11434:
        return "Ollama API";
    default:
        return "自定义映射 :" + std::to_string(port);
    }
}

std::optional<PortForwardRule> parseForwardRule(PortForwardKind kind, std::string_view value)
{
    // Only the first two pieces matter; further ones are ignored.
    std::array<std::string_view, 2> pieces;
    const std::size_t count = leadingPieces(value, pieces);
    return forwardRuleFromPieces(kind, pieces.data(), count);
}

std::optional<SSHHostConfig> parseHostBlock(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& leadingComments)
{
    if (lines.empty())
        return std::nullopt;
    std::optional<SSHHostConfig> host = parseHostLines(
        lines.front(),
        [&](auto&& callback) {
            for (std::size_t i = 1; i < lines.size(); ++i)
                callback(lines[i]);
        },
        std::nullopt);
    if (host)
        host->leadingComments = leadingComments;
    return host;
}

SSHConfigDocument parse(std::string_view text)
{
    SSHConfigDocument document;

    // An upper bound of the blocks, so the entries are never moved while growing:
    // every block starts on a line whose first letter is an h or an m.
    {
        std::size_t candidates = 0;
        std::size_t position = 0;
        while (position < text.size()) {
            std::size_t i = position;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'))
                ++i;
            if (i < text.size()) {
                const char c = lowerASCII(text[i]);
                candidates += c == 'h' || c == 'm';
            }
            const void* newline = std::memchr(text.data() + i, '\n', text.size() - i);
            if (!newline)
                break;
            position = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
        }
        document.entries.reserve(candidates);
    }

    enum Kind : unsigned char { blank, comment, blockStart, other };
    auto kindOf = [](std::string_view line) {
        const std::string_view trimmed = trimForReading(line);
        if (trimmed.empty())
            return blank;
        if (trimmed.front() == '#')
            return comment;
        return isBlockStartTrimmed(trimmed) ? blockStart : other;
    };

    // A block is the text from its first line to the end of its last line
    // that is not blank, read again line by line when it is turned into an entry.
    auto addBlock = [&](std::string_view block, std::optional<std::string_view> leadingComment) {
        LineReader reader(block);
        std::string_view firstLine;
        reader.next(firstLine);
        auto rest = [&](auto&& callback) {
            LineReader lines = reader;
            std::string_view line;
            while (lines.next(line))
                callback(line);
        };
        if (auto host = parseHostLines(firstLine, rest, leadingComment)) {
            document.entries.push_back(SSHConfigEntry::host(std::move(*host)));
            return;
        }
        std::vector<std::string> raw;
        if (leadingComment)
            raw.emplace_back(*leadingComment);
        raw.emplace_back(firstLine);
        rest([&](std::string_view line) { raw.emplace_back(line); });
        document.entries.push_back(SSHConfigEntry::rawBlock(std::move(raw)));
    };
    auto offsetOf = [&](std::string_view line) { return static_cast<std::size_t>(line.data() - text.data()); };

    LineReader reader(text);
    std::string_view line;
    bool inBlock = false;
    std::size_t blockBegin = 0;
    std::size_t contentEnd = 0;       // end of the block's last line that is not blank
    std::size_t contentEndBefore = 0; // the same before the previous line
    Kind previous = blank;
    std::string_view previousLine;
    std::optional<std::string_view> leadingComment;
    while (reader.next(line)) {
        const Kind kind = kindOf(line);
        if (!inBlock) {
            if (kind != blockStart) {
                document.preambleLines.emplace_back(line);
                continue;
            }
            while (!document.preambleLines.empty() && trimLine(document.preambleLines.back()).empty())
                document.preambleLines.pop_back();
            inBlock = true;
        } else if (kind == blockStart) {
            // The comment directly above a block start travels with that block.
            if (previous == comment) {
                addBlock(text.substr(blockBegin, contentEndBefore - blockBegin), leadingComment);
                leadingComment = previousLine;
            } else {
                addBlock(text.substr(blockBegin, contentEnd - blockBegin), leadingComment);
                leadingComment.reset();
            }
        }
        if (kind == blockStart) {
            blockBegin = offsetOf(line);
            contentEndBefore = contentEnd = blockBegin + line.size();
        } else {
            contentEndBefore = contentEnd;
            if (kind != blank)
                contentEnd = offsetOf(line) + line.size();
        }
        previous = kind;
        previousLine = line;
    }
    if (inBlock)
        addBlock(text.substr(blockBegin, contentEnd - blockBegin), leadingComment);
    else
        while (!document.preambleLines.empty() && trimLine(document.preambleLines.back()).empty())
            document.preambleLines.pop_back();
    return document;
}

ForwardsStore loadForwardsStore(const std::string& forwardsPath)
{
    return readForwardsStore(forwardsPath).store;
}

SSHConfigDocument loadDocument(const std::string& configPath)
{
    return loadDocumentReporting(configPath).document;
}

// ---------------------------------------------------------------------------
// Writing

std::string serializeHost(const SSHHostConfig& host)
{
    std::string text;
    appendHost(text, host);
    return text;
}

std::string serialize(const SSHConfigDocument& document)
{
    std::string text;
    std::size_t estimate = 1;
    for (const auto& line : document.preambleLines)
        estimate += line.size() + 1;
    // Enough for the whole text in all but odd cases, so the text is never
    // copied while it grows; room reserved but not used costs nothing.
    for (const SSHConfigEntry& entry : document.entries) {
        estimate += 2;
        if (const SSHHostConfig* host = entry.hostConfig()) {
            estimate += hostTextEstimate(*host);
            continue;
        }
        for (const std::string& line : entry.raw()->lines)
            estimate += line.size() + 1;
    }
    text.reserve(estimate);

    bool first = true;
    auto startPart = [&] {
        if (!first)
            text.append("\n\n");
        first = false;
    };
    if (!document.preambleLines.empty()) {
        startPart();
        appendLines(text, document.preambleLines);
    }
    for (const SSHConfigEntry& entry : document.entries) {
        if (const SSHHostConfig* host = entry.hostConfig()) {
            startPart();
            appendHost(text, *host);
            continue;
        }
        const std::vector<std::string>& lines = entry.raw()->lines;
        std::size_t firstLine = 0;
        while (firstLine < lines.size() && lines[firstLine].find_first_not_of(" \t") == std::string::npos)
            ++firstLine;
        if (firstLine == lines.size())
            continue;
        startPart();
        appendLines(text, std::span<const std::string>(lines).subspan(firstLine));
    }
    text.push_back('\n');
    return text;
}

void insertNewHost(SSHConfigDocument& document, SSHHostConfig host)
{
    auto shadows = [&](const SSHRawBlock& block) {
        for (const std::string& line : block.lines) {
            const std::string_view trimmed = trimForReading(line);
            if (trimmed.empty() || isCommentTrimmed(trimmed))
                continue;
            const std::string_view keyword = keywordOf(trimmed);
            if (equalsIgnoringCase(keyword, "match"))
                return true; // whatever it tests, it may apply
            if (!equalsIgnoringCase(keyword, "host"))
                return false;
            std::vector<std::string> patterns;
            splitConfigWords(afterKeyword(trimmed, keyword), patterns);
            const std::vector<std::string> names = host.aliases.empty() ? std::vector<std::string>{host.effectiveTargetHost()}
                                                                        : host.aliases;
            return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return SSHConfigResolver::hostPatternsMatch(patterns, name);
            });
        }
        return false;
    };
    const auto before = std::find_if(document.entries.begin(), document.entries.end(), [&](const SSHConfigEntry& entry) {
        return entry.raw() && shadows(*entry.raw());
    });
    document.entries.insert(before, SSHConfigEntry::host(std::move(host)));
}

std::optional<std::string> unwritableReason(const SSHConfigDocument& document)
{
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            if (auto problem = HostValidation::writeProblem(*host))
                return problem;
    return std::nullopt;
}

namespace {

// The rules a save last left in a side file, and the file as it was then. While
// the file is still that one (same inode, size, mode and times), it holds those
// rules: a save that did not touch any forward needs neither the encoding of
// every host's rules nor a write.
struct WrittenSideFile {
    std::string path;
    ForwardsStore store;
    struct stat identity {};
};

std::mutex writtenSideFileMutex;
WrittenSideFile writtenSideFile;

std::optional<struct stat> sideFileIdentity(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info;
}

bool sameIdentity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool sideFileStillHolds(const std::string& path, const ForwardsStore& store)
{
    const auto identity = sideFileIdentity(path);
    std::lock_guard lock(writtenSideFileMutex);
    return identity && writtenSideFile.path == path && sameIdentity(*identity, writtenSideFile.identity)
           && writtenSideFile.store == store;
}

void rememberSideFile(const std::string& path, const ForwardsStore& store)
{
    const auto identity = sideFileIdentity(path);
    std::lock_guard lock(writtenSideFileMutex);
    writtenSideFile.path = identity ? path : std::string();
    writtenSideFile.store = identity ? store : ForwardsStore();
    writtenSideFile.identity = {};
    if (identity)
        writtenSideFile.identity = *identity;
}

} // namespace

void saveForwardsStore(const ForwardsStore& store, const std::string& forwardsPath)
{
    createDirectories(parentDirectory(forwardsPath), 0700);
    if (sideFileStillHolds(forwardsPath, store))
        return;
    SideFiles::keepBackup(forwardsPath);
    Json json = Json::object();
    for (const auto& [alias, rules] : store)
        json[alias] = rules;
    writeFileAtomicallyThroughLinksIfChanged(forwardsPath, encodeJson(json, JsonStyle::pretty) + "\n", 0600);
    rememberSideFile(forwardsPath, store);
}

void saveDocument(const SSHConfigDocument& document, const std::string& configPath)
{
    if (auto problem = unwritableReason(document))
        throw SSHConfigError::writeFailed(*problem);

    const std::string folder = parentDirectory(configPath);

    // A configuration we could not read came back as the header-only document;
    // writing that would replace the user's file, and then its only backup.
    std::optional<std::string> previous;
    mode_t previousMode = 0600;
    if (pathExists(configPath)) {
        int error = 0;
        previous = readRegularFile(configPath, &error);
        if (!previous)
            throw SSHConfigError::writeFailed("无法读取现有的 " + configPath + " (" + std::generic_category().message(error)
                                              + ")，为免覆盖它，已取消保存");
        if (!text::isValidUTF8(*previous))
            throw SSHConfigError::writeFailed("现有的 " + configPath + " 不是有效的 UTF-8 文本，为免覆盖它，已取消保存");
        struct stat info {};
        if (::stat(configPath.c_str(), &info) == 0)
            previousMode = info.st_mode & 07777;
    }

    try {
        createDirectories(folder, 0700);
    } catch (const std::exception& error) {
        rethrowAsWriteFailed(error);
    }
    ::chmod(folder.c_str(), 0700); // best effort: the folder may belong to someone else's scheme

    ForwardsStore store;
    for (const SSHHostConfig& host : document.hosts())
        if (!host.portForwards.empty())
            store[host.primaryAlias()] = host.portForwards;
    try {
        saveForwardsStore(store, joinPath(folder, forwardsFileName));
    } catch (const std::exception& error) {
        rethrowAsWriteFailed(error);
    }

    const std::string text = serialize(document);

    if (previous) {
        try {
            writeFileAtomicallyIfChanged(configPath + std::string(backupSuffix), *previous, previousMode);
        } catch (const std::exception&) {
            // The backup is a courtesy; the save itself is still atomic.
        }
    }

    try {
        writeFileAtomicallyThroughLinksIfChanged(configPath, text, 0600);
    } catch (const std::exception& error) {
        rethrowAsWriteFailed(error);
    }
}

// ---------------------------------------------------------------------------
// Key pair

std::optional<MacPublicKey> readMacPublicKey(const std::string& sshDirectory)
{
    for (const char* name : {"id_ed25519.pub", "id_ecdsa.pub", "id_rsa.pub"}) {
        const std::string path = joinPath(sshDirectory, name);
        if (auto key = readPublicKeyFile(path))
            return MacPublicKey{path, std::move(*key)};
    }
    return std::nullopt;
}

MacPublicKey ensureEd25519KeyPair(const std::string& sshDirectory)
{
    return detail::ensureEd25519KeyPair(sshDirectory, SSHCommandLine::sshKeygenPath, detail::keyComment());
}

namespace detail {

std::string keyComment()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        const std::string_view trimmed = trimAllWhitespace(name);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return "mac";
}

MacPublicKey ensureEd25519KeyPair(const std::string& sshDirectory, const std::string& keygenPath,
                                  const std::string& comment)
{
    if (auto existing = readMacPublicKey(sshDirectory))
        return *existing;

    createDirectories(sshDirectory, 0700);
    const std::string privateKeyPath = joinPath(sshDirectory, "id_ed25519");
    const std::string publicKeyPath = privateKeyPath + ".pub";

    // ssh-keygen would ask whether to overwrite it; whatever the answer, a
    // private key whose public half is missing is the user's to sort out.
    if (pathExists(privateKeyPath))
        throw SSHConfigError::writeFailed(privateKeyPath + " 已存在，但没有可用的 id_ed25519.pub；为免覆盖私钥，未运行 ssh-keygen。"
                                          "可用 ssh-keygen -y -f " + privateKeyPath + " > " + publicKeyPath + " 重新导出公钥");

    ProcessSpec spec;
    spec.executable = keygenPath;
    spec.arguments = {"-t", "ed25519", "-C", comment, "-f", privateKeyPath, "-N", ""};
    // stdin stays /dev/null, so any question ssh-keygen might ask reads EOF, "no".
    const ProcessResult result = runProcess(spec);
    if (!result.launched)
        throw std::runtime_error("cannot start " + keygenPath + ": " + result.launchError);

    if (result.exitCode == 0)
        if (auto key = readPublicKeyFile(publicKeyPath))
            return MacPublicKey{publicKeyPath, std::move(*key)};
    throw SSHConfigError::writeFailed("ssh-keygen 生成密钥失败");
}

} // namespace detail
} // namespace SSHConfigEngine
} // namespace tw
