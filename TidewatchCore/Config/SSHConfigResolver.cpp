#include "TidewatchCore/Config/SSHConfigResolver.h"

#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SSHConfigResolverWalk.h"
#include "TidewatchCore/Config/SSHValueRules.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Process/SubprocessEnv.h"

#include <glob.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace tw {

using namespace SSHValueRules;

namespace {

// An address literal, told without asking any resolver.
bool isAddressLiteral(const std::string& name)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return false;
    ::freeaddrinfo(found);
    return true;
}

} // namespace

SSHConfigResolver::Context SSHConfigResolver::currentContext()
{
    Context context;
    context.home = homeDirectory();
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        context.localUser = entry->pw_name;
    return context;
}

std::int64_t SSHConfigResolver::Resolution::portNumber() const
{
    return portOf(port.text).value_or(22);
}

std::int64_t SSHConfigResolver::Resolution::serverAliveIntervalSeconds() const
{
    return timeSeconds(serverAliveInterval.text).value_or(0);
}

std::int64_t SSHConfigResolver::Resolution::serverAliveCountMaxNumber() const
{
    return countOf(serverAliveCountMax.text).value_or(3);
}

std::int64_t SSHConfigResolver::Resolution::connectTimeoutSeconds() const
{
    return timeSeconds(connectTimeout.text).value_or(0);
}

bool SSHConfigResolver::Resolution::sharesConnections() const
{
    const std::string word = lowered(controlMaster.text);
    return word == "yes" || word == "true" || word == "auto" || word == "ask" || word == "autoask";
}

std::optional<std::int64_t> SSHConfigResolver::timeSeconds(std::string_view text)
{
    return SSHValueRules::timeSeconds(text);
}

std::string SSHConfigResolver::sshHostName(const std::string& name)
{
    return SSHValueRules::sshHostName(name);
}

std::optional<std::string> SSHConfigResolver::jumpAsSshUses(std::string_view value)
{
    if (lowered(value) == "none")
        return std::string();
    std::string printed;
    if (!parseJump(value, printed))
        return std::nullopt;
    return printed;
}

std::string SSHConfigResolver::includePattern(const std::string& argument, const std::string& home)
{
    if (argument == "~" || argument.rfind("~/", 0) == 0)
        return home + argument.substr(1);
    if (!argument.empty() && (argument.front() == '/' || argument.front() == '~'))
        return argument; // "~user/..." is the glob's to expand
    return home + "/.ssh/" + argument;
}

std::vector<std::string> SSHConfigResolver::includeFiles(const std::string& argument, const std::string& home)
{
    const std::string pattern = includePattern(argument, home);
    glob_t found{};
    const bool tilde = !pattern.empty() && pattern.front() == '~';
    std::vector<std::string> files;
    if (::glob(pattern.c_str(), GLOB_NOSORT | (tilde ? GLOB_TILDE : 0), nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            files.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<SSHConfigResolver> SSHConfigResolver::fromTextFor(std::string_view text, std::string configPath,
                                                                 const std::vector<std::string>& names, Context context)
{
    SSHConfigResolver resolver;
    resolver.m_readFor = &names;
    resolver = readText(text, std::move(configPath), std::move(context), std::move(resolver));
    resolver.m_readFor = nullptr;
    const bool canonicalizes = std::any_of(resolver.m_statements.begin(), resolver.m_statements.end(),
                                           [](const Statement& statement) {
                                               return statement.kind == Kind::directive && statement.key == Key::canonicalize;
                                           });
    if (resolver.m_passedOverMatters || resolver.m_wantsFinalPass || canonicalizes)
        return std::nullopt;
    return resolver;
}

SSHConfigResolver SSHConfigResolver::fromText(std::string_view text, std::string configPath, Context context)
{
    return readText(text, std::move(configPath), std::move(context), SSHConfigResolver());
}

ResolverReading SSHConfigResolver::readInBackground(std::shared_ptr<const std::string> text, std::string configPath,
                                                    Context context)
{
    return ResolverReading::inBackground(
        [text = std::move(text), configPath = std::move(configPath), context = std::move(context)] {
            return std::make_shared<const SSHConfigResolver>(fromText(*text, configPath, context));
        });
}

SSHConfigResolver SSHConfigResolver::readText(std::string_view text, std::string configPath, Context context,
                                              SSHConfigResolver resolver)
{
    resolver.m_context = std::move(context);
    resolver.m_files.push_back(std::move(configPath));
    // At most one statement a line (an Include's files bring more): growing
    // the list as it fills would move every statement of a big file again
    // and again. Room never touched costs no memory.
    resolver.m_statements.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    resolver.read(text, 0, 0);
    resolver.m_globbed.clear();
    // Every block that only some names can match is filed under them; what
    // it holds, the files it includes too, is reached only through it.
    // Everything else is met by every walk.
    // Room for every Host pattern at once: grown as they come, the table
    // would file all of them again at each step.
    resolver.m_hostLines.reserve(resolver.m_hostPatternsRead);
    const auto count = static_cast<std::uint32_t>(resolver.m_statements.size());
    for (std::uint32_t i = 0; i < count;) {
        if (resolver.fileBlock(i)) {
            i = std::max(resolver.m_statements[i].skipTo, i + 1);
            continue;
        }
        resolver.m_general.push_back(i++);
    }
    std::vector<std::string_view> keywords;
    for (std::uint32_t i = 0; i < resolver.m_unknown.size(); ++i) {
        const std::string_view keyword = resolver.m_unknown[i].keyword;
        if (std::find(keywords.begin(), keywords.end(), keyword) == keywords.end()) {
            keywords.push_back(keyword);
            resolver.m_firstOfEachUnknown.push_back(i);
        }
    }
    return resolver;
}

bool SSHConfigResolver::fileBlock(std::uint32_t index)
{
    const Statement& statement = m_statements[index];
    // The positive patterns of a list; false when one of them could match anything.
    auto positives = [](auto&& patterns, std::vector<std::string_view>& found) {
        for (std::string_view pattern : patterns) {
            if (!pattern.empty() && pattern.front() == '!')
                continue;
            if (!SSHPatternIndex::canFile(pattern))
                return false;
            found.push_back(pattern);
        }
        return true;
    };
    std::vector<std::string_view> patterns;
    if (statement.kind == Kind::host) {
        if (!positives(statement.words, patterns))
            return false;
        // Without a positive pattern the line matches nothing, and is filed under nothing.
        for (std::string_view pattern : patterns)
            m_hostLines.add(pattern, index);
        return true;
    }
    if (statement.kind != Kind::match)
        return false;
    // Every criterion must hold, so one host or originalhost list is enough to file it by.
    for (std::size_t i = 0; i + 1 < statement.words.size(); i += 2) {
        const std::string& criterion = statement.words[i];
        if (criterion != "h" && criterion != "o")
            continue;
        std::vector<std::string_view> pieces;
        const std::string_view list = statement.words[i + 1];
        for (std::size_t start = 0;;) {
            const std::size_t comma = list.find(',', start);
            pieces.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
        if (!positives(pieces, patterns)) {
            patterns.clear();
            continue;
        }
        SSHPatternIndex& filed = criterion == "h" ? m_matchHosts : m_matchOriginalHosts;
        for (std::string_view pattern : patterns)
            filed.add(pattern, index);
        if (criterion == "h")
            m_matchHostBlocks.push_back(index);
        return true;
    }
    return false;
}

SSHConfigResolver SSHConfigResolver::fromFile(const std::string& configPath, Context context)
{
    // A file past the size of any configuration resolves like an unreadable one.
    std::optional<std::string> text;
    SSHConfigEngine::configurationFileIdentity(configPath, &text);
    return fromText(text ? std::string_view(*text) : std::string_view(), configPath, std::move(context));
}
SSHConfigResolver::Source SSHConfigResolver::sourceOf(std::uint32_t index) const
{
    const Statement& statement = m_statements[index];
    Source source;
    source.file = m_files[statement.file];
    source.line = static_cast<int>(statement.line);
    if (statement.block != noBlock) {
        source.block = m_statements[statement.block].text;
        source.blockLine = static_cast<int>(m_statements[statement.block].line);
    }
    return source;
}
const SSHConfigResolver::Unknown* SSHConfigResolver::firstRefusedUnknown(std::uint32_t ignoreAt,
                                                                         const std::string& ignored) const
{
    if (m_unknown.empty())
        return nullptr;
    // A keyword read before the IgnoreUnknown in force (or with none) is refused whatever it is.
    if (m_unknown.front().position <= ignoreAt)
        return &m_unknown.front();
    // Every one comes after it: the first whose keyword it does not name.
    for (const std::uint32_t index : m_firstOfEachUnknown)
        if (!matchPatternList(m_unknown[index].keyword, ignored, true))
            return &m_unknown[index];
    return nullptr;
}
SSHConfigResolver::Resolution SSHConfigResolver::resolve(std::string_view destination) const
{
    Resolution result;
    result.destination = std::string(destination);
    Walk state;
    state.destination = result.destination;
    state.result = &result;
    walk(state, destination, false);

    // What ssh refuses while reading: the first line it can't read, or the
    // first unknown keyword that the IgnoreUnknown in force by then (the
    // first pass decides it) doesn't name.
    std::uint32_t refusalOrder = m_refusal.empty() ? UINT32_MAX : m_refusalOrder;
    result.refusal = m_refusal;
    if (const Unknown* unknown = firstRefusedUnknown(state.ignoreUnknownAt, state.ignoreUnknown);
        unknown && unknown->order < refusalOrder)
        result.refusal = unknown->refusal;

    // ssh fills in the host name now, before any final pass (%h and %% only;
    // it stops at any other token), lower-case unless it is an address, and
    // an address in the form the system prints it.
    Value& hostName = result.hostName;
    std::string hostNameRefusal;
    if (hostName.isSet) {
        if (!hostName.uncertain)
            if (std::string why = badToken(hostName.text, hostNameTokens, "HostName"); !why.empty())
                hostNameRefusal = refusalAt(hostName.source, why);
        hostName.text = expandHostName(hostName.text, result.destination);
    } else {
        hostName.text = result.destination;
    }
    hostName.text = sshHostName(hostName.text);

    if (hostName.uncertainText)
        hostName.uncertainText = sshHostName(expandHostName(*hostName.uncertainText, result.destination));
    const Walk::FirstWord& canonicalize = state.canonicalize;
    const bool canonicalizes = canonicalize.isSet && canonicalize.word != "no";
    if (canonicalize.maybeAt != UINT32_MAX || canonicalizes) {
        // The name ssh would look up isn't looked up here.
        if (const std::optional<LookupLine> line = lookupLine(state); line && !hostName.uncertain) {
            hostName.uncertain = true;
            hostName.uncertainSource = sourceOf(line->at);
            if (!line->undecided)
                result.lookup = hostName.uncertainSource;
        }
    }
    if (m_wantsFinalPass || canonicalizes) {
        const bool hadHostName = hostName.isSet;
        hostName.isSet = true; // the final pass starts from the name found so far
        walk(state, hostName.text, true);
        hostName.isSet = hadHostName;
    }

    // Then it expands the values it uses before connecting, and stops at the first it can't.
    if (result.refusal.empty()) {
        const Value& controlPath = result.controlPath;
        if (!hostNameRefusal.empty())
            result.refusal = std::move(hostNameRefusal);
        else if (std::string why = jumpLoop(state); !why.empty())
            result.refusal = std::move(why);
        else if (std::string why = controlPath.isSet && !controlPath.uncertain
                     ? badToken(controlPath.text, connectionTokens, "ControlPath")
                     : std::string();
                 !why.empty())
            result.refusal = refusalAt(controlPath.source, why);
        else if (!state.expansionRefusal.empty())
            result.refusal = std::move(state.expansionRefusal);
        else if (state.clearsForwards == Truth::no)
            result.refusal = std::move(state.forwardRefusal);
    }

    if (!result.user.isSet)
        result.user.text = m_context.localUser;
    if (!result.port.isSet)
        result.port.text = "22";
    if (!result.serverAliveInterval.isSet)
        result.serverAliveInterval.text = "0";
    if (!result.serverAliveCountMax.isSet)
        result.serverAliveCountMax.text = "3";
    if (!result.controlMaster.isSet)
        result.controlMaster.text = "no";
    if (!result.controlPersist.isSet)
        result.controlPersist.text = "no";
    return result;
}

std::optional<SSHConfigResolver::LookupLine> SSHConfigResolver::lookupLine(const Walk& state) const
{
    // A line that may switch it on, or give what it is looked up with, but
    // can't be decided here: whatever it does, the name is uncertain.
    const Walk::FirstWord& canonicalize = state.canonicalize;
    if (canonicalize.maybeAt != UINT32_MAX)
        return LookupLine{canonicalize.maybeAt, true};
    const Resolution& result = *state.result;
    // A name a proxy reaches is left to the proxy, unless always is asked for.
    const bool proxied = (result.proxyCommand.isSet && lowered(result.proxyCommand.text) != "none")
        || (result.proxyJump.isSet && !result.proxyJump.text.empty());
    if (proxied && canonicalize.word != "always" && !result.proxyCommand.uncertain && !result.proxyJump.uncertain)
        return std::nullopt;
    // An address is only rewritten, which sshHostName has done.
    const std::string& name = result.hostName.text;
    if (isAddressLiteral(name))
        return std::nullopt;
    // A name that ends in a dot is looked up as it is.
    if (!name.empty() && name.back() == '.')
        return LookupLine{canonicalize.at, false};
    auto gives = [](const Walk::FirstWord& setting, bool given) -> std::optional<LookupLine> {
        if (setting.maybeAt != UINT32_MAX)
            return LookupLine{setting.maybeAt, true};
        if (setting.isSet && given)
            return LookupLine{setting.at, false};
        return std::nullopt;
    };
    // Domains to try, names a lookup may rename it to, or a name that must be
    // found: each asks the resolver. Without any of them ssh keeps the name.
    if (auto line = gives(state.canonicalDomains, state.canonicalDomains.word != "none"))
        return line;
    if (auto line = gives(state.canonicalPermittedCNAMEs, state.canonicalPermittedCNAMEs.word != "none"))
        return line;
    return gives(state.canonicalFallbackLocal, state.canonicalFallbackLocal.word == "no");
}

bool SSHConfigResolver::hostPatternsMatch(const std::vector<std::string>& patterns, std::string_view name)
{
    bool matched = false;
    for (const std::string& pattern : patterns) {
        const bool negate = !pattern.empty() && pattern.front() == '!';
        if (matchPattern<false>(name, std::string_view(pattern).substr(negate ? 1 : 0))) {
            if (negate)
                return false;
            matched = true;
        }
    }
    return matched;
}

std::vector<SSHConfigResolver::Shadowed> SSHConfigResolver::shadowedFields(const SSHHostConfig& host,
                                                                           const Resolution& resolution)
{
    // A field the block leaves out lets an earlier line in by design.
    const unsigned given = host.fieldsInBlock | host.fieldsSetByUser;
    std::vector<Shadowed> shadowed;
    auto check = [&](unsigned field, const char* name, bool same, const Value& value, std::string sshValue = {}) {
        if (!(given & field) || value.uncertain || !value.isSet || same)
            return;
        shadowed.push_back(Shadowed{name, sshValue.empty() ? value.text : std::move(sshValue), value.source});
    };
    namespace Field = SSHHostField;

    // The block's own name as ssh would spell it; one with a token ssh can't fill in is ssh's to refuse.
    const std::string ownName = expandHostName(host.effectiveTargetHost(), resolution.destination);
    if (ownName.find('%') == std::string::npos)
        check(Field::hostName, "HostName", sshHostName(ownName) == resolution.hostName.text, resolution.hostName);
    if (!host.user.empty())
        check(Field::user, "User", host.user == resolution.user.text, resolution.user);
    check(Field::port, "Port", host.port == resolution.portNumber(), resolution.port,
          std::to_string(resolution.portNumber()));
    if (!host.identityFile.empty())
        check(Field::identityFile, "IdentityFile", host.identityFile == resolution.identityFile.text,
              resolution.identityFile);
    // After a ProxyCommand ssh takes no jump host at all. The reader keeps a
    // jump line below the block's own ProxyCommand as a directive, so that
    // one is looked for there.
    std::string jump = host.proxyJump;
    if (jump.empty() && (host.fieldsInBlock & Field::proxyJump))
        for (const SSHDirective& directive : host.extraDirectives)
            if (lowered(directive.key) == "proxyjump") {
                jump = directive.value;
                break;
            }
    const Value& command = resolution.proxyCommand;
    if (!jump.empty() && lowered(jump) != "none" && !resolution.proxyJump.isSet && !resolution.proxyJump.uncertain
        && command.isSet) {
        check(Field::proxyJump, "ProxyCommand", false, command, command.text.empty() ? "none" : command.text);
    } else if (!host.proxyJump.empty()) {
        // Compared as ssh reads the block's own value ("ssh://j:22" is "j:22").
        const std::string own = jumpAsSshUses(host.proxyJump).value_or(host.proxyJump);
        const std::string& sshJump = resolution.proxyJump.text;
        check(Field::proxyJump, "ProxyJump", own == sshJump, resolution.proxyJump, sshJump.empty() ? "none" : sshJump);
    }

    // The keep-alive values as the block says them: a line kept as read says
    // its own value; one written anew keeps the program's floors (an interval
    // of at least 5 seconds, a count of at least 1). An emptied field (0)
    // of a block that was read loses its lines, so whatever ssh takes then
    // is no override.
    auto keepAlive = [&](unsigned field, const char* name, std::int64_t own, std::int64_t asRead, std::int64_t floor,
                         std::int64_t sshValue, const Value& value) {
        const bool read = !host.blockText.empty();
        if (read && own == 0 && asRead != 0)
            return;
        const bool kept = read && own == asRead && (host.fieldsInBlock & field);
        check(field, name, (kept ? own : std::max(own, floor)) == sshValue, value);
    };
    keepAlive(Field::serverAliveInterval, "ServerAliveInterval", host.serverAliveInterval,
              host.fieldsAsRead.serverAliveInterval, 5, resolution.serverAliveIntervalSeconds(),
              resolution.serverAliveInterval);
    keepAlive(Field::serverAliveCountMax, "ServerAliveCountMax", host.serverAliveCountMax,
              host.fieldsAsRead.serverAliveCountMax, 1, resolution.serverAliveCountMaxNumber(),
              resolution.serverAliveCountMax);
    keepAlive(Field::connectTimeout, "ConnectTimeout", host.connectTimeout, host.fieldsAsRead.connectTimeout, 0,
              resolution.connectTimeoutSeconds(), resolution.connectTimeout);
    check(Field::controlMaster, "ControlMaster", host.controlMaster == resolution.sharesConnections(),
          resolution.controlMaster);
    if (!host.controlPath.empty()) {
        const std::string own = lowered(host.controlPath) == "none" ? std::string() : host.controlPath;
        const std::string& sshPath = resolution.controlPath.text;
        check(Field::controlPath, "ControlPath", own == sshPath, resolution.controlPath, sshPath.empty() ? "none" : sshPath);
    }
    if (!host.controlPersist.empty())
        check(Field::controlPersist, "ControlPersist",
              persistForm(host.controlPersist) == persistForm(resolution.controlPersist.text),
              resolution.controlPersist);
    return shadowed;
}

std::vector<SSHConfigResolver::Shadowed> SSHConfigResolver::undecidedFields(const SSHHostConfig& host,
                                                                            const Resolution& resolution)
{
    // What shadowedFields finds were every such line to hold; a value no
    // such line gives, or whose line gives no value to tell, is left out.
    Resolution held = resolution;
    for (Value Resolution::*member :
         {&Resolution::hostName, &Resolution::user, &Resolution::port, &Resolution::identityFile,
          &Resolution::proxyJump, &Resolution::proxyCommand, &Resolution::serverAliveInterval,
          &Resolution::serverAliveCountMax, &Resolution::connectTimeout, &Resolution::controlMaster,
          &Resolution::controlPath, &Resolution::controlPersist}) {
        Value& value = held.*member;
        if (!value.uncertain || !value.uncertainText) {
            value.uncertain = true;
            continue;
        }
        value.text = *value.uncertainText;
        value.isSet = true;
        value.uncertain = false;
        value.source = value.uncertainSource;
    }
    return shadowedFields(host, held);
}

std::vector<SSHConfigResolver::Source> SSHConfigResolver::hostLinesNaming(std::string_view name) const
{
    std::vector<Source> lines;
    for (const Statement& statement : m_statements) {
        if (statement.kind != Kind::host
            || std::find(statement.words.begin(), statement.words.end(), name) == statement.words.end())
            continue;
        Source source;
        source.file = m_files[statement.file];
        source.line = static_cast<int>(statement.line);
        source.block = statement.text;
        source.blockLine = source.line;
        lines.push_back(std::move(source));
    }
    return lines;
}

std::string SSHConfigResolver::describe(const Source& source, const std::string& configPath)
{
    const std::string line = "第 " + std::to_string(source.line) + " 行";
    if (source.file == configPath)
        return (source.block.empty() ? "文件开头" : source.block + " ") + line;
    const std::size_t slash = source.file.rfind('/');
    const std::string name = slash == std::string::npos ? source.file : source.file.substr(slash + 1);
    return name + (source.block.empty() ? " " : " 中 " + source.block + " ") + line;
}

SSHHostConfig SSHConfigResolver::applied(const SSHHostConfig& host, const Resolution& resolution)
{
    SSHHostConfig effective = host;
    effective.hostName = resolution.hostName.text;
    effective.user = resolution.user.isSet ? resolution.user.text : std::string();
    effective.port = resolution.portNumber();
    effective.identityFile = resolution.identityFile.isSet ? resolution.identityFile.text : std::string();
    effective.proxyJump = resolution.proxyJump.isSet ? resolution.proxyJump.text : std::string();
    effective.serverAliveInterval = resolution.serverAliveIntervalSeconds();
    effective.serverAliveCountMax = resolution.serverAliveCountMaxNumber();
    effective.connectTimeout = resolution.connectTimeoutSeconds();
    effective.controlMaster = resolution.sharesConnections();
    effective.controlPath = resolution.controlPath.isSet ? resolution.controlPath.text : std::string();
    effective.controlPersist = resolution.controlPersist.isSet ? resolution.controlPersist.text : std::string();
    return effective;
}

} // namespace tw
