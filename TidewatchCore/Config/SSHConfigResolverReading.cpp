#include "TidewatchCore/Config/SSHConfigResolver.h"

#include "TidewatchCore/Config/ConfigFileCache.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SSHConfigSyntax.h"
#include "TidewatchCore/Config/SSHValueRules.h"
#include "TidewatchCore/Files/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace tw {

using namespace SSHValueRules;

namespace {

// ssh's splitter for the words of a Match line, which is not the one for
// other lines: a word ends at a blank, at a '"' or at one '=' (blanks around
// it skipped); a '"' anywhere in a word drops and starts a quoted run to the
// next '"', which ends the word (so h"1" is h1, and "h"1 two words). None when
// the words are used up or a quote has no match.
class MatchWords {
public:
    explicit MatchWords(std::string_view rest)
        : m_buffer(rest)
    {
        m_at = m_buffer.data(); // the string's terminating NUL ends the scan
    }

    std::optional<std::string> next()
    {
        static constexpr const char* blanks = " \t\r\n";
        if (m_at == nullptr)
            return std::nullopt;
        char* const word = m_at;
        m_at = std::strpbrk(m_at, " \t\r\n\"=");
        if (m_at == nullptr)
            return std::string(word);
        if (*m_at == '"') {
            std::memmove(m_at, m_at + 1, std::strlen(m_at)); // the NUL moves too
            m_at = std::strchr(m_at, '"');
            if (m_at == nullptr)
                return std::nullopt;
            *m_at = '\0';
            m_at += std::strspn(m_at + 1, blanks) + 1;
            return std::string(word);
        }
        const bool equals = *m_at == '=';
        *m_at = '\0';
        m_at += std::strspn(m_at + 1, blanks) + 1;
        if (!equals && *m_at == '=')
            m_at += std::strspn(m_at + 1, blanks) + 1;
        return std::string(word);
    }

private:
    std::string m_buffer;
    char* m_at = nullptr;
};

// The criteria of a Match line as (attribute, argument) pairs, the attribute
// in lower case keeping a leading "!"; none when ssh rejects the line (why in error).
std::optional<std::vector<std::string>> matchCriteria(std::string_view rest, std::string& error)
{
    MatchWords words(rest);
    std::vector<std::string> pairs;
    int attributes = 0;
    for (;;) {
        const std::optional<std::string> word = words.next();
        if (!word || word->empty() || word->front() == '#')
            break;
        std::string attribute = lowered(*word);
        const std::string_view name = std::string_view(attribute).substr(attribute.front() == '!' ? 1 : 0);
        if (name == "all") {
            const std::optional<std::string> after = words.next();
            if (attributes > 1 || (after && !after->empty() && after->front() != '#')) {
                error = "'all' 不能与其他 Match 条件同用";
                return std::nullopt;
            }
            pairs.push_back(std::move(attribute));
            pairs.emplace_back();
            return pairs;
        }
        ++attributes;
        if (name == "canonical" || name == "final") {
            pairs.push_back(std::move(attribute));
            pairs.emplace_back();
            continue;
        }
        std::optional<std::string> argument = words.next();
        if (!argument || argument->empty() || argument->front() == '#') {
            error = "Match " + std::string(name) + " 缺少条件";
            return std::nullopt;
        }
        if (name != "exec" && name != "host" && name != "originalhost" && name != "user" && name != "localuser") {
            error = "ssh 不支持 Match 条件 " + *word;
            return std::nullopt;
        }
        pairs.push_back(std::move(attribute));
        pairs.push_back(std::move(*argument));
    }
    if (attributes == 0) {
        error = "Match 没有条件";
        return std::nullopt;
    }
    return pairs;
}

// What reading does with a keyword's line.
enum class Role : std::uint8_t {
    other, // read by ssh, not followed here
    host,
    match,
    include,
    hostName,
    user,
    identityFile,
    port,
    canonicalize,
    canonicalLookup, // CanonicalDomains, CanonicalizeFallbackLocal, CanonicalizePermittedCNAMEs
    ignoreUnknown,
    serverAliveInterval,
    connectTimeout,
    serverAliveCountMax,
    controlMaster,
    controlPath,
    controlPersist,
    proxyJump,
    proxyCommand,
    remoteCommand,
    identityAgent,
    forwardAgent,
    userKnownHostsFile,
    forward,
    clearAllForwardings,
};

struct Keyword {
    std::string_view name;
    Role role = Role::other;
};

// Every keyword this ssh reads, the deprecated and unsupported ones it passes
// over silently included: the names it does not call a bad configuration
// option, found by asking it about each name it carries, its manual gives and
// "ssh -G" prints. Lower case, sorted.
using R = Role;
constexpr Keyword knownKeywords[] = {
    {"addkeystoagent"}, {"addressfamily"}, {"afstokenpassing"}, {"batchmode"}, {"bindaddress"}, {"bindinterface"},
    {"canonicaldomains", R::canonicalLookup}, {"canonicalizefallbacklocal", R::canonicalLookup},
    {"canonicalizehostname", R::canonicalize}, {"canonicalizemaxdots"},
    {"canonicalizepermittedcnames", R::canonicalLookup}, {"casignaturealgorithms"}, {"certificatefile"},
    {"challengeresponseauthentication"}, {"checkhostip"}, {"cipher"}, {"ciphers"},
    {"clearallforwardings", R::clearAllForwardings}, {"compression"}, {"compressionlevel"}, {"connectionattempts"},
    {"connecttimeout", R::connectTimeout}, {"controlmaster", R::controlMaster}, {"controlpath", R::controlPath},
    {"controlpersist", R::controlPersist}, {"dsaauthentication"}, {"dynamicforward", R::forward},
    {"enableescapecommandline"}, {"enablesshkeysign"}, {"escapechar"}, {"exitonforwardfailure"}, {"fallbacktorsh"},
    {"fingerprinthash"}, {"forkafterauthentication"}, {"forwardagent", R::forwardAgent}, {"forwardx11"},
    {"forwardx11timeout"}, {"forwardx11trusted"}, {"gatewayports"}, {"globalknownhostsfile"},
    {"globalknownhostsfile2"}, {"gssapiauthentication"}, {"gssapiclientidentity"}, {"gssapidelegatecredentials"},
    {"gssapikexalgorithms"}, {"gssapikeyexchange"}, {"gssapirenewalforcesrekey"}, {"gssapiserveridentity"},
    {"gssapitrustdns"}, {"hashknownhosts"}, {"host", R::host}, {"hostbasedacceptedalgorithms"},
    {"hostbasedauthentication"}, {"hostbasedkeytypes"}, {"hostkeyalgorithms"}, {"hostkeyalias"},
    {"hostname", R::hostName}, {"identitiesonly"}, {"identityagent", R::identityAgent},
    {"identityfile", R::identityFile}, {"identityfile2"}, {"ignoreunknown", R::ignoreUnknown},
    {"include", R::include}, {"ipqos"}, {"kbdinteractiveauthentication"}, {"kbdinteractivedevices"},
    {"kerberosauthentication"}, {"kerberostgtpassing"}, {"kexalgorithms"}, {"knownhostscommand"}, {"localcommand"},
    {"localforward", R::forward}, {"loglevel"}, {"logverbose"}, {"macs"}, {"match", R::match},
    {"nohostauthenticationforlocalhost"}, {"numberofpasswordprompts"}, {"passwordauthentication"},
    {"permitlocalcommand"}, {"permitremoteopen"}, {"pkcs11provider"}, {"port", R::port}, {"preferredauthentications"},
    {"protocol"}, {"protocolkeepalives"}, {"proxycommand", R::proxyCommand}, {"proxyjump", R::proxyJump},
    {"proxyusefdpass"}, {"pubkeyacceptedalgorithms"}, {"pubkeyacceptedkeytypes"}, {"pubkeyauthentication"},
    {"rekeylimit"}, {"remotecommand", R::remoteCommand}, {"remoteforward", R::forward}, {"requesttty"},
    {"requiredrsasize"}, {"revokedhostkeys"}, {"rhostsauthentication"}, {"rhostsrsaauthentication"},
    {"securitykeyprovider"}, {"sendenv"}, {"serveralivecountmax", R::serverAliveCountMax},
    {"serveraliveinterval", R::serverAliveInterval}, {"sessiontype"}, {"setenv"}, {"setuptimeout"},
    {"skeyauthentication"}, {"smartcarddevice"}, {"stdinnull"}, {"streamlocalbindmask"}, {"streamlocalbindunlink"},
    {"stricthostkeychecking"}, {"syslogfacility"}, {"tcpkeepalive"}, {"tisauthentication"}, {"tunnel"},
    {"tunneldevice"}, {"updatehostkeys"}, {"useblacklistedkeys"}, {"useprivilegedport"}, {"user", R::user},
    {"userknownhostsfile", R::userKnownHostsFile}, {"userknownhostsfile2"}, {"useroaming"}, {"usersh"},
    {"verifyhostkeydns"}, {"visualhostkey"}, {"xauthlocation"},
};
static_assert(std::is_sorted(std::begin(knownKeywords), std::end(knownKeywords),
                             [](const Keyword& a, const Keyword& b) { return a.name < b.name; }));

// The role of a lower-case keyword; none when this ssh doesn't know it.
// Every line of every file read asks, so the answer is one hash away.
std::optional<Role> roleOf(std::string_view keyword)
{
    static const std::unordered_map<std::string_view, Role> roles = [] {
        std::unordered_map<std::string_view, Role> byName;
        for (const Keyword& entry : knownKeywords)
            byName.emplace(entry.name, entry.role);
        return byName;
    }();
    const auto found = roles.find(keyword);
    if (found == roles.end())
        return std::nullopt;
    return found->second;
}

// A runaway Include web is refused long before it could fill memory.
constexpr std::size_t fileLimit = 4096;

} // namespace

// One file's reading, line by line: the block its lines stand under, and
// the buffers every line's words share.
struct SSHConfigResolver::Reader {
    // A line trimmed, its keyword as written and in lower case, and the value after it.
    struct Line {
        std::string_view text;
        std::string_view written;
        std::string_view keyword;
        std::string_view rest;
    };

    Reader(SSHConfigResolver& resolver, std::uint32_t file, int depth)
        : resolver(resolver)
        , file(file)
        , depth(depth)
    {
    }

    void readLines(std::string_view text);
    void readLine(std::string_view text);
    // None for a blank line or a comment.
    std::optional<Line> split(std::string_view text);
    // ssh splits every line into words, and refuses an unclosed quote in
    // any; the words themselves are kept only where they are read.
    bool splitWords(std::string_view rest, std::optional<Role> role);
    void noteUnknown(const Line& line);
    void readKeyword(const Line& line, Role role);

    void startMatch(const Line& line);
    // What a walk reads of a Match line's criteria.
    void markCriteria(std::vector<std::string>& criteria);
    void startHost(const Line& line);
    void startBlock(Statement statement);
    // The block read last ends where the statements read so far do.
    void endBlock();

    void readInclude();
    void include(const std::string& path);

    void readDirective(const Line& line, Role role);
    // Fills statement from the line of a directive; false when the line
    // leaves nothing to follow (ssh refuses it, or its value leaves the
    // setting to a later line).
    bool readValue(const Line& line, Role role, Statement& statement);
    bool readWord(const Line& line, Role role, Statement& statement);
    // What decides whether ssh looks a name up: the first word, lower case.
    bool readCanonicalLookup(const Line& line, Statement& statement);
    bool readTime(const Line& line, Role role, Statement& statement);
    bool readCount(const Line& line, Statement& statement);
    bool readControlMaster(const Line& line, Statement& statement);
    bool readControlPath(const Line& line, Statement& statement);
    bool readControlPersist(const Line& line, Statement& statement);
    bool readJump(const Line& line, Statement& statement);
    bool readCommand(const Line& line, Role role, Statement& statement);
    bool readForward(const Line& line, Statement& statement);
    bool readExpanded(const Line& line, Role role, Statement& statement);
    // Whether the line holds the one word a directive takes.
    bool single(const Line& line);

    void refuse(const std::string& why);
    // A statement of this file at this line.
    Statement here() const;

    SSHConfigResolver& resolver;
    const std::uint32_t file;
    const int depth;
    std::uint32_t block = noBlock;
    // Inside a Host block none of the names read for matches.
    bool passingOver = false;
    int lineNumber = 0;
    // Kept from line to line, so a line's words cost no room of their own.
    std::vector<std::string> words;
    std::string scratch;
    // Every keyword this ssh knows fits the buffer; a longer one is lowered all the same.
    char lowerBuffer[40];
    std::string longKeyword;
};

bool SSHConfigResolver::isKnownKeyword(std::string_view keyword)
{
    return roleOf(lowered(keyword)).has_value();
}

void SSHConfigResolver::read(std::string_view text, std::uint32_t file, int depth)
{
    Reader reader(*this, file, depth);
    reader.readLines(text);
    reader.endBlock();
}

void SSHConfigResolver::Reader::readLines(std::string_view text)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++lineNumber;
        ++resolver.m_linesRead;
        readLine(line);
    }
}

void SSHConfigResolver::Reader::readLine(std::string_view text)
{
    const std::optional<Line> line = split(text);
    if (!line)
        return;
    if (passingOver && line->keyword != "host" && line->keyword != "match") {
        // No walk for the names enters the block, but a line ssh reads
        // whatever block it stands in would have to be read.
        const std::optional<Role> role = roleOf(line->keyword);
        if (line->rest.empty() || !role || *role == Role::include || !splitWords(line->rest, role))
            resolver.m_passedOverMatters = true;
        return;
    }
    if (line->rest.empty()) {
        refuse("\"" + std::string(line->keyword) + "\" 后没有值");
        return;
    }
    const std::optional<Role> role = roleOf(line->keyword);
    if (!splitWords(line->rest, role)) {
        refuse("引号未闭合");
        return;
    }
    if (!role)
        noteUnknown(*line);
    else if (*role != Role::other)
        readKeyword(*line, *role);
}

std::optional<SSHConfigResolver::Reader::Line> SSHConfigResolver::Reader::split(std::string_view text)
{
    while (!text.empty() && (isSpace(text.back()) || text.back() == '\f'))
        text.remove_suffix(1);
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    std::size_t keywordEnd = 0;
    while (keywordEnd < text.size() && !isSpace(text[keywordEnd]) && text[keywordEnd] != '=' && text[keywordEnd] != '"')
        ++keywordEnd;
    if (keywordEnd == 0 || text.front() == '#')
        return std::nullopt;
    Line line;
    line.text = text;
    line.written = text.substr(0, keywordEnd);
    if (line.written.size() <= sizeof lowerBuffer) {
        for (std::size_t i = 0; i < line.written.size(); ++i)
            lowerBuffer[i] = lower(line.written[i]);
        line.keyword = std::string_view(lowerBuffer, line.written.size());
    } else {
        longKeyword = lowered(line.written);
        line.keyword = longKeyword;
    }
    std::string_view rest = text.substr(keywordEnd);
    while (!rest.empty() && isSpace(rest.front()))
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        while (!rest.empty() && isSpace(rest.front()))
            rest.remove_prefix(1);
    }
    line.rest = rest;
    return line;
}

bool SSHConfigResolver::Reader::splitWords(std::string_view rest, std::optional<Role> role)
{
    const bool wordsRead = role && *role != Role::other && *role != Role::match && *role != Role::proxyJump
        && *role != Role::proxyCommand && *role != Role::remoteCommand;
    words.clear();
    return wordsRead ? SSHConfigEngine::splitConfigWords(rest, words)
                     : SSHConfigEngine::syntax::forEachWord(rest, scratch, [](std::string_view) { return true; });
}

void SSHConfigResolver::Reader::noteUnknown(const Line& line)
{
    // A byte order mark is part of the first keyword to ssh.
    const bool mark = line.keyword.substr(0, 3) == "\xEF\xBB\xBF";
    resolver.m_unknown.push_back(Unknown{static_cast<std::uint32_t>(resolver.m_statements.size()),
                                         resolver.m_linesRead, std::string(line.keyword),
                                         resolver.m_files[file] + " 第 " + std::to_string(lineNumber) + " 行: "
                                             + (mark ? std::string("行首有字节顺序标记 (BOM)，ssh 不认识这一行")
                                                     : "ssh 不认识配置项 \"" + std::string(line.written) + "\"")});
}

void SSHConfigResolver::Reader::readKeyword(const Line& line, Role role)
{
    switch (role) {
    case Role::match:
        startMatch(line);
        return;
    case Role::host:
        startHost(line);
        return;
    case Role::include:
        readInclude();
        return;
    default:
        readDirective(line, role);
    }
}

void SSHConfigResolver::Reader::startMatch(const Line& line)
{
    passingOver = false;
    Statement statement = here();
    std::string error;
    auto criteria = matchCriteria(line.rest, error);
    if (!criteria) {
        refuse(error);
        criteria = std::vector<std::string>{"!all", ""}; // a block that never applies
    }
    markCriteria(*criteria);
    statement.kind = Kind::match;
    statement.words = std::move(*criteria);
    statement.text = std::string(line.text);
    startBlock(std::move(statement));
}

void SSHConfigResolver::Reader::markCriteria(std::vector<std::string>& criteria)
{
    for (std::size_t i = 0; i < criteria.size(); i += 2) {
        const std::string& attribute = criteria[i];
        const std::string_view name = std::string_view(attribute).substr(attribute.front() == '!' ? 1 : 0);
        // Negated or not, the line asks for the final pass.
        resolver.m_wantsFinalPass = resolver.m_wantsFinalPass || name == "final";
        // ssh expands the command of every exec it meets, whether it runs it or not.
        if (name == "exec")
            if (std::string why = badToken(criteria[i + 1], connectionTokens, "Match exec"); !why.empty())
                refuse(why);
        // A walk tells the criteria apart by one letter.
        const char letter = name == "originalhost" ? 'o' : name == "localuser" ? 'l' : name.front();
        criteria[i] = attribute.front() == '!' ? std::string{'!', letter} : std::string(1, letter);
    }
}

void SSHConfigResolver::Reader::startHost(const Line& line)
{
    passingOver = resolver.m_readFor
        && std::none_of(resolver.m_readFor->begin(), resolver.m_readFor->end(),
                        [&](const std::string& name) { return hostPatternsMatch(words, name); });
    if (passingOver) {
        endBlock();
        block = noBlock;
        return;
    }
    Statement statement = here();
    statement.kind = Kind::host;
    statement.text = std::string(line.text);
    statement.words = std::move(words);
    resolver.m_hostPatternsRead += statement.words.size();
    startBlock(std::move(statement));
}

void SSHConfigResolver::Reader::startBlock(Statement statement)
{
    endBlock();
    block = static_cast<std::uint32_t>(resolver.m_statements.size());
    resolver.m_statements.push_back(std::move(statement));
}

void SSHConfigResolver::Reader::endBlock()
{
    if (block != noBlock)
        resolver.m_statements[block].skipTo = static_cast<std::uint32_t>(resolver.m_statements.size());
}

void SSHConfigResolver::Reader::readInclude()
{
    if (std::any_of(words.begin(), words.end(), [](const std::string& word) { return word.empty(); })) {
        refuse("Include 的参数为空");
        return;
    }
    for (const std::string& argument : words) {
        resolver.m_includePatterns.push_back(includePattern(argument, resolver.m_context.home));
        // Past the limit nothing more is read, so nothing more is looked for.
        if (resolver.m_files.size() >= fileLimit) {
            refuse("Include 嵌套过深");
            continue;
        }
        // One look at the folder per argument: thousands of lines naming the
        // same pattern see the same files (ssh would read them each time).
        auto globbed = resolver.m_globbed.find(argument);
        if (globbed == resolver.m_globbed.end())
            globbed = resolver.m_globbed.emplace(argument, includeFiles(argument, resolver.m_context.home)).first;
        for (const std::string& path : globbed->second)
            include(path);
    }
}

void SSHConfigResolver::Reader::include(const std::string& path)
{
    if (depth + 1 > includeDepthLimit || resolver.m_files.size() >= fileLimit) {
        refuse("Include 嵌套过深");
        return;
    }
    // A file read before and unchanged since is not read again.
    const ConfigFileCache::Read read = ConfigFileCache::shared().read(path);
    const int error = read.error;
    const std::shared_ptr<const std::string>& included = read.text;
    if (!included) {
        // ssh passes over a match that is gone (a dangling
        // link) and reads a folder or a device as empty; a
        // file it cannot open ends its reading of the whole
        // configuration, wherever the Include stands.
        if (error != ENOENT && error != EISDIR && error != EINVAL)
            refuse("无法读取 " + path + "：" + SSHConfigEngine::configurationReadProblem(error));
        return;
    }
    const auto index = static_cast<std::uint32_t>(resolver.m_files.size());
    resolver.m_files.push_back(path);
    Statement enter;
    enter.kind = Kind::enterInclude;
    enter.file = file;
    enter.line = static_cast<std::uint32_t>(lineNumber);
    resolver.m_statements.push_back(std::move(enter));
    resolver.read(*included, index, depth + 1);
    Statement leave;
    leave.kind = Kind::leaveInclude;
    leave.file = file;
    resolver.m_statements.push_back(std::move(leave));
}

void SSHConfigResolver::Reader::readDirective(const Line& line, Role role)
{
    Statement statement = here();
    statement.block = block;
    if (readValue(line, role, statement))
        resolver.m_statements.push_back(std::move(statement));
}

bool SSHConfigResolver::Reader::readValue(const Line& line, Role role, Statement& statement)
{
    switch (role) {
    case Role::hostName:
    case Role::user:
    case Role::identityFile:
    case Role::port:
    case Role::canonicalize:
    case Role::ignoreUnknown:
        return readWord(line, role, statement);
    case Role::canonicalLookup:
        return readCanonicalLookup(line, statement);
    case Role::serverAliveInterval:
    case Role::connectTimeout:
        return readTime(line, role, statement);
    case Role::serverAliveCountMax:
        return readCount(line, statement);
    case Role::controlMaster:
        return readControlMaster(line, statement);
    case Role::controlPath:
        return readControlPath(line, statement);
    case Role::controlPersist:
        return readControlPersist(line, statement);
    case Role::proxyJump:
        return readJump(line, statement);
    case Role::proxyCommand:
    case Role::remoteCommand:
        return readCommand(line, role, statement);
    case Role::forward:
        return readForward(line, statement);
    case Role::identityAgent:
    case Role::forwardAgent:
    case Role::userKnownHostsFile:
    case Role::clearAllForwardings:
        return readExpanded(line, role, statement);
    default:
        return false;
    }
}

bool SSHConfigResolver::Reader::readWord(const Line& line, Role role, Statement& statement)
{
    if (!single(line))
        return false;
    if (role == Role::port) {
        const std::optional<int> number = portOf(words.front());
        if (!number) {
            refuse("端口 '" + words.front() + "' 无效");
            return false;
        }
        words.front() = std::to_string(*number); // as ssh reads it
    }
    statement.key = role == Role::hostName ? Key::hostName
        : role == Role::user               ? Key::user
        : role == Role::identityFile       ? Key::identityFile
        : role == Role::port               ? Key::port
        : role == Role::ignoreUnknown      ? Key::ignoreUnknown
                                           : Key::canonicalize;
    statement.words.push_back(std::move(words.front()));
    return true;
}

bool SSHConfigResolver::Reader::readCanonicalLookup(const Line& line, Statement& statement)
{
    if (words.empty())
        return false;
    statement.key = line.keyword == "canonicaldomains"            ? Key::canonicalDomains
                    : line.keyword == "canonicalizefallbacklocal" ? Key::canonicalFallbackLocal
                                                                  : Key::canonicalPermittedCNAMEs;
    statement.words.push_back(lowered(words.front()));
    return true;
}

bool SSHConfigResolver::Reader::readTime(const Line& line, Role role, Statement& statement)
{
    if (!single(line))
        return false;
    if (words.front() == "none")
        return false; // leaves the value to a later line
    const std::optional<std::int64_t> seconds = timeSeconds(words.front());
    if (!seconds) {
        refuse("时间 '" + words.front() + "' 无效");
        return false;
    }
    statement.key = role == Role::connectTimeout ? Key::connectTimeout : Key::serverAliveInterval;
    statement.words.push_back(std::to_string(*seconds));
    return true;
}

bool SSHConfigResolver::Reader::readCount(const Line& line, Statement& statement)
{
    if (!single(line))
        return false;
    const std::optional<std::int64_t> count = countOf(words.front());
    if (!count) {
        refuse("ServerAliveCountMax '" + words.front() + "' 无效");
        return false;
    }
    statement.key = Key::serverAliveCountMax;
    statement.words.push_back(std::to_string(*count));
    return true;
}

bool SSHConfigResolver::Reader::readControlMaster(const Line& line, Statement& statement)
{
    if (!single(line))
        return false;
    std::string word = lowered(words.front());
    if (!isControlMasterWord(word)) {
        refuse("ControlMaster '" + words.front() + "' 无效");
        return false;
    }
    statement.key = Key::controlMaster;
    statement.words.push_back(std::move(word));
    return true;
}

bool SSHConfigResolver::Reader::readControlPath(const Line& line, Statement& statement)
{
    if (!single(line))
        return false;
    statement.key = Key::controlPath;
    statement.words.emplace_back(lowered(words.front()) == "none" ? std::string() : std::move(words.front()));
    return true;
}

bool SSHConfigResolver::Reader::readControlPersist(const Line& line, Statement& statement)
{
    if (!single(line))
        return false;
    // Compared as ssh compares them: the words in lower case only.
    const std::string& word = words.front();
    if (word != "yes" && word != "true" && word != "no" && word != "false" && !timeSeconds(word)) {
        refuse("ControlPersist '" + word + "' 无效");
        return false;
    }
    statement.key = Key::controlPersist;
    statement.words.push_back(word);
    return true;
}

namespace {

// The value of a jump or command line: the whole rest of the line.
std::string_view commandValue(std::string_view rest)
{
    while (!rest.empty() && (isSpace(rest.front()) || rest.front() == '='))
        rest.remove_prefix(1);
    return rest;
}

} // namespace

bool SSHConfigResolver::Reader::readJump(const Line& line, Statement& statement)
{
    const std::string_view value = commandValue(line.rest);
    // Only the whole rest of the line is the word none: "none #
    // direct" is a jump through a host named none. ssh checks
    // every jump line it reads, whether it applies or not.
    statement.key = Key::proxyJump;
    if (lowered(value) == "none") {
        statement.words.emplace_back();
        return true;
    }
    std::string printed;
    const std::optional<JumpHop> last = parseJump(value, printed);
    if (!last) {
        refuse("ProxyJump '" + std::string(value) + "' 无效");
        return false;
    }
    statement.words = {std::move(printed), last->host, last->user, std::to_string(last->port)};
    return true;
}

bool SSHConfigResolver::Reader::readCommand(const Line& line, Role role, Statement& statement)
{
    const std::string_view value = commandValue(line.rest);
    if (role == Role::proxyCommand) {
        statement.key = Key::proxyCommand;
    } else {
        // The whole rest of the line, a "#" and what follows it too.
        statement.key = Key::remoteCommand;
        statement.text = std::string(line.written);
    }
    statement.words.emplace_back(lowered(value) == "none" ? std::string_view() : value);
    return true;
}

bool SSHConfigResolver::Reader::readForward(const Line& line, Statement& statement)
{
    // A LocalForward takes a listen and a target word, a
    // RemoteForward one or two, a DynamicForward one; ssh refuses a
    // line with more, or with a word missing, wherever it stands.
    const bool dynamic = line.keyword == "dynamicforward";
    const bool local = line.keyword == "localforward";
    if (words.size() > (dynamic ? 1u : 2u)) {
        refuse(std::string(line.keyword) + " 行尾有多余的参数");
        return false;
    }
    if (words.empty() || words.front().empty() || (local && (words.size() < 2 || words[1].empty()))) {
        refuse(std::string(line.keyword) + " 缺少值");
        return false;
    }
    // Only socket paths are expanded, and a path has a '/'; the
    // lines' other faults are left to ssh, as for the three below.
    statement.key = Key::forward;
    for (std::string& word : words)
        if (word.find('/') != std::string::npos)
            statement.words.push_back(std::move(word));
    if (statement.words.empty())
        return false;
    statement.text = std::string(line.written);
    return true;
}

bool SSHConfigResolver::Reader::readExpanded(const Line& line, Role role, Statement& statement)
{
    if (words.empty())
        return false;
    statement.key = role == Role::identityAgent ? Key::identityAgent
        : role == Role::forwardAgent           ? Key::forwardAgent
        : role == Role::userKnownHostsFile     ? Key::userKnownHostsFile
                                               : Key::clearAllForwardings;
    statement.words = std::move(words);
    statement.text = std::string(line.written);
    return true;
}

bool SSHConfigResolver::Reader::single(const Line& line)
{
    if (words.size() != 1) {
        refuse(std::string(line.keyword) + (words.empty() ? " 缺少值" : " 行尾有多余的参数"));
        return false;
    }
    if (words.front().empty()) {
        refuse(std::string(line.keyword) + " 缺少值");
        return false;
    }
    return true;
}

void SSHConfigResolver::Reader::refuse(const std::string& why)
{
    if (resolver.m_refusal.empty()) {
        resolver.m_refusal = resolver.m_files[file] + " 第 " + std::to_string(lineNumber) + " 行: " + why;
        resolver.m_refusalOrder = resolver.m_linesRead;
    }
}

SSHConfigResolver::Statement SSHConfigResolver::Reader::here() const
{
    Statement statement;
    statement.file = file;
    statement.line = static_cast<std::uint32_t>(lineNumber);
    return statement;
}

} // namespace tw
