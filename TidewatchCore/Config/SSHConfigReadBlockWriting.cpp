// Writing back a Host block that was read: every line the user did not
// change as it stood, the edits in the places of the lines they change, and
// where its aliases go when they change.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/SSHConfigBlockWriter.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"

#include <algorithm>
#include <optional>

namespace tw {
namespace SSHConfigEngine {

using namespace syntax;
using namespace writing;

namespace {

// The names on a Host line as ssh reads them.
std::vector<std::string> namesOnHostLine(std::string_view hostLine)
{
    const std::string_view trimmed = trimForReading(hostLine);
    std::vector<std::string> names;
    std::string scratch;
    forEachWord(afterKeyword(trimmed, keywordOf(trimmed)), scratch, [&](std::string_view word) {
        names.emplace_back(word);
        return true;
    });
    return names;
}

std::vector<std::string> aliasesAsRead(const SSHHostConfig& host)
{
    return namesOnHostLine(std::string_view(host.blockText).substr(0, host.hostLineSize));
}

// For each alias of a block whose aliases changed, the name as read it
// stands for: itself when the block had it, else the next of the names
// the block no longer has, else (an alias added beside the others) the
// block's first name, where the host went.
std::vector<std::string> namesStoodFor(const std::vector<std::string>& was, const std::vector<std::string>& now)
{
    auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::vector<std::string> gone;
    for (const std::string& name : was)
        if (!has(now, name))
            gone.push_back(name);
    std::vector<std::string> stoodFor;
    std::size_t nextGone = 0;
    for (const std::string& alias : now) {
        if (has(was, alias))
            stoodFor.push_back(alias);
        else if (nextGone < gone.size())
            stoodFor.push_back(gone[nextGone++]);
        else
            stoodFor.push_back(was.empty() ? alias : was.front());
    }
    return stoodFor;
}

// Whether a block with no HostName line, each of whose names went to itself
// as far as the block alone tells, needs one after its aliases changed: an
// alias in the place of another name goes where that name went, so a line is
// needed when all of them went to one place that is not every alias itself.
// Where they went to different places no one line can keep them.
bool renameNeedsHostNameLine(const SSHHostConfig& host)
{
    const std::vector<std::string> was = aliasesAsRead(host);
    if (was == host.aliases)
        return false;
    const std::vector<std::string> stoodFor = namesStoodFor(was, host.aliases);
    bool elsewhere = false;
    for (std::size_t i = 0; i < stoodFor.size(); ++i) {
        if (stoodFor[i] != stoodFor.front())
            return false;
        elsewhere = elsewhere || stoodFor[i] != host.aliases[i];
    }
    return elsewhere && stoodFor.front() == host.hostName;
}

// What a save does to each field of a block that was read.
struct FieldEdits {
    unsigned changed = 0; // the field's line is written anew (or added)
    unsigned cleared = 0; // the field's lines go
};

FieldEdits fieldEdits(const SSHHostConfig& host, unsigned fieldsWithLine)
{
    const SSHHostFieldsAsRead& read = host.fieldsAsRead;
    FieldEdits edits;
    auto text = [&](unsigned field, const std::string& now, const std::string& then) {
        if (now.empty()) {
            if (!then.empty() || (host.fieldsSetByUser & field))
                edits.cleared |= field;
        } else if (now != then || ((host.fieldsSetByUser & field) && !(fieldsWithLine & field))) {
            edits.changed |= field;
        }
    };
    auto value = [&](unsigned field, auto now, auto then) {
        if (now != then || ((host.fieldsSetByUser & field) && !(fieldsWithLine & field)))
            edits.changed |= field;
    };
    // An emptied keep-alive or time-out field holds 0: its lines go, as an
    // emptied text field's do, and ssh takes the value from wherever else it
    // would. A line that already said 0 stays.
    auto number = [&](unsigned field, std::int64_t now, std::int64_t then) {
        if (now != 0)
            value(field, now, then);
        else if (then != 0)
            edits.cleared |= field;
    };
    text(Field::hostName, host.hostName, read.hostName);
    // Without a HostName line ssh connects to the name it was given: a
    // renamed alias keeps going where the name it replaces went only with
    // a line that names that place.
    if (!host.hostName.empty() && !(fieldsWithLine & Field::hostName) && !host.aliases.empty()
        && host.hostName == read.hostName && renameNeedsHostNameLine(host))
        edits.changed |= Field::hostName;
    text(Field::user, host.user, read.user);
    value(Field::port, host.port, read.port);
    text(Field::identityFile, host.identityFile, read.identityFile);
    number(Field::serverAliveInterval, host.serverAliveInterval, read.serverAliveInterval);
    number(Field::serverAliveCountMax, host.serverAliveCountMax, read.serverAliveCountMax);
    number(Field::connectTimeout, host.connectTimeout, read.connectTimeout);
    value(Field::controlMaster, host.controlMaster, read.controlMaster);
    text(Field::controlPath, host.controlPath, read.controlPath);
    text(Field::controlPersist, host.controlPersist, read.controlPersist);
    text(Field::proxyJump, host.proxyJump, read.proxyJump);
    return edits;
}

// A changed field's line, holding the host's value.
void changedFieldLine(BlockWriter& out, const SSHHostConfig& host, unsigned field)
{
    switch (field) {
    case Field::hostName:
        out.valueLine("    HostName ", host.hostName);
        break;
    case Field::user:
        out.valueLine("    User ", host.user);
        break;
    case Field::port:
        out.line("    Port ", std::to_string(host.port));
        break;
    case Field::identityFile:
        out.valueLine("    IdentityFile ", host.identityFile);
        break;
    case Field::proxyJump:
        out.valueLine("    ProxyJump ", host.proxyJump);
        break;
    // A keep-alive the user sets keeps the program's floors, which the
    // preview shows as the line to be written.
    case Field::serverAliveInterval:
        out.line("    ServerAliveInterval ", std::to_string(std::max<std::int64_t>(host.serverAliveInterval, 5)));
        break;
    case Field::serverAliveCountMax:
        out.line("    ServerAliveCountMax ", std::to_string(std::max<std::int64_t>(host.serverAliveCountMax, 1)));
        break;
    case Field::connectTimeout:
        out.line("    ConnectTimeout ", std::to_string(host.connectTimeout));
        break;
    case Field::controlMaster:
        // Off is written out, so a Host * that shares does not decide instead.
        out.line(host.controlMaster ? "    ControlMaster auto" : "    ControlMaster no");
        break;
    case Field::controlPath:
        out.valueLine("    ControlPath ", host.controlPath);
        break;
    case Field::controlPersist:
        out.valueLine("    ControlPersist ", host.controlPersist);
        break;
    default:
        break;
    }
}

// ssh reads a SOCKS proxy's listen side only.
bool sameForward(const PortForwardRule& rule, const SSHForwardAsRead& read)
{
    return rule.kind == read.kind && rule.bindAddress == read.bindAddress && rule.localPort == read.localPort
        && (rule.kind == PortForwardKind::dynamic || (rule.remoteHost == read.remoteHost && rule.remotePort == read.remotePort));
}

// The Host line as read with other aliases in place of its names: its
// indentation, keyword, separator and trailing comment as they stood.
std::string hostLineWithAliases(std::string_view hostLine, const std::vector<std::string>& aliases)
{
    const std::string_view trimmed = trimForReading(hostLine);
    const std::string_view arguments = afterKeyword(trimmed, keywordOf(trimmed));
    const std::size_t begin = static_cast<std::size_t>(arguments.data() - hostLine.data());
    // Where the last name ends, words read as ssh reads them (quotes, escapes).
    std::size_t end = begin;
    std::size_t i = begin;
    const std::size_t size = hostLine.size();
    for (;;) {
        while (i < size && (hostLine[i] == ' ' || hostLine[i] == '\t'))
            ++i;
        if (i == size || hostLine[i] == '#')
            break;
        char quote = 0;
        for (; i < size; ++i) {
            const char c = hostLine[i];
            const char next = i + 1 < size ? hostLine[i + 1] : 0;
            if (c == '\\' && (next == '\'' || next == '"' || next == '\\' || (quote == 0 && next == ' ')))
                ++i;
            else if (quote == 0 && (c == ' ' || c == '\t'))
                break;
            else if (quote == 0 && (c == '"' || c == '\''))
                quote = c;
            else if (quote != 0 && c == quote)
                quote = 0;
        }
        end = std::min(i, size);
    }
    std::string line(hostLine.substr(0, begin));
    for (std::size_t a = 0; a < aliases.size(); ++a) {
        if (a > 0)
            line.push_back(' ');
        line.append(aliases[a]);
    }
    line.append(hostLine.substr(end));
    return line;
}

// Whether the Host line as read names exactly these aliases.
bool hostLineNames(const SSHHostConfig& host, std::string_view hostLine)
{
    const std::string_view trimmed = trimForReading(hostLine);
    std::string scratch;
    std::size_t count = 0;
    bool same = true;
    const bool closed = forEachWord(afterKeyword(trimmed, keywordOf(trimmed)), scratch, [&](std::string_view word) {
        same = count < host.aliases.size() && host.aliases[count] == word;
        ++count;
        return same;
    });
    return closed && same && count == host.aliases.size();
}

// Whether every forward and directive line still says what the host holds:
// the enabled rules in the order of their lines, the directives in theirs.
template <typename LineText>
bool untouchedLines(const SSHHostConfig& host, LineText&& lineText)
{
    std::size_t rule = 0;
    std::size_t directive = 0;
    auto nextEnabled = [&] {
        while (rule < host.portForwards.size() && !host.portForwards[rule].isEnabled)
            ++rule;
    };
    for (const SSHBlockLine& line : host.blockLines) {
        if (line.kind == SSHBlockLine::Kind::forward) {
            nextEnabled();
            if (rule == host.portForwards.size() || host.portForwards[rule].id != line.forwardID
                || !sameForward(host.portForwards[rule], line.forward))
                return false;
            ++rule;
        } else if (line.kind == SSHBlockLine::Kind::directive) {
            if (directive == host.extraDirectives.size())
                return false;
            const auto [key, value] = splitDirectiveLine(trimForReading(lineText(line)));
            if (host.extraDirectives[directive].key != key || host.extraDirectives[directive].value != value)
                return false;
            ++directive;
        }
    }
    nextEnabled();
    return rule == host.portForwards.size() && directive == host.extraDirectives.size();
}

// A block that was read, as its writer sees it: the Host line and the other
// lines as they stood, which fields have a line, and where its first Include
// stands (lines.size() when it has none).
struct BlockAsRead {
    explicit BlockAsRead(const SSHHostConfig& host)
        : text(host.blockText)
        , hostLine(text.substr(0, host.hostLineSize))
        , lines(host.blockLines)
        , firstInclude(lines.size())
    {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].kind == SSHBlockLine::Kind::field)
                fieldsWithLine |= lines[i].field;
            if (lines[i].kind == SSHBlockLine::Kind::directive && firstInclude == lines.size()
                && equalsIgnoringCase(directiveOf(lines[i]).first, "include"))
                firstInclude = i;
        }
    }

    std::string_view lineText(const SSHBlockLine& line) const { return text.substr(line.begin, line.size); }
    std::pair<std::string_view, std::string_view> directiveOf(const SSHBlockLine& line) const
    {
        return splitDirectiveLine(trimForReading(lineText(line)));
    }

    std::string_view text;
    std::string_view hostLine;
    const std::vector<SSHBlockLine>& lines;
    unsigned fieldsWithLine = 0;
    std::size_t firstInclude;
};

// Where the directives the host holds go among the block's lines.
struct DirectivePlaces {
    // A directive no line took in: a line of its own, between these two.
    struct NewDirective {
        std::optional<std::size_t> after; // the line it follows
        std::size_t before;               // the line it must come before
        std::size_t directive;
    };
    std::vector<bool> lineFreed;                              // a directive line whose directive is gone
    std::vector<std::optional<std::size_t>> directiveForLine; // the directive written in a freed line's place
    std::vector<NewDirective> newDirectives;
};

// A line the block has none for yet: it goes before the line at its slot.
struct AddedLine {
    std::size_t slot;
    unsigned rank;
    unsigned field = 0;               // a field's line
    std::size_t forward = SIZE_MAX;   // else a rule's
    std::size_t directive = SIZE_MAX; // else a directive's
};

// What a save does to a block that was read.
struct BlockEdits {
    FieldEdits fields;
    unsigned movedUp = 0; // the fields whose lines move above an Include
    DirectivePlaces directives;
    std::vector<AddedLine> added; // in the order they are written
};

// The Host line as read while it names the host's aliases, else with the
// aliases in the place of its names.
void writeHostLine(BlockWriter& out, const SSHHostConfig& host, std::string_view hostLineAsRead, bool namesAsRead)
{
    if (namesAsRead)
        out.raw(hostLineAsRead);
    else if (host.aliases.empty())
        out.hostLine(host);
    else
        out.raw(hostLineWithAliases(hostLineAsRead, host.aliases));
}

// A field the user changed or set whose line stands below an Include of
// the block moves above it. (A jump host's line never stands below a
// ProxyCommand or another jump line: the reader keeps such a line as a
// directive.)
unsigned fieldsMovedUp(const SSHHostConfig& host, const BlockAsRead& block, const FieldEdits& edits)
{
    const unsigned setByUser = (edits.changed | host.fieldsSetByUser) & ~edits.cleared;
    unsigned movedUp = 0;
    for (std::size_t i = block.firstInclude; i < block.lines.size(); ++i)
        if (block.lines[i].kind == SSHBlockLine::Kind::field && (setByUser & block.lines[i].field))
            movedUp |= block.lines[i].field;
    return movedUp;
}

// The block's lines after its Host line, as they stood.
void writeLinesAsRead(BlockWriter& out, const SSHHostConfig& host, const BlockAsRead& block)
{
    if (!block.lines.empty())
        out.raw(block.text.substr(host.hostLineSize + 1, block.text.size() - host.hostLineSize - 2));
}

// For each directive the host holds, the line that already says it, each
// line taken once; the directive lines that say none of them are freed.
std::vector<std::optional<std::size_t>> linesOfDirectives(const SSHHostConfig& host, const BlockAsRead& block,
                                                          std::vector<bool>& lineFreed)
{
    const std::vector<SSHBlockLine>& lines = block.lines;
    std::vector<std::optional<std::size_t>> lineOfDirective(host.extraDirectives.size());
    lineFreed.assign(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != SSHBlockLine::Kind::directive)
            continue;
        const auto [key, value] = block.directiveOf(lines[i]);
        std::size_t k = 0;
        while (k < host.extraDirectives.size()
               && (lineOfDirective[k] || host.extraDirectives[k].key != key || host.extraDirectives[k].value != value))
            ++k;
        if (k < host.extraDirectives.size())
            lineOfDirective[k] = i;
        else
            lineFreed[i] = true;
    }
    return lineOfDirective;
}

// The directives still held that a line already says keep it. Each other
// one takes the place of a line whose directive is gone, between the lines
// of its kept neighbours, or else goes right after the line of the one
// before it: the directives keep their order.
DirectivePlaces placeDirectives(const SSHHostConfig& host, const BlockAsRead& block)
{
    const std::vector<SSHBlockLine>& lines = block.lines;
    DirectivePlaces places;
    const std::vector<std::optional<std::size_t>> lineOfDirective = linesOfDirectives(host, block, places.lineFreed);
    places.directiveForLine.resize(lines.size());
    std::optional<std::size_t> previous; // the line of the directive before, kept or placed
    for (std::size_t k = 0; k < host.extraDirectives.size(); ++k) {
        if (lineOfDirective[k]) {
            previous = lineOfDirective[k];
            continue;
        }
        std::size_t next = lines.size();
        for (std::size_t later = k + 1; later < host.extraDirectives.size(); ++later)
            if (lineOfDirective[later]) {
                next = *lineOfDirective[later];
                break;
            }
        std::optional<std::size_t> freed;
        for (std::size_t i = previous ? *previous + 1 : 0; i < next && !freed; ++i)
            if (places.lineFreed[i] && !places.directiveForLine[i])
                freed = i;
        if (freed) {
            places.directiveForLine[*freed] = k;
            previous = freed;
        } else {
            places.newDirectives.push_back(DirectivePlaces::NewDirective{previous, next, k});
        }
    }
    return places;
}

// Where the block's own lines stop being what ssh takes first: for a
// jump host also a ProxyCommand, and a ProxyJump line the record keeps
// as written (quoted, say), which ssh takes all the same.
std::size_t firstProxyLine(const BlockAsRead& block, const std::vector<bool>& lineFreed)
{
    const std::vector<SSHBlockLine>& lines = block.lines;
    std::size_t first = lines.size();
    for (std::size_t i = 0; i < block.firstInclude && first == lines.size(); ++i)
        if (lines[i].kind == SSHBlockLine::Kind::directive && !lineFreed[i]) {
            const std::string_view key = block.directiveOf(lines[i]).first;
            if (equalsIgnoringCase(key, "proxycommand") || equalsIgnoringCase(key, "proxyjump"))
                first = i;
        }
    return first;
}

unsigned rankOfLine(const SSHBlockLine& line)
{
    if (line.kind == SSHBlockLine::Kind::field || line.kind == SSHBlockLine::Kind::repeat)
        return rankOf(line.field);
    if (line.kind == SSHBlockLine::Kind::forward)
        return forwardRank;
    if (line.kind == SSHBlockLine::Kind::directive)
        return directiveRank;
    return directiveRank + 1;
}

// The slot of a line of this rank: after the last line of the block that the
// fixed order puts before it or beside it, but never past limit.
std::size_t slotFor(const std::vector<SSHBlockLine>& lines, unsigned rank, std::size_t limit)
{
    std::size_t slot = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (rankOfLine(lines[i]) <= rank)
            slot = i + 1;
    return std::min(slot, limit);
}

// The lines the block gets that it had none for: the fields changed or set
// that have no line (or whose line moves up), the rules no line names, the
// directives no freed line took in; in the order they are written.
std::vector<AddedLine> addedLines(const SSHHostConfig& host, const BlockAsRead& block, const BlockEdits& edits)
{
    const std::vector<SSHBlockLine>& lines = block.lines;
    const std::size_t firstProxy = firstProxyLine(block, edits.directives.lineFreed);
    auto lastPlaceTaken = [&](unsigned field) {
        return field == Field::proxyJump ? std::min(block.firstInclude, firstProxy) : block.firstInclude;
    };
    std::vector<AddedLine> added;
    for (const unsigned field : fieldOrder)
        if (((edits.fields.changed & field) && !(block.fieldsWithLine & field)) || (edits.movedUp & field))
            added.push_back(AddedLine{slotFor(lines, rankOf(field), lastPlaceTaken(field)), rankOf(field), field});
    const std::vector<bool> forwardLinesAdded = forwardsAdded(host);
    for (std::size_t r = 0; r < host.portForwards.size(); ++r)
        if (forwardLinesAdded[r])
            added.push_back(AddedLine{slotFor(lines, forwardRank, block.firstInclude), forwardRank, 0, r});
    for (const DirectivePlaces::NewDirective& item : edits.directives.newDirectives)
        added.push_back(AddedLine{item.after ? *item.after + 1
                                             : std::min(slotFor(lines, directiveRank, block.firstInclude), item.before),
                                  directiveRank, 0, SIZE_MAX, item.directive});
    std::stable_sort(added.begin(), added.end(), [](const AddedLine& a, const AddedLine& b) {
        return a.slot != b.slot ? a.slot < b.slot : a.rank < b.rank;
    });
    return added;
}

// The lines of a block that was read with a save's edits: each line kept as
// it stood, a changed one written anew in its place, a cleared one left out,
// and the added lines before the line at their slot.
class EditedBlockWriter {
public:
    EditedBlockWriter(BlockWriter& out, const SSHHostConfig& host, const BlockAsRead& block, const BlockEdits& edits)
        : m_out(out), m_host(host), m_block(block), m_edits(edits), m_lastIndent(blockIndent(block))
    {
    }

    void write()
    {
        const std::vector<SSHBlockLine>& lines = m_block.lines;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            addBefore(i);
            writeLine(i);
        }
        addBefore(lines.size());
    }

private:
    // A line written anew takes the indentation of the line it replaces; an
    // added one that of the directive above it, else of the block's first.
    static std::string_view indentOf(const BlockAsRead& block, const SSHBlockLine& line)
    {
        const std::string_view text = block.lineText(line);
        return text.substr(0, std::min(text.find_first_not_of(" \t"), text.size()));
    }
    static std::string_view blockIndent(const BlockAsRead& block)
    {
        for (const SSHBlockLine& line : block.lines)
            if (line.kind != SSHBlockLine::Kind::verbatim)
                return indentOf(block, line);
        return "    ";
    }

    void addBefore(std::size_t slot)
    {
        const std::vector<AddedLine>& added = m_edits.added;
        m_out.setIndent(m_lastIndent);
        for (; m_nextAdded < added.size() && added[m_nextAdded].slot == slot; ++m_nextAdded) {
            const AddedLine& item = added[m_nextAdded];
            if (item.field != 0)
                changedFieldLine(m_out, m_host, item.field);
            else if (item.forward != SIZE_MAX)
                m_out.line(m_host.portForwards[item.forward].configLine());
            else
                m_out.directiveLine(m_host.extraDirectives[item.directive]);
        }
    }

    void writeLine(std::size_t i)
    {
        const SSHBlockLine& line = m_block.lines[i];
        const FieldEdits& fields = m_edits.fields;
        if (line.kind != SSHBlockLine::Kind::verbatim) {
            m_lastIndent = indentOf(m_block, line);
            m_out.setIndent(m_lastIndent);
        }
        switch (line.kind) {
        case SSHBlockLine::Kind::verbatim:
            m_out.raw(m_block.lineText(line));
            break;
        case SSHBlockLine::Kind::field:
            if ((fields.cleared & line.field) || (m_edits.movedUp & line.field))
                break;
            if (fields.changed & line.field)
                changedFieldLine(m_out, m_host, line.field);
            else
                m_out.raw(m_block.lineText(line));
            break;
        case SSHBlockLine::Kind::repeat:
            // Behind the field's own line ssh ignores it; with that line gone
            // it would give the value the user cleared.
            if (!(fields.cleared & line.field))
                m_out.raw(m_block.lineText(line));
            break;
        case SSHBlockLine::Kind::forward:
            writeForwardLine(line);
            break;
        case SSHBlockLine::Kind::directive:
            if (m_edits.directives.directiveForLine[i])
                m_out.directiveLine(m_host.extraDirectives[*m_edits.directives.directiveForLine[i]]);
            else if (!m_edits.directives.lineFreed[i])
                m_out.raw(m_block.lineText(line));
            break;
        }
    }

    // A rule's line as it stood while it still says the rule; none once the
    // rule is gone or switched off.
    void writeForwardLine(const SSHBlockLine& line)
    {
        const auto rule = std::find_if(m_host.portForwards.begin(), m_host.portForwards.end(),
                                       [&](const PortForwardRule& held) { return held.id == line.forwardID; });
        if (rule == m_host.portForwards.end() || !rule->isEnabled)
            return;
        if (sameForward(*rule, line.forward))
            m_out.raw(m_block.lineText(line));
        else
            m_out.line(rule->configLine());
    }

    BlockWriter& m_out;
    const SSHHostConfig& m_host;
    const BlockAsRead& m_block;
    const BlockEdits& m_edits;
    std::string_view m_lastIndent;
    std::size_t m_nextAdded = 0;
};

} // namespace

// A block that was read, written from its lines: each line of what the user
// did not change as it stood; a changed field's line replaced where it
// stands, a cleared one's removed, a new one added where the fixed order
// puts it among the block's lines; forwards and other directives likewise.
// ssh takes a field's first value, so a line the user set never goes below
// an Include of the block (whose lines would win), nor a ProxyJump below the
// block's ProxyCommand (which voids it) or a jump line kept as written: a
// changed line that stands there is written above them instead.
void writing::appendReadHost(std::string& text, const SSHHostConfig& host)
{
    BlockWriter out(text);
    out.leadingComments(host);
    const BlockAsRead block(host);
    const bool namesAsRead = hostLineNames(host, block.hostLine);
    writeHostLine(out, host, block.hostLine, namesAsRead);

    BlockEdits edits;
    edits.fields = fieldEdits(host, block.fieldsWithLine);
    edits.movedUp = fieldsMovedUp(host, block, edits.fields);
    // A block the save does not concern (most of them) is its text as read.
    if (edits.fields.changed == 0 && edits.fields.cleared == 0 && edits.movedUp == 0 && namesAsRead
        && untouchedLines(host, [&](const SSHBlockLine& line) { return block.lineText(line); })) {
        writeLinesAsRead(out, host, block);
        return;
    }
    edits.directives = placeDirectives(host, block);
    edits.added = addedLines(host, block, edits);
    EditedBlockWriter(out, host, block, edits).write();
}

std::vector<AliasDestination> keepDestinationsThroughRename(SSHConfigDocument& document, const Uuid& hostID,
                                                            const SSHConfigResolver& before, const std::string& configPath,
                                                            std::optional<DocumentText>* text)
{
    if (text)
        text->reset();
    SSHHostConfig* host = nullptr;
    for (SSHConfigEntry& entry : document.entries)
        if (SSHHostConfig* candidate = entry.hostConfig(); candidate && candidate->id == hostID) {
            host = candidate;
            break;
        }
    if (!host || host->blockText.empty() || host->aliases.empty())
        return {};
    const std::vector<std::string> was = aliasesAsRead(*host);
    if (was == host->aliases || host->hostName != host->fieldsAsRead.hostName
        || (host->fieldsSetByUser & Field::hostName))
        return {};

    // Where each alias must go. A file ssh refuses leaves the block to what
    // it says alone. A name ssh looks up goes where the same name went: the
    // same lookup gives the same answer. A place that hangs on a line that
    // can't be decided here (a Match exec) can't be kept by any line.
    const std::vector<std::string> stoodFor = namesStoodFor(was, host->aliases);
    std::vector<std::string> wanted;
    std::optional<SSHConfigResolver::Source> undecidedBy;
    // Only the lookup makes the name uncertain: it is the name looked up.
    auto lookedUpOnly = [](const SSHConfigResolver::Resolution& resolution) {
        return resolution.lookup && resolution.hostName.uncertainSource == *resolution.lookup;
    };
    for (const std::string& name : stoodFor) {
        const SSHConfigResolver::Resolution resolution = before.resolve(name);
        if (!resolution.refusal.empty())
            return {};
        if (resolution.hostName.uncertain && !lookedUpOnly(resolution) && !undecidedBy)
            undecidedBy = resolution.hostName.uncertainSource;
        wanted.push_back(resolution.hostName.text);
    }

    const SSHHostConfig edited = *host;
    // The text of the candidate last tried, which the save writes when the
    // document keeps that candidate.
    DocumentText written;
    // A candidate differs from the block as edited in its HostName alone:
    // only that is set, so the rest of the host stays as any reader beside
    // these checks sees it.
    auto take = [&](const SSHHostConfig& candidate) {
        host->hostName = candidate.hostName;
        host->fieldsSetByUser = candidate.fieldsSetByUser;
    };
    auto aliasesSentElsewhere = [&](const SSHHostConfig& candidate) {
        take(candidate);
        written.text = std::make_shared<const std::string>(serialize(document, written.partStarts));
        written.read = {};
        // Only what ssh reads for the block's own names: a file of many
        // hosts is not read whole for the few names a rename asks about.
        std::optional<SSHConfigResolver> only = SSHConfigResolver::fromTextFor(*written.text, configPath, host->aliases);
        std::shared_ptr<const SSHConfigResolver> whole;
        if (!only) {
            whole = std::make_shared<const SSHConfigResolver>(SSHConfigResolver::fromText(*written.text, configPath));
            written.read = ResolverReading(whole);
        }
        const SSHConfigResolver* after = only ? &*only : whole.get();
        std::vector<AliasDestination> elsewhere;
        for (std::size_t i = 0; i < host->aliases.size(); ++i) {
            const SSHConfigResolver::Resolution resolution = after->resolve(host->aliases[i]);
            const SSHConfigResolver::Value& name = resolution.hostName;
            if (name.text != wanted[i] || !resolution.refusal.empty()) {
                // Where it goes may hang on a line that can't be decided here, before the save or after it.
                AliasDestination told{host->aliases[i], stoodFor[i], wanted[i], name.text, {}};
                if (undecidedBy)
                    told.undecidedBy = SSHConfigResolver::describe(*undecidedBy, configPath);
                else if (name.uncertain && !lookedUpOnly(resolution))
                    told.undecidedBy = SSHConfigResolver::describe(name.uncertainSource, configPath);
                elsewhere.push_back(std::move(told));
            }
        }
        return elsewhere;
    };

    // The block as it stands: a HostName line of its own kept, none added.
    bool hasLine = false;
    for (const SSHBlockLine& line : host->blockLines)
        hasLine = hasLine || (line.kind == SSHBlockLine::Kind::field && line.field == Field::hostName);
    SSHHostConfig asItStands = edited;
    if (!hasLine)
        asItStands.hostName.clear();
    std::vector<AliasDestination> elsewhere = aliasesSentElsewhere(asItStands);
    // The whole reading of the text kept, which what follows the save
    // shows, is taken while the save writes.
    auto keepText = [&] {
        if (!text)
            return;
        if (!written.read.valid())
            written.read = SSHConfigResolver::readInBackground(written.text, configPath);
        *text = std::move(written);
    };
    if (elsewhere.empty() || undecidedBy) {
        keepText();
        return elsewhere;
    }

    // One place for every alias: a line naming it as ssh resolved it (a "%"
    // in it written as ssh reads one back, since it expands HostName).
    if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& place) { return place == wanted.front(); })) {
        SSHHostConfig named = edited;
        named.hostName.clear();
        for (const char c : wanted.front()) {
            named.hostName.push_back(c);
            if (c == '%')
                named.hostName.push_back('%');
        }
        named.fieldsSetByUser |= Field::hostName;
        if (aliasesSentElsewhere(named).empty()) {
            keepText();
            return {};
        }
        take(asItStands);
        return elsewhere;
    }
    keepText();
    return elsewhere;
}

unsigned fieldsWrittenAnew(const SSHHostConfig& host)
{
    if (host.blockText.empty())
        return ~0u;
    unsigned fieldsWithLine = 0;
    for (const SSHBlockLine& line : host.blockLines)
        if (line.kind == SSHBlockLine::Kind::field)
            fieldsWithLine |= line.field;
    return fieldEdits(host, fieldsWithLine).changed;
}

std::vector<std::size_t> forwardsWrittenAnew(const SSHHostConfig& host)
{
    std::vector<bool> anew = host.blockText.empty() ? forwardsWrittenFixed(host) : forwardsAdded(host);
    if (!host.blockText.empty())
        for (const SSHBlockLine& line : host.blockLines) {
            if (line.kind != SSHBlockLine::Kind::forward)
                continue;
            for (std::size_t r = 0; r < host.portForwards.size(); ++r) {
                const PortForwardRule& rule = host.portForwards[r];
                if (rule.id == line.forwardID && rule.isEnabled && !sameForward(rule, line.forward))
                    anew[r] = true;
            }
        }
    std::vector<std::size_t> indices;
    for (std::size_t r = 0; r < anew.size(); ++r)
        if (anew[r])
            indices.push_back(r);
    return indices;
}

} // namespace SSHConfigEngine
} // namespace tw
