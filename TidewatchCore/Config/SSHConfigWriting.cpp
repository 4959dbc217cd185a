// Writing ~/.ssh/config back: the document's parts as they were read, each
// managed block in its form (a host made here in the fixed form, a block that
// was read from its lines), and the place a new host takes in it.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/SSHConfigBlockWriter.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"

#include <algorithm>

namespace tw {
namespace SSHConfigEngine {

using namespace syntax;
using namespace writing;

namespace {

// ---------------------------------------------------------------------------
// Writing

// One host's block in the fixed form, lines joined by LF, no final LF: a host
// made here (the new-host sheet, an import), with the program's defaults.
void appendFixedHost(std::string& text, const SSHHostConfig& host)
{
    BlockWriter out(text);
    out.leadingComments(host);
    out.hostLine(host);
    if (const std::string target = host.effectiveTargetHost(); !target.empty())
        out.valueLine("    HostName ", target);
    if (!host.user.empty())
        out.valueLine("    User ", host.user);
    // Port 22 and sharing switched off are what ssh does without a line,
    // unless a later block says otherwise: then the line is written.
    if (host.port != 22 || (host.fieldsSetByUser & Field::port))
        out.line("    Port ", std::to_string(host.port));
    if (!host.identityFile.empty())
        out.valueLine("    IdentityFile ", host.identityFile);
    if (!host.proxyJump.empty())
        out.valueLine("    ProxyJump ", host.proxyJump);
    out.line("    ServerAliveInterval ", std::to_string(std::max<std::int64_t>(host.serverAliveInterval, 5)));
    out.line("    ServerAliveCountMax ", std::to_string(std::max<std::int64_t>(host.serverAliveCountMax, 1)));
    if (host.connectTimeout >= 1)
        out.line("    ConnectTimeout ", std::to_string(host.connectTimeout));
    if (host.controlMaster) {
        out.line("    ControlMaster auto");
        out.valueLine("    ControlPath ", host.controlPath.empty() ? "~/.ssh/cm-%C" : host.controlPath);
        out.valueLine("    ControlPersist ", host.controlPersist.empty() ? "10m" : host.controlPersist);
    } else if (host.fieldsSetByUser & Field::controlMaster) {
        out.line("    ControlMaster no");
    }
    const std::vector<bool> forwards = forwardsWrittenFixed(host);
    for (std::size_t r = 0; r < host.portForwards.size(); ++r)
        if (forwards[r])
            out.line(host.portForwards[r].configLine());
    for (const SSHDirective& directive : host.extraDirectives)
        out.directiveLine(directive);
}

void appendHost(std::string& text, const SSHHostConfig& host)
{
    if (host.blockText.empty())
        appendFixedHost(text, host);
    else
        appendReadHost(text, host);
}

// About the most appendHost writes for the host (values quoted and escaped
// are counted twice over).
std::size_t hostTextEstimate(const SSHHostConfig& host)
{
    std::size_t size = 320 + host.blockText.size(); // the keywords and numbers of the fixed lines, the lines read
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

} // namespace

std::string configValueWord(std::string_view value)
{
    std::string word;
    appendConfigValue(word, value);
    return word;
}

std::string quotedConfigWord(std::string_view value)
{
    std::string quoted;
    appendQuotedConfigWord(quoted, value);
    return quoted;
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
    std::vector<std::size_t> partStarts;
    return serialize(document, partStarts);
}

std::string serialize(const SSHConfigDocument& document, std::vector<std::size_t>& partStarts)
{
    partStarts.assign(document.entries.size(), SIZE_MAX);
    std::string text;
    std::size_t estimate = 1 + document.trailingBlankLines.size();
    for (const auto& line : document.preambleLines)
        estimate += line.size() + 1;
    // Enough for the whole text in all but odd cases, so the text is never
    // copied while it grows; room reserved but not used costs nothing.
    for (const SSHConfigEntry& entry : document.entries) {
        estimate += 2 + (entry.blankLinesBefore ? entry.blankLinesBefore->size() : 0);
        if (const SSHHostConfig* host = entry.hostConfig()) {
            estimate += hostTextEstimate(*host);
            continue;
        }
        for (const std::string& line : entry.raw()->lines)
            estimate += line.size() + 1;
    }
    text.reserve(estimate);

    bool first = true;
    // Parts are parted by the blank lines read between them, as they stood;
    // a part added since by one empty line, unless it follows the blank
    // lines alone at the top of the file.
    bool afterBlankTop = false;
    auto startPart = [&](const std::optional<std::string>& blankLines) {
        if (!first) {
            text.push_back('\n');
            if (blankLines)
                text.append(*blankLines);
            else if (!afterBlankTop)
                text.push_back('\n');
        }
        first = false;
        afterBlankTop = false;
    };
    if (!document.preambleLines.empty()) {
        startPart(std::nullopt);
        appendLines(text, document.preambleLines);
        afterBlankTop = std::all_of(document.preambleLines.begin(), document.preambleLines.end(),
                                    [](const std::string& line) { return trimLine(line).empty(); });
    }
    for (std::size_t index = 0; index < document.entries.size(); ++index) {
        const SSHConfigEntry& entry = document.entries[index];
        if (const SSHHostConfig* host = entry.hostConfig()) {
            startPart(entry.blankLinesBefore);
            partStarts[index] = text.size();
            appendHost(text, *host);
            continue;
        }
        const std::vector<std::string>& lines = entry.raw()->lines;
        std::size_t firstLine = 0;
        while (firstLine < lines.size() && lines[firstLine].find_first_not_of(" \t") == std::string::npos)
            ++firstLine;
        if (firstLine == lines.size())
            continue;
        startPart(entry.blankLinesBefore);
        partStarts[index] = text.size();
        appendLines(text, std::span<const std::string>(lines).subspan(firstLine));
    }
    // A file of blank lines alone is those lines; an empty one becomes one LF.
    if (first)
        return document.trailingBlankLines.empty() ? std::string("\n") : document.trailingBlankLines;
    text.push_back('\n');
    text.append(document.trailingBlankLines);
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
    // Parted from the block it goes before by a blank line at least. (The
    // LF is appended rather than assigned: g++ 12 takes the assignment of the
    // literal here for an overlapping copy and warns.)
    if (before != document.entries.end() && before->blankLinesBefore && before->blankLinesBefore->empty())
        before->blankLinesBefore->push_back('\n');
    document.entries.insert(before, SSHConfigEntry::host(std::move(host)));
}

void keepTypedValues(SSHConfigDocument& document, const Uuid& hostID, const std::string& configPath)
{
    SSHHostConfig* host = nullptr;
    for (SSHConfigEntry& entry : document.entries)
        if (SSHHostConfig* candidate = entry.hostConfig(); candidate && candidate->id == hostID)
            host = candidate;
    if (!host || !host->blockText.empty())
        return;
    const std::vector<std::string> names = host->aliases.empty() ? std::vector<std::string>{host->effectiveTargetHost()}
                                                                 : host->aliases;
    // The fields to which ssh, reading the whole file with the host written
    // so, gives another value than typed (or may).
    auto notAsTyped = [&](const SSHHostConfig& candidate) {
        *host = candidate;
        const SSHConfigResolver resolver = SSHConfigResolver::fromText(serialize(document), configPath);
        unsigned fields = 0;
        for (const std::string& name : names) {
            const SSHConfigResolver::Resolution resolution = resolver.resolve(name);
            if (resolution.portNumber() != candidate.port || resolution.port.uncertain)
                fields |= Field::port;
            if (resolution.sharesConnections() != candidate.controlMaster || resolution.controlMaster.uncertain)
                fields |= Field::controlMaster;
        }
        return fields;
    };
    const SSHHostConfig typed = *host;
    const unsigned leftOut = (typed.port == 22 ? unsigned(Field::port) : 0u)
        | (typed.controlMaster ? 0u : unsigned(Field::controlMaster));
    // A line of its own wins over a later block. Where an earlier one decides
    // the line does nothing, but says what was typed, and the save tells of
    // the line ssh takes instead.
    SSHHostConfig lined = typed;
    lined.fieldsSetByUser |= notAsTyped(typed) & leftOut;
    *host = std::move(lined);
}

} // namespace SSHConfigEngine
} // namespace tw
