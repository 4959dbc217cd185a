// Writing ~/.ssh/config back: the document as it was read with the managed
// blocks written anew, and the forwards side file beside it.

#include "TidewatchCore/SSHConfigEngine.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/HostValidation.h"
#include "TidewatchCore/JsonSupport.h"
#include "TidewatchCore/ModelsJson.h"
#include "TidewatchCore/SSHConfigResolver.h"
#include "TidewatchCore/SSHConfigSyntax.h"
#include "TidewatchCore/SideFiles.h"
#include "TidewatchCore/TextUtil.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace tw {
namespace SSHConfigEngine {

using namespace syntax;

namespace {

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

} // namespace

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

ForwardsStore forwardsToSave(const SSHConfigDocument& document, const ForwardsStore& kept)
{
    ForwardsStore store;
    std::set<std::string> named;
    for (const SSHHostConfig& host : document.hosts())
        named.insert(host.aliases.begin(), host.aliases.end());
    for (const auto& [alias, rules] : kept)
        if (!named.count(alias))
            store.emplace(alias, rules);
    for (const SSHHostConfig& host : document.hosts())
        if (!host.portForwards.empty())
            store[host.primaryAlias()] = host.portForwards;
    return store;
}

void saveDocument(const SSHConfigDocument& document, const std::string& configPath, const ForwardsStore& kept)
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

    try {
        saveForwardsStore(forwardsToSave(document, kept), joinPath(folder, forwardsFileName));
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

} // namespace SSHConfigEngine
} // namespace tw
