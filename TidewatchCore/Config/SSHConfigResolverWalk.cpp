#include "TidewatchCore/Config/SSHConfigResolverWalk.h"

#include "TidewatchCore/Config/SSHValueRules.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace tw {

using namespace SSHValueRules;

namespace {

void sortUnique(std::vector<std::uint32_t>& blocks)
{
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
}

} // namespace

// One pass over the statements for one name: which lines apply as it goes,
// through the blocks and the files included, and which of the filed blocks
// it has yet to enter.
struct SSHConfigResolver::Pass {
    Pass(const SSHConfigResolver& resolver, Walk& state, std::string_view hostForHostLines, bool finalPass);

    // Only the lines outside filed blocks, and the filed blocks that may
    // match this name, are looked at; the other blocks never are.
    void run();
    // The filed blocks that may apply, ascending: Host lines and Match
    // originalhost blocks by names fixed for the pass, Match host blocks by
    // the host name as it stands, which a HostName line can change once.
    void findNamedBlocks();
    // Looks the Match host blocks up again when the host name has changed since; whether it did.
    bool findHostMatches();
    // The first of list at or after position (end for none); next remembers where the last call stopped.
    std::uint32_t firstFrom(const std::vector<std::uint32_t>& list, std::size_t& next) const;
    void walkBlock(std::uint32_t block);
    // One statement; returns the position of the next one to look at.
    std::uint32_t step(std::uint32_t i);
    // Whether a Host or Match line applies; never in a file included where nothing applied.
    Truth blockTruth(const Statement& statement);
    Truth evaluateMatch(const Statement& statement);
    // The host name a Match host criterion sees before the final pass: HostName with %h filled in.
    const std::string& matchHostName();

    const SSHConfigResolver& resolver;
    Walk& state;
    Resolution& result;
    const std::string_view hostForHostLines;
    const bool finalPass;
    const std::uint32_t end;

    std::string expandedForMatch;
    bool expandedFor = false; // whether expandedForMatch holds the expansion of the current HostName

    Truth active = Truth::yes;
    Truth ceiling = Truth::yes; // lines of a file included where nothing applied never apply
    std::vector<std::pair<Truth, Truth>> included;

    std::vector<std::uint32_t> named;
    std::vector<std::uint32_t> hostMatches;
    int hostMatchesFor = -1; // 0: the name as it stood; 1: an uncertain name; -1: not looked up yet
    bool hostMatchesSet = false;

    std::uint32_t position = 0;
    std::size_t nextGeneral = 0;
    std::size_t nextNamed = 0;
    std::size_t nextHostMatch = 0;
};

void SSHConfigResolver::walk(Walk& state, std::string_view hostForHostLines, bool finalPass) const
{
    Pass(*this, state, hostForHostLines, finalPass).run();
}

SSHConfigResolver::Pass::Pass(const SSHConfigResolver& resolver, Walk& state, std::string_view hostForHostLines,
                              bool finalPass)
    : resolver(resolver)
    , state(state)
    , result(*state.result)
    , hostForHostLines(hostForHostLines)
    , finalPass(finalPass)
    , end(static_cast<std::uint32_t>(resolver.m_statements.size()))
{
    findNamedBlocks();
}

void SSHConfigResolver::Pass::run()
{
    for (;;) {
        if (findHostMatches())
            nextHostMatch = std::lower_bound(hostMatches.begin(), hostMatches.end(), position) - hostMatches.begin();
        const std::uint32_t general = firstFrom(resolver.m_general, nextGeneral);
        const std::uint32_t block = std::min(firstFrom(named, nextNamed), firstFrom(hostMatches, nextHostMatch));
        if (general == end && block == end)
            break;
        if (block < general)
            walkBlock(block);
        else
            position = step(general);
    }
}

void SSHConfigResolver::Pass::findNamedBlocks()
{
    resolver.m_hostLines.find(hostForHostLines, named);
    resolver.m_matchOriginalHosts.find(state.destination, named);
    sortUnique(named);
}

bool SSHConfigResolver::Pass::findHostMatches()
{
    const int now = result.hostName.uncertain ? 1 : 0;
    if (now == hostMatchesFor && (now == 1 || hostMatchesSet == result.hostName.isSet))
        return false;
    hostMatchesFor = now;
    hostMatchesSet = result.hostName.isSet;
    hostMatches.clear();
    if (now == 1)
        hostMatches = resolver.m_matchHostBlocks; // each may apply
    else
        resolver.m_matchHosts.find(matchHostName(), hostMatches);
    sortUnique(hostMatches);
    return true;
}

std::uint32_t SSHConfigResolver::Pass::firstFrom(const std::vector<std::uint32_t>& list, std::size_t& next) const
{
    while (next < list.size() && list[next] < position)
        ++next;
    return next < list.size() ? list[next] : end;
}

void SSHConfigResolver::Pass::walkBlock(std::uint32_t block)
{
    const std::uint32_t blockEnd = resolver.m_statements[block].skipTo;
    for (std::uint32_t i = block; i < blockEnd;)
        i = step(i);
    position = std::max(blockEnd, block + 1);
}

std::uint32_t SSHConfigResolver::Pass::step(std::uint32_t i)
{
    const Statement& statement = resolver.m_statements[i];
    switch (statement.kind) {
    case Kind::enterInclude:
        included.emplace_back(active, ceiling);
        ceiling = both(ceiling, active);
        return i + 1;
    case Kind::leaveInclude:
        std::tie(active, ceiling) = included.back();
        included.pop_back();
        return i + 1;
    case Kind::host:
    case Kind::match:
        active = both(blockTruth(statement), ceiling);
        return active == Truth::no ? statement.skipTo : i + 1;
    case Kind::directive:
        break;
    }
    if (active != Truth::no)
        resolver.apply(state, statement, i, active == Truth::maybe);
    return i + 1;
}

Truth SSHConfigResolver::Pass::blockTruth(const Statement& statement)
{
    if (ceiling == Truth::no)
        return Truth::no;
    if (statement.kind == Kind::match)
        return evaluateMatch(statement);
    return truthOf(hostPatternsMatch(statement.words, hostForHostLines));
}

Truth SSHConfigResolver::Pass::evaluateMatch(const Statement& statement)
{
    Truth truth = Truth::yes;
    for (std::size_t i = 0; i + 1 < statement.words.size(); i += 2) {
        const bool negate = statement.words[i].front() == '!';
        const std::string& argument = statement.words[i + 1];
        Truth criterion = Truth::maybe;
        switch (statement.words[i][negate ? 1 : 0]) {
        case 'a':
            criterion = Truth::yes;
            break;
        case 'c':
        case 'f':
            criterion = truthOf(finalPass);
            break;
        case 'h':
            criterion = result.hostName.uncertain ? Truth::maybe
                                                  : truthOf(matchPatternList(matchHostName(), argument, true));
            break;
        case 'o':
            criterion = truthOf(matchPatternList(state.destination, argument, true));
            break;
        case 'u':
            criterion = result.user.uncertain ? Truth::maybe
                                              : truthOf(matchPatternList(
                                                    result.user.isSet ? result.user.text : resolver.m_context.localUser,
                                                    argument, false));
            break;
        case 'l':
            criterion = truthOf(matchPatternList(resolver.m_context.localUser, argument, false));
            break;
        default: // exec
            if (truth == Truth::no)
                continue; // ssh runs no command once the line has failed
        }
        truth = both(truth, negated(criterion, negate));
    }
    return truth;
}

const std::string& SSHConfigResolver::Pass::matchHostName()
{
    if (!result.hostName.isSet)
        return state.destination;
    if (finalPass)
        return result.hostName.text;
    if (!expandedFor) {
        expandedForMatch = expandHostName(result.hostName.text, state.destination);
        expandedFor = true;
    }
    return expandedForMatch;
}

void SSHConfigResolver::apply(Walk& state, const Statement& statement, std::uint32_t index, bool uncertain) const
{
    Resolution& result = *state.result;
    const std::string& value = statement.words.front();
    if (statement.key >= Key::canonicalize && statement.key <= Key::canonicalPermittedCNAMEs) {
        Walk::FirstWord& setting = statement.key == Key::canonicalize       ? state.canonicalize
                                   : statement.key == Key::canonicalDomains ? state.canonicalDomains
                                   : statement.key == Key::canonicalFallbackLocal ? state.canonicalFallbackLocal
                                                                                  : state.canonicalPermittedCNAMEs;
        if (setting.isSet)
            return;
        if (uncertain) {
            setting.maybeAt = std::min(setting.maybeAt, index);
            return;
        }
        setting.isSet = true;
        setting.word = lowered(value);
        setting.at = index;
        return;
    }
    if (statement.key == Key::ignoreUnknown) {
        // One that may apply is taken as in force: a refusal it might spare is not told.
        if (state.ignoreUnknownAt == UINT32_MAX) {
            state.ignoreUnknownAt = index;
            state.ignoreUnknown = value;
        }
        return;
    }
    if (statement.key >= Key::identityAgent) {
        applyExpanded(state, statement, index, uncertain);
        return;
    }
    Value& field = state.field(statement.key);
    bool blocked = field.isSet;
    if (statement.key == Key::proxyJump)
        blocked = blocked || result.proxyCommand.isSet;
    if (statement.key == Key::proxyCommand)
        blocked = blocked || (result.proxyJump.isSet && !result.proxyJump.text.empty());
    if (blocked)
        return;
    if (uncertain) {
        // The first such line is the one the user is told of.
        auto mayGive = [&](Value& given, std::optional<std::string> text) {
            if (given.uncertain)
                return;
            given.uncertain = true;
            given.uncertainSource = sourceOf(index);
            given.uncertainText = std::move(text);
        };
        mayGive(field, value);
        if (statement.key == Key::proxyJump)
            mayGive(result.proxyCommand, std::nullopt);
        if (statement.key == Key::proxyCommand)
            mayGive(result.proxyJump, std::nullopt);
        return;
    }
    field.text = value;
    field.isSet = true;
    field.source = sourceOf(index);
    if (statement.key == Key::proxyJump)
        state.proxyJumpAt = index;
}

void SSHConfigResolver::applyExpanded(Walk& state, const Statement& statement, std::uint32_t index, bool uncertain) const
{
    const std::string& first = statement.words.front();
    if (statement.key == Key::clearAllForwardings) {
        if (state.clearsForwardsSet)
            return;
        if (uncertain) {
            state.clearsForwards = Truth::maybe; // a later line may still decide
            return;
        }
        state.clearsForwardsSet = true;
        const std::string word = lowered(first);
        if (state.clearsForwards != Truth::maybe)
            state.clearsForwards = truthOf(word == "yes" || word == "true");
        return;
    }
    if (statement.key == Key::forward) {
        // Every forward that applies is kept, in either pass.
        if (uncertain || !state.forwardRefusal.empty())
            return;
        for (const std::string& path : statement.words)
            if (std::string why = badToken(path, connectionTokens, statement.text); !why.empty()) {
                state.forwardRefusal = refusalAt(sourceOf(index), why);
                return;
            }
        return;
    }
    // ForwardAgent's switch words leave its socket path to a later line.
    if (statement.key == Key::forwardAgent && isFlagWord(lowered(first)))
        return;
    const unsigned bit = 1u << static_cast<unsigned>(statement.key);
    if (state.expandedSet & bit)
        return; // the first value wins
    state.expandedSet |= bit;
    if (uncertain || !state.expansionRefusal.empty())
        return;
    const std::size_t count = statement.key == Key::userKnownHostsFile ? statement.words.size() : 1;
    for (std::size_t i = 0; i < count; ++i)
        if (std::string why = badToken(statement.words[i], connectionTokens, statement.text); !why.empty()) {
            state.expansionRefusal = refusalAt(sourceOf(index), why);
            return;
        }
}

std::string SSHConfigResolver::jumpLoop(const Walk& state) const
{
    // ssh refuses to reach a destination through itself: the jump's last hop
    // names the host name it connects to, on its port (22 unless the hop
    // gives one), as its user (the connection's unless the hop gives one).
    const Resolution& result = *state.result;
    const Value& jump = result.proxyJump;
    if (state.proxyJumpAt == UINT32_MAX || !jump.isSet || jump.uncertain || result.hostName.uncertain
        || result.port.uncertain)
        return {};
    const std::vector<std::string>& hop = m_statements[state.proxyJumpAt].words;
    if (hop.size() < 4)
        return {}; // none
    const std::string& host = hop[1];
    const std::string& user = hop[2];
    const int port = std::stoi(hop[3]);
    if (host != result.hostName.text || (port > 0 ? port : 22) != result.portNumber())
        return {};
    if (!user.empty()) {
        const std::string& own = result.user.isSet ? result.user.text : m_context.localUser;
        if (result.user.uncertain || user != own) // as written: ssh has not filled in a User's tokens yet
            return {};
    }
    return refusalAt(jump.source, "ProxyJump 的跳板机 " + host + " 就是目标主机本身 (jumphost loop via " + host + ")");
}

} // namespace tw
