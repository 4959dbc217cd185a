#include "TidewatchCore/SSHConfigEngine.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/HostValidation.h"
#include "TidewatchCore/JsonSupport.h"
#include "TidewatchCore/ModelsJson.h"
#include "TidewatchCore/ProcessRunner.h"
#include "TidewatchCore/SSHCommandLine.h"
#include "TidewatchCore/SubprocessEnv.h"
#include "TidewatchCore/TextUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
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

std::vector<std::string_view> splitAtWhitespace(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t length = whitespaceAt(text, i)) {
            if (i > start)
                pieces.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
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

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix)
{
    return text.size() >= lowerPrefix.size() && equalsIgnoringCase(text.substr(0, lowerPrefix.size()), lowerPrefix);
}

bool isCommentTrimmed(std::string_view trimmed)
{
    return !trimmed.empty() && trimmed.front() == '#';
}

bool isBlockStartTrimmed(std::string_view trimmed)
{
    if (trimmed.empty() || trimmed.front() == '#')
        return false;
    return startsWithIgnoringCase(trimmed, "host ") || startsWithIgnoringCase(trimmed, "host\t")
        || equalsIgnoringCase(trimmed, "host") || startsWithIgnoringCase(trimmed, "match ")
        || startsWithIgnoringCase(trimmed, "match\t");
}

std::string_view removeQuotes(std::string_view value)
{
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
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

// The text split at LF. CR LF counts as LF; so do several CRs before an LF
// and CRs at the very end, because a line ending in CR would otherwise come
// back one CR shorter after every save. A CR anywhere else stays.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    lines.reserve(text.size() / 32 + 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos)
            break;
        start = newline + 1;
    }
    return lines;
}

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

void applyDirective(SSHHostConfig& host, std::string_view key, std::string_view value)
{
    // Every known keyword is short; a longer key is simply another directive.
    char lowered[24];
    const std::size_t length = key.size() <= sizeof lowered ? key.size() : 0;
    for (std::size_t i = 0; i < length; ++i)
        lowered[i] = lowerASCII(key[i]);
    const std::string_view lowerKey(lowered, length);
    auto is = [&](std::string_view lowerName) { return lowerKey == lowerName; };

    if (is("hostname")) {
        host.hostName = removeQuotes(value);
    } else if (is("user")) {
        host.user = removeQuotes(value);
    } else if (is("port")) {
        if (auto port = decimalInteger(value); port && *port >= 1 && *port <= 65535)
            host.port = *port;
    } else if (is("identityfile")) {
        host.identityFile = removeQuotes(value);
    } else if (is("serveraliveinterval")) {
        if (auto seconds = decimalInteger(value); seconds && *seconds >= 0)
            host.serverAliveInterval = *seconds;
    } else if (is("serveralivecountmax")) {
        if (auto count = decimalInteger(value); count && *count >= 1)
            host.serverAliveCountMax = *count;
    } else if (is("connecttimeout")) {
        if (auto seconds = decimalInteger(value); seconds && *seconds >= 1)
            host.connectTimeout = *seconds;
    } else if (is("controlmaster")) {
        host.controlMaster = equalsIgnoringCase(value, "auto") || equalsIgnoringCase(value, "yes")
            || equalsIgnoringCase(value, "autoask");
    } else if (is("controlpath")) {
        host.controlPath = removeQuotes(value);
    } else if (is("controlpersist")) {
        host.controlPersist = removeQuotes(value);
    } else if (is("proxyjump")) {
        host.proxyJump = removeQuotes(value);
    } else {
        std::optional<PortForwardRule> rule;
        if (is("localforward"))
            rule = parseForwardRule(PortForwardKind::local, value);
        else if (is("remoteforward"))
            rule = parseForwardRule(PortForwardKind::remote, value);
        else if (is("dynamicforward"))
            rule = parseForwardRule(PortForwardKind::dynamic, value);
        if (rule)
            host.portForwards.push_back(std::move(*rule));
        else
            host.extraDirectives.push_back(SSHDirective{std::string(key), std::string(value)});
    }
}

template <typename Line>
std::optional<SSHHostConfig> parseHostLines(std::span<const Line> lines, std::optional<std::string_view> leadingComment)
{
    if (lines.empty())
        return std::nullopt;
    const std::string_view first = trimLine(lines[0]);
    if (!startsWithIgnoringCase(first, "host ") && !startsWithIgnoringCase(first, "host\t"))
        return std::nullopt;

    const std::vector<std::string_view> patterns = splitAtWhitespace(trimLine(first.substr(4)));
    if (patterns.empty())
        return std::nullopt;
    for (std::string_view pattern : patterns)
        if (pattern.find_first_of("*?") != std::string_view::npos || pattern.front() == '!')
            return std::nullopt;

    SSHHostConfig host{
        Uuid::generate(),
        std::vector<std::string>(patterns.begin(), patterns.end()),
        std::string(patterns.front()),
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
    };

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = trimLine(lines[i]);
        if (line.empty() || isCommentTrimmed(line))
            continue;
        const auto [key, value] = splitDirectiveLine(line);
        if (key.empty())
            continue;
        applyDirective(host, key, value);
    }
    applyWindowsHint(host);
    return host;
}

// ---------------------------------------------------------------------------
// Writing

// Values the reader unquotes get quotes back when ssh would otherwise split
// them at a blank, or when the reader would take something off: a leading "="
// (read as the keyword's separator) or a pair of outer quotes.
void appendConfigValue(std::string& text, std::string_view value)
{
    const bool needsQuotes = containsWhitespace(value) || (!value.empty() && value.front() == '=')
        || (value.size() >= 2 && value.front() == '"' && value.back() == '"');
    if (needsQuotes)
        text.push_back('"');
    text.append(value);
    if (needsQuotes)
        text.push_back('"');
}

std::string extraDirectiveLine(const SSHDirective& directive)
{
    // "Host x" or "Match x" here would start a new block when read back, and a
    // value beginning with "=" would lose it; the "key=value" form keeps both.
    const bool joinWithEquals = equalsIgnoringCase(directive.key, "host") || equalsIgnoringCase(directive.key, "match")
        || (!directive.value.empty() && directive.value.front() == '=');
    return "    " + directive.key + (joinWithEquals ? "=" : " ") + directive.value;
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

    // Without a HostName line the next read takes the first alias anyway;
    // writing it keeps a second save byte for byte the same as the first.
    if (const std::string target = host.effectiveTargetHost(); !target.empty())
        valueLine("    HostName ", target);
    if (!host.user.empty())
        valueLine("    User ", host.user);
    if (host.port != 22)
        line("    Port ", std::to_string(host.port));
    if (!host.identityFile.empty())
        valueLine("    IdentityFile ", host.identityFile);
    if (!host.proxyJump.empty())
        valueLine("    ProxyJump ", host.proxyJump);
    line("    ServerAliveInterval ", std::to_string(std::max<std::int64_t>(host.serverAliveInterval, 5)));
    line("    ServerAliveCountMax ", std::to_string(std::max<std::int64_t>(host.serverAliveCountMax, 1)));
    if (host.connectTimeout >= 1)
        line("    ConnectTimeout ", std::to_string(host.connectTimeout));
    if (host.controlMaster) {
        line("    ControlMaster auto");
        valueLine("    ControlPath ", host.controlPath.empty() ? "~/.ssh/cm-%C" : host.controlPath);
        valueLine("    ControlPersist ", host.controlPersist.empty() ? "10m" : host.controlPersist);
    }
    for (const PortForwardRule& rule : host.portForwards)
        if (rule.isEnabled)
            line(rule.configLine());
    for (const SSHDirective& directive : host.extraDirectives)
        line(extraDirectiveLine(directive));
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

std::optional<SSHHostConfig> parseHostBlock(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& leadingComments)
{
    std::optional<SSHHostConfig> host = parseHostLines(std::span<const std::string>(lines), std::nullopt);
    if (host)
        host->leadingComments = leadingComments;
    return host;
}

SSHConfigDocument parse(std::string_view text)
{
    const std::vector<std::string_view> lines = splitLines(text);
    const std::size_t count = lines.size();

    enum : unsigned char { plain = 0, blank = 1, comment = 2, blockStart = 4 };
    std::vector<std::string_view> trimmed(count);
    std::vector<unsigned char> kinds(count, plain);
    std::size_t firstStart = count;
    std::size_t blocks = 0;
    for (std::size_t i = 0; i < count; ++i) {
        trimmed[i] = trimLine(lines[i]);
        if (trimmed[i].empty()) {
            kinds[i] = blank;
        } else if (isCommentTrimmed(trimmed[i])) {
            kinds[i] = comment;
        } else if (isBlockStartTrimmed(trimmed[i])) {
            kinds[i] = blockStart;
            ++blocks;
            if (firstStart == count)
                firstStart = i;
        }
    }

    SSHConfigDocument document;
    std::size_t preambleEnd = firstStart;
    while (preambleEnd > 0 && kinds[preambleEnd - 1] == blank)
        --preambleEnd;
    document.preambleLines.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(preambleEnd));
    document.entries.reserve(blocks);

    std::optional<std::string_view> leadingComment;
    std::size_t start = firstStart;
    while (start < count) {
        std::size_t next = start + 1;
        while (next < count && kinds[next] != blockStart
               && !(kinds[next] == comment && next + 1 < count && kinds[next + 1] == blockStart))
            ++next;
        std::size_t end = next;
        while (end > start + 1 && kinds[end - 1] == blank)
            --end;

        // Managed blocks are read from the trimmed lines, raw blocks keep the originals.
        if (auto host = parseHostLines(std::span<const std::string_view>(trimmed.data() + start, end - start), leadingComment)) {
            document.entries.push_back(SSHConfigEntry::host(std::move(*host)));
        } else {
            std::vector<std::string> raw;
            raw.reserve(end - start + 1);
            if (leadingComment)
                raw.emplace_back(*leadingComment);
            raw.insert(raw.end(), lines.begin() + static_cast<std::ptrdiff_t>(start),
                       lines.begin() + static_cast<std::ptrdiff_t>(end));
            document.entries.push_back(SSHConfigEntry::rawBlock(std::move(raw)));
        }

        if (next < count && kinds[next] != blockStart) {
            leadingComment = lines[next]; // the comment directly above the next block travels with it
            start = next + 1;
        } else {
            leadingComment.reset();
            start = next;
        }
    }
    return document;
}

ForwardsStore loadForwardsStore(const std::string& forwardsPath)
{
    const auto content = readRegularFile(forwardsPath);
    if (!content)
        return {};
    try {
        const Json json = parseJson(*content);
        if (!json.is_object())
            return {};
        ForwardsStore store;
        for (const auto& [alias, rules] : json.items())
            store[alias] = rules.get<std::vector<PortForwardRule>>();
        return store;
    } catch (const std::exception&) {
        return {};
    }
}

SSHConfigDocument loadDocument(const std::string& configPath)
{
    const ForwardsStore stored = loadForwardsStore(joinPath(parentDirectory(configPath), forwardsFileName));

    const auto content = readRegularFile(configPath);
    if (!content || !text::isValidUTF8(*content))
        return SSHConfigDocument{{std::string(managedHeaderLine)}, {}};

    SSHConfigDocument document = parse(*content);
    if (stored.empty())
        return document;

    for (SSHConfigEntry& entry : document.entries) {
        SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        const auto found = stored.find(host->primaryAlias());
        if (found == stored.end())
            continue;
        for (const PortForwardRule& rule : found->second) {
            const bool twin = std::any_of(host->portForwards.begin(), host->portForwards.end(), [&](const PortForwardRule& held) {
                return held.kind == rule.kind && held.localPort == rule.localPort && held.remoteHost == rule.remoteHost
                    && held.remotePort == rule.remotePort;
            });
            if (!twin)
                host->portForwards.push_back(rule);
        }
    }
    return document;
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
    text.reserve(estimate + document.entries.size() * 256);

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

std::optional<std::string> unwritableReason(const SSHConfigDocument& document)
{
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            if (auto problem = HostValidation::writeProblem(*host))
                return problem;
    return std::nullopt;
}

void saveForwardsStore(const ForwardsStore& store, const std::string& forwardsPath)
{
    createDirectories(parentDirectory(forwardsPath), 0700);
    Json json = Json::object();
    for (const auto& [alias, rules] : store)
        json[alias] = rules;
    writeFileAtomically(forwardsPath, encodeJson(json, JsonStyle::pretty) + "\n", 0600);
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
            writeFileAtomically(configPath + std::string(backupSuffix), *previous, previousMode);
        } catch (const std::exception&) {
            // The backup is a courtesy; the save itself is still atomic.
        }
    }

    try {
        writeFileAtomically(configPath, text, 0600);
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
