// Reading ~/.ssh/config: the managed Host blocks into records, every other
// line kept as it stands, and the forwards side file.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Config/SSHConfigSyntax.h"

#include <algorithm>
#include <cstring>

namespace tw {
namespace SSHConfigEngine {

using namespace syntax;

namespace {

// Whole lines of a text, each ended by LF (the last one too), without the
// CRs before each LF, as the line reader reads them.
std::string linesEndedByLF(std::string_view text)
{
    std::string lines;
    lines.reserve(text.size() + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.append(line);
        lines.push_back('\n');
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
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
// trailing comment). ssh refuses a line with more words than its kind takes,
// so such a line gives no rule and stays as written.
std::optional<PortForwardRule> parseForwardWords(PortForwardKind kind, std::string_view value, std::string& scratch)
{
    const std::size_t needed = kind == PortForwardKind::dynamic ? 1 : 2;
    if (value.find_first_of("\"'\\") == std::string_view::npos) {
        // Every word is a piece of value itself.
        std::array<std::string_view, 3> pieces;
        std::size_t count = 0;
        forEachWord(value, scratch, [&](std::string_view word) {
            pieces[count++] = word;
            return count < pieces.size();
        });
        if (count > needed)
            return std::nullopt;
        return forwardRuleFromPieces(kind, pieces.data(), count);
    }
    std::array<std::string, 3> words;
    std::size_t count = 0;
    const bool closed = forEachWord(value, scratch, [&](std::string_view word) {
        words[count++].assign(word);
        return count < words.size();
    });
    if (!closed || count > needed)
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

void keepDirective(SSHHostConfig& host, std::string_view key, std::string_view value)
{
    host.extraDirectives.push_back(SSHDirective{std::string(key), std::string(value)});
}

// One directive line of a Host block, applied to the host being read.
class DirectiveLine {
public:
    DirectiveLine(SSHHostConfig& host, BlockReading& reading, std::string_view key, std::string_view value)
        : m_host(host), m_reading(reading), m_key(key), m_value(value)
    {
        // Every known keyword is short; a longer key is simply another directive.
        const std::size_t length = key.size() <= sizeof m_lowered ? key.size() : 0;
        for (std::size_t i = 0; i < length; ++i)
            m_lowered[i] = lowerASCII(key[i]);
        m_lowerKey = std::string_view(m_lowered, length);
    }

    // Returns the field the keyword names (0 for none), whether or not the
    // line gave that field its value.
    unsigned apply()
    {
        if (is("hostname"))
            return text(Field::hostName, m_host.hostName);
        if (is("user"))
            return text(Field::user, m_host.user);
        if (is("port"))
            return integer(Field::port, m_host.port, 1, 65535);
        if (is("identityfile"))
            return identityFile();
        if (is("serveraliveinterval"))
            return seconds(Field::serverAliveInterval, m_host.serverAliveInterval);
        if (is("serveralivecountmax"))
            return integer(Field::serverAliveCountMax, m_host.serverAliveCountMax, 0, INT32_MAX);
        if (is("connecttimeout"))
            return seconds(Field::connectTimeout, m_host.connectTimeout);
        if (is("controlmaster"))
            return controlMaster();
        if (is("controlpath"))
            return text(Field::controlPath, m_host.controlPath);
        if (is("controlpersist"))
            return text(Field::controlPersist, m_host.controlPersist);
        if (is("proxyjump"))
            return proxyJump();
        if (is("proxycommand"))
            m_reading.seen |= Field::proxyCommand;
        return forwardOrOther();
    }

private:
    using Field = BlockReading::Field;

    bool is(std::string_view lowerName) const { return m_lowerKey == lowerName; }
    void keep() { keepDirective(m_host, m_key, m_value); }

    // A text field: the one argument, the first time the block sets it. A
    // line ssh would reject stays as written wherever it is, so a second read
    // of what was written keeps it too.
    Field text(Field field, std::string& target)
    {
        const auto argument = singleArgument(m_value, m_reading.scratch);
        if (!argument)
            keep();
        else if (m_reading.first(field))
            target = *argument;
        return field;
    }
    // A number field: the first valid value. A later valid line has no
    // effect in ssh; a line that is no number in range stays as written, so
    // a file ssh refuses is not turned into one it accepts.
    Field number(Field field, std::int64_t& target, std::optional<std::int64_t> parsed, std::int64_t minimum,
                 std::int64_t maximum)
    {
        if (!parsed || *parsed < minimum || *parsed > maximum)
            keep();
        else if (m_reading.first(field))
            target = *parsed;
        return field;
    }
    Field integer(Field field, std::int64_t& target, std::int64_t minimum, std::int64_t maximum)
    {
        const auto argument = singleArgument(m_value, m_reading.scratch);
        return number(field, target, argument ? decimalInteger(*argument) : std::nullopt, minimum, maximum);
    }
    // ServerAliveInterval and ConnectTimeout are times to ssh ("90", "1m30s").
    Field seconds(Field field, std::int64_t& target)
    {
        const auto argument = singleArgument(m_value, m_reading.scratch);
        return number(field, target, argument ? SSHConfigResolver::timeSeconds(*argument) : std::nullopt, 0, INT32_MAX);
    }

    unsigned identityFile()
    {
        // ssh offers every identity file it is given, so later ones stay.
        if (m_reading.seen & Field::identityFile)
            keep();
        else
            text(Field::identityFile, m_host.identityFile);
        return Field::identityFile;
    }

    unsigned controlMaster()
    {
        // ssh's words: yes and true, ask, auto and autoask share connections;
        // no and false do not; any other word makes it refuse the file.
        const std::string_view argument = singleArgument(m_value, m_reading.scratch).value_or(std::string_view());
        const bool on = equalsIgnoringCase(argument, "yes") || equalsIgnoringCase(argument, "true")
            || equalsIgnoringCase(argument, "ask") || equalsIgnoringCase(argument, "auto")
            || equalsIgnoringCase(argument, "autoask");
        const bool off = equalsIgnoringCase(argument, "no") || equalsIgnoringCase(argument, "false");
        if (!on && !off)
            keep();
        else if (m_reading.first(Field::controlMaster))
            m_host.controlMaster = on;
        return Field::controlMaster;
    }

    unsigned proxyJump()
    {
        // After a ProxyCommand ssh ignores ProxyJump; written in its place
        // the jump would win, so it stays behind the command. ssh reads the
        // jump's text without taking quotes off, so only a plain word is
        // the field; anything else stays as written.
        const bool plain = !m_value.empty() && m_value.find_first_of("\"'\\#") == std::string_view::npos
            && !containsWhitespace(m_value);
        if (!m_host.proxyJump.empty())
            return Field::proxyJump; // ignored by ssh after the first
        if ((m_reading.seen & (Field::proxyCommand | Field::proxyJump)) || !plain) {
            m_reading.seen |= Field::proxyJump;
            keep();
        } else {
            text(Field::proxyJump, m_host.proxyJump);
        }
        return Field::proxyJump;
    }

    // A forward line that gives a rule, else a directive kept as written.
    unsigned forwardOrOther()
    {
        std::optional<PortForwardRule> rule;
        if (is("localforward"))
            rule = parseForwardWords(PortForwardKind::local, m_value, m_reading.scratch);
        else if (is("remoteforward"))
            rule = parseForwardWords(PortForwardKind::remote, m_value, m_reading.scratch);
        else if (is("dynamicforward"))
            rule = parseForwardWords(PortForwardKind::dynamic, m_value, m_reading.scratch);
        if (rule)
            m_host.portForwards.push_back(std::move(*rule));
        else
            keep();
        return 0;
    }

    SSHHostConfig& m_host;
    BlockReading& m_reading;
    std::string_view m_key;
    std::string_view m_value;
    char m_lowered[24];
    std::string_view m_lowerKey;
};

// Applies one directive line to the host; returns the field its keyword
// names (0 for none), whether or not the line gave that field its value.
unsigned applyDirective(SSHHostConfig& host, BlockReading& reading, std::string_view key, std::string_view value)
{
    return DirectiveLine(host, reading, key, value).apply();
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

// A managed host's record before its lines are read: the program's defaults,
// and the host name its first alias gives.
SSHHostConfig hostWithDefaults(std::vector<std::string> aliases, std::optional<std::string_view> leadingComment)
{
    SSHHostConfig host{
        Uuid::generate(),
        std::move(aliases),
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
    };
    host.hostName = host.aliases.front();
    return host;
}

// The rules, the lines and their text get their exact room up front:
// grown one by one, each host left a trail of outgrown arrays behind in
// fresh memory.
template <typename ForEachLine>
void reserveRoom(SSHHostConfig& host, std::string_view firstLine, ForEachLine&& forEachLine)
{
    std::size_t forwardLines = 0;
    std::size_t lineCount = 0;
    std::size_t textSize = firstLine.size() + 1;
    forEachLine([&](std::string_view raw) {
        ++lineCount;
        textSize += raw.size() + 1;
        const std::string_view line = trimForReading(raw);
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
    host.blockLines.reserve(lineCount);
    host.blockText.reserve(textSize);
}

// Adds one line after the Host line to the block's text and its lines, and
// applies the directive it holds to the host.
void readBlockLine(SSHHostConfig& host, BlockReading& reading, std::string_view raw)
{
    SSHBlockLine& placed = host.blockLines.emplace_back();
    placed.begin = static_cast<std::uint32_t>(host.blockText.size());
    placed.size = static_cast<std::uint32_t>(raw.size());
    host.blockText.append(raw);
    host.blockText.push_back('\n');

    const std::string_view line = trimForReading(raw);
    if (line.empty() || isCommentTrimmed(line))
        return;
    const auto [key, value] = splitDirectiveLine(line);
    // A keyword ssh cannot read makes it refuse the file; the line stays
    // as written, but never as a directive the record would hold.
    if (key.empty() || containsWhitespace(key))
        return;
    // What the line became decides what is written in its place.
    const std::size_t directives = host.extraDirectives.size();
    const std::size_t forwards = host.portForwards.size();
    const unsigned seen = reading.seen;
    const unsigned named = applyDirective(host, reading, key, value);
    if (host.extraDirectives.size() > directives) {
        placed.kind = SSHBlockLine::Kind::directive;
    } else if (host.portForwards.size() > forwards) {
        const PortForwardRule& rule = host.portForwards.back();
        placed.kind = SSHBlockLine::Kind::forward;
        placed.forwardID = rule.id;
        placed.forward = SSHForwardAsRead{rule.kind, rule.bindAddress, rule.localPort, rule.remoteHost, rule.remotePort};
    } else if (named != 0) {
        placed.kind = (reading.seen & ~seen & named) ? SSHBlockLine::Kind::field : SSHBlockLine::Kind::repeat;
        placed.field = named;
    }
}

void keepFieldsAsRead(SSHHostConfig& host, const BlockReading& reading)
{
    host.fieldsInBlock = reading.seen;
    host.fieldsAsRead = SSHHostFieldsAsRead{host.hostName,       host.user,          host.port,
                                            host.identityFile,   host.serverAliveInterval,
                                            host.serverAliveCountMax, host.connectTimeout, host.controlMaster,
                                            host.controlPath,    host.controlPersist, host.proxyJump};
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

    SSHHostConfig host = hostWithDefaults(std::move(*aliases), leadingComment);
    reserveRoom(host, firstLine, forEachLine);
    host.blockText.append(firstLine);
    host.blockText.push_back('\n');
    host.hostLineSize = static_cast<std::uint32_t>(firstLine.size());
    BlockReading reading;
    forEachLine([&](std::string_view raw) { readBlockLine(host, reading, raw); });
    keepFieldsAsRead(host, reading);
    applyWindowsHint(host);
    return host;
}

// Whether a block that begins with this line is a managed host.
bool startsManagedBlock(std::string_view firstLine)
{
    const std::string_view first = trimForReading(firstLine);
    const std::string_view keyword = keywordOf(first);
    return equalsIgnoringCase(keyword, "host") && managedAliases(afterKeyword(first, keyword)).has_value();
}

// The entries of a document read before, for a read of the text they were
// written as: a block that begins where an entry's part was written and
// whose text is the one that entry was read from (its leading comment and
// lines as read) reads as that entry, so it is taken as it is rather than
// read again.
class ReusedEntries {
public:
    ReusedEntries(std::vector<SSHConfigEntry>& previous, const std::vector<std::size_t>& partStarts,
                  std::vector<std::size_t>& from)
        : m_previous(previous), m_partStarts(partStarts), m_from(from)
    {
    }

    // Appends the entry the block at begin was read as to entries; false when none was.
    bool take(std::size_t begin, std::string_view block, std::optional<std::string_view> comment,
              std::vector<SSHConfigEntry>& entries)
    {
        const std::size_t count = std::min(m_previous.size(), m_partStarts.size());
        while (m_next < count && (m_partStarts[m_next] == SIZE_MAX || m_partStarts[m_next] < begin))
            ++m_next;
        if (m_next < count && m_partStarts[m_next] == begin && readsAs(m_previous[m_next], block, comment)) {
            entries.push_back(std::move(m_previous[m_next]));
            m_from.push_back(m_next++);
            return true;
        }
        m_from.push_back(noEntry);
        return false;
    }

    static constexpr std::size_t noEntry = SIZE_MAX;

private:
    static bool readsAs(const SSHConfigEntry& entry, std::string_view block, std::optional<std::string_view> comment)
    {
        if (const SSHHostConfig* host = entry.hostConfig()) {
            const bool sameComment = comment ? host->leadingComments.size() == 1 && host->leadingComments[0] == *comment
                                             : host->leadingComments.empty();
            // A field emptied where the block has no line for it writes the
            // same text, but reads back as the block says.
            const SSHHostFieldsAsRead& read = host->fieldsAsRead;
            const bool fieldsAsRead = host->hostName == read.hostName && host->user == read.user
                && host->port == read.port && host->identityFile == read.identityFile
                && host->serverAliveInterval == read.serverAliveInterval
                && host->serverAliveCountMax == read.serverAliveCountMax
                && host->connectTimeout == read.connectTimeout && host->controlMaster == read.controlMaster
                && host->controlPath == read.controlPath && host->controlPersist == read.controlPersist
                && host->proxyJump == read.proxyJump;
            return sameComment && fieldsAsRead && host->blockText.size() == block.size() + 1
                && std::string_view(host->blockText).substr(0, block.size()) == block;
        }
        const std::vector<std::string>& lines = entry.raw()->lines;
        std::size_t i = 0;
        if (comment && (lines.empty() || lines[i++] != *comment))
            return false;
        LineReader reader(block);
        std::string_view line;
        std::string_view firstLine;
        bool first = true;
        while (reader.next(line)) {
            if (i == lines.size() || lines[i++] != line)
                return false;
            if (first)
                firstLine = line;
            first = false;
        }
        // The same lines read as a host now would be a host.
        return i == lines.size() && !startsManagedBlock(firstLine);
    }

    std::vector<SSHConfigEntry>& m_previous;
    const std::vector<std::size_t>& m_partStarts;
    std::vector<std::size_t>& m_from;
    std::size_t m_next = 0; // every entry before it is taken or passed over
};

SSHConfigDocument parseText(std::string_view text, ReusedEntries* reused);

} // namespace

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
    return parseText(text, nullptr);
}

SSHConfigDocument detail::parseReusing(std::string_view text, std::vector<SSHConfigEntry>& previous,
                                       const std::vector<std::size_t>& partStarts, std::vector<std::size_t>& from)
{
    from.clear();
    ReusedEntries reused(previous, partStarts, from);
    return parseText(text, &reused);
}

namespace {

// An upper bound of the blocks, so the entries are never moved while growing:
// every block starts on a line whose first letter is an h or an m.
std::size_t blockCountBound(std::string_view text)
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
    return candidates;
}

// A block as its entry: a managed host, else its lines as they stand.
SSHConfigEntry entryOfBlock(std::string_view block, std::optional<std::string_view> leadingComment)
{
    LineReader reader(block);
    std::string_view firstLine;
    reader.next(firstLine);
    auto rest = [&](auto&& callback) {
        LineReader lines = reader;
        std::string_view line;
        while (lines.next(line))
            callback(line);
    };
    if (auto host = parseHostLines(firstLine, rest, leadingComment))
        return SSHConfigEntry::host(std::move(*host));
    std::vector<std::string> raw;
    if (leadingComment)
        raw.emplace_back(*leadingComment);
    raw.emplace_back(firstLine);
    rest([&](std::string_view line) { raw.emplace_back(line); });
    return SSHConfigEntry::rawBlock(std::move(raw));
}

// Reads a configuration's text line by line into a document: the lines
// above the first block, each block with the blank lines above it and the
// comment at the start of the line directly above it, and the blank lines
// at the end.
class DocumentReader {
public:
    DocumentReader(std::string_view text, ReusedEntries* reused)
        : m_text(text), m_reused(reused)
    {
    }

    SSHConfigDocument read()
    {
        m_document.entries.reserve(blockCountBound(m_text));
        LineReader reader(m_text);
        std::string_view line;
        while (reader.next(line)) {
            const Kind kind = kindOf(line);
            if (!m_inBlock) {
                if (kind != blockStart) {
                    m_document.preambleLines.emplace_back(line);
                    continue;
                }
                partPreambleFromFirstBlock();
                m_inBlock = true;
            } else if (kind == blockStart) {
                addBlockBefore(line);
            }
            follow(kind, line);
        }
        finish();
        return std::move(m_document);
    }

private:
    enum Kind : unsigned char { blank, comment, blockStart, other };

    // Only a comment at the start of its line may go with the block below
    // it; an indented one belongs to the block it stands in, like its lines.
    static Kind kindOf(std::string_view line)
    {
        const std::string_view trimmed = trimForReading(line);
        if (trimmed.empty())
            return blank;
        if (trimmed.front() == '#')
            return line.front() == '#' ? comment : other;
        return isBlockStartTrimmed(trimmed) ? blockStart : other;
    }

    std::size_t offsetOf(std::string_view line) const { return static_cast<std::size_t>(line.data() - m_text.data()); }

    std::string blankLinesUpTo(unsigned run, std::size_t begin, std::string_view line) const
    {
        return run == 0 ? std::string() : linesEndedByLF(m_text.substr(begin, offsetOf(line) - begin));
    }

    // The blank lines between the preamble and the first block part
    // them like the blank lines between blocks; blank lines alone at
    // the top of the file are the preamble, so they stay on top
    // whichever block comes first.
    void partPreambleFromFirstBlock()
    {
        std::vector<std::string>& preambleLines = m_document.preambleLines;
        m_separator.clear();
        const bool onlyBlank = std::all_of(preambleLines.begin(), preambleLines.end(),
                                           [](const std::string& kept) { return trimLine(kept).empty(); });
        std::size_t kept = preambleLines.size();
        while (!onlyBlank && trimLine(preambleLines[kept - 1]).empty())
            --kept;
        for (std::size_t i = kept; i < preambleLines.size(); ++i) {
            m_separator += preambleLines[i];
            m_separator.push_back('\n');
        }
        preambleLines.resize(kept);
    }

    // A block start ends the block before it.
    void addBlockBefore(std::string_view line)
    {
        // A comment at the start of the line directly above a block start travels with that block.
        if (m_previous == comment) {
            addBlock(m_text.substr(m_blockBegin, m_contentEndBefore - m_blockBegin), m_leadingComment);
            m_leadingComment = m_previousLine;
            m_separator = blankLinesUpTo(m_blankRunBeforePrevious, m_blankRunBeginBeforePrevious, m_previousLine);
        } else {
            addBlock(m_text.substr(m_blockBegin, m_contentEnd - m_blockBegin), m_leadingComment);
            m_leadingComment.reset();
            m_separator = blankLinesUpTo(m_blankRun, m_blankRunBegin, line);
        }
    }

    // Where the run of blank lines and the block's text stand after this
    // line, and before it.
    void follow(Kind kind, std::string_view line)
    {
        m_blankRunBeforePrevious = m_blankRun;
        m_blankRunBeginBeforePrevious = m_blankRunBegin;
        if (kind != blank)
            m_blankRun = 0;
        else if (m_blankRun++ == 0)
            m_blankRunBegin = offsetOf(line);
        if (kind == blockStart) {
            m_blockBegin = offsetOf(line);
            m_contentEndBefore = m_contentEnd = m_blockBegin + line.size();
        } else {
            m_contentEndBefore = m_contentEnd;
            if (kind != blank)
                m_contentEnd = offsetOf(line) + line.size();
        }
        m_previous = kind;
        m_previousLine = line;
    }

    // The blank lines at the end stay there; the empty line after a final
    // LF is none of them.
    void finish()
    {
        if (m_inBlock) {
            addBlock(m_text.substr(m_blockBegin, m_contentEnd - m_blockBegin), m_leadingComment);
            if (const std::size_t end = m_text.find('\n', m_contentEnd); end != std::string_view::npos)
                m_document.trailingBlankLines = linesEndedByLF(m_text.substr(end + 1));
            return;
        }
        std::vector<std::string>& lines = m_document.preambleLines;
        if (m_text.empty() || m_text.back() == '\n')
            lines.pop_back();
        std::size_t kept = lines.size();
        while (kept > 0 && trimLine(lines[kept - 1]).empty())
            --kept;
        for (std::size_t i = kept; i < lines.size(); ++i) {
            m_document.trailingBlankLines += lines[i];
            m_document.trailingBlankLines.push_back('\n');
        }
        lines.resize(kept);
    }

    void addBlock(std::string_view block, std::optional<std::string_view> leadingComment)
    {
        const char* begin = leadingComment ? leadingComment->data() : block.data();
        if (m_reused
            && m_reused->take(static_cast<std::size_t>(begin - m_text.data()), block, leadingComment, m_document.entries)) {
            m_document.entries.back().blankLinesBefore = m_separator;
            return;
        }
        m_document.entries.push_back(entryOfBlock(block, leadingComment));
        m_document.entries.back().blankLinesBefore = std::move(m_separator);
    }

    std::string_view m_text;
    ReusedEntries* m_reused;
    SSHConfigDocument m_document;
    bool m_inBlock = false;
    // A block is the text from its first line to the end of its last line
    // that is not blank, read again line by line when it is turned into an entry.
    std::size_t m_blockBegin = 0;
    std::size_t m_contentEnd = 0;       // end of the block's last line that is not blank
    std::size_t m_contentEndBefore = 0; // the same before the previous line
    Kind m_previous = blank;
    std::string_view m_previousLine;
    std::optional<std::string_view> m_leadingComment;
    std::string m_separator; // the blank lines above the block being read, each ended by LF
    // The blank lines since the last one that is not, as the text from the
    // first of them; the same before the previous line.
    unsigned m_blankRun = 0;
    std::size_t m_blankRunBegin = 0;
    unsigned m_blankRunBeforePrevious = 0;
    std::size_t m_blankRunBeginBeforePrevious = 0;
};

SSHConfigDocument parseText(std::string_view text, ReusedEntries* reused)
{
    return DocumentReader(text, reused).read();
}

} // namespace

ForwardsStore loadForwardsStore(const std::string& forwardsPath)
{
    return readForwardsStore(forwardsPath).store;
}

SSHConfigDocument loadDocument(const std::string& configPath)
{
    return loadDocumentReporting(configPath).document;
}

} // namespace SSHConfigEngine
} // namespace tw
