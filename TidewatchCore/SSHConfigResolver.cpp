#include "TidewatchCore/SSHConfigResolver.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/SSHConfigSyntax.h"
#include "TidewatchCore/SubprocessEnv.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace tw {

namespace {

// ssh's idea of whitespace between words; anything else is part of a word.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = lower(c);
    return result;
}

// "*" any run, "?" any one character; everything else exactly, or without
// regard to ASCII case.
template <bool IgnoreCase>
bool matchPattern(std::string_view text, std::string_view pattern)
{
    auto same = [](char a, char b) { return IgnoreCase ? lower(a) == lower(b) : a == b; };
    // Most patterns fail on their last character; checking it first spares the search.
    if (!pattern.empty() && pattern.back() != '*' && pattern.back() != '?'
        && (text.empty() || !same(text.back(), pattern.back())))
        return false;
    std::size_t t = 0, p = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// A comma-separated list of patterns, "!" negating one: some positive
// pattern matches and no negated one does.
bool matchPatternList(std::string_view text, std::string_view list, bool ignoreCase)
{
    bool positive = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const bool negated = !piece.empty() && piece.front() == '!';
        if (negated)
            piece.remove_prefix(1);
        if (ignoreCase ? matchPattern<true>(text, piece) : matchPattern<false>(text, piece)) {
            if (negated)
                return false;
            positive = true;
        }
        if (comma == std::string_view::npos)
            return positive;
        start = comma + 1;
    }
}

// A "%" or ":" anywhere, or only digits and dots, counts without asking.
bool isAddress(const std::string& text)
{
    if (text.find_first_of("%:") != std::string::npos || text.find_first_not_of("0123456789.") == std::string::npos)
        return true;
    // Beyond those, only the hex and octal forms of IPv4 are read as numbers.
    if (text.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos)
        return false;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const bool numeric = ::getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0;
    if (found)
        ::freeaddrinfo(found);
    return numeric;
}

// Four decimal numbers from 0 to 255 without leading zeros: already the form
// the system prints, which spares most addresses the look-up.
bool isPlainIPv4(std::string_view text)
{
    int parts = 0;
    std::size_t i = 0;
    while (i < text.size() && parts < 4) {
        const std::size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const std::size_t length = i - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0'))
            return false;
        ++parts;
        if (i < text.size() && (text[i] != '.' || parts == 4 || ++i == text.size()))
            return false;
    }
    return parts == 4 && i == text.size();
}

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
    {"canonicaldomains"}, {"canonicalizefallbacklocal"}, {"canonicalizehostname", R::canonicalize},
    {"canonicalizemaxdots"}, {"canonicalizepermittedcnames"}, {"casignaturealgorithms"}, {"certificatefile"},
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

// The tokens ssh expands in HostName, and in the paths and commands it
// expands before connecting (ControlPath, IdentityAgent, ForwardAgent,
// RemoteCommand, UserKnownHostsFile, forward socket paths, Match exec).
constexpr std::string_view hostNameTokens = "h%";
constexpr std::string_view connectionTokens = "CdhikLlnpru%";

// Why ssh can't expand text with these tokens, else empty: a token it
// doesn't know there, or a '%' that ends the text.
std::string badToken(std::string_view text, std::string_view tokens, std::string_view keyword)
{
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 2)) {
        if (i + 1 == text.size())
            return std::string(keyword) + " 以不完整的 % 结尾";
        if (tokens.find(text[i + 1]) == std::string_view::npos)
            return std::string(keyword) + " 中的 %" + text[i + 1] + " 不是 ssh 能展开的记号";
    }
    return {};
}

bool isFlagWord(std::string_view lowerWord)
{
    return lowerWord == "yes" || lowerWord == "no" || lowerWord == "true" || lowerWord == "false";
}

// ControlPersist as ssh reads it: "no", "yes" (for ever, as a time of 0 is),
// or a time in seconds; the text itself when it is none of these.
std::string persistForm(std::string_view text)
{
    if (text == "no" || text == "false")
        return "no";
    if (text == "yes" || text == "true")
        return "yes";
    const std::optional<std::int64_t> seconds = SSHConfigResolver::timeSeconds(text);
    if (!seconds)
        return std::string(text);
    return *seconds == 0 ? "yes" : std::to_string(*seconds);
}

// HostName as ssh fills it in: %h is the destination, %% a '%'; any other
// token stays as written (ssh stops there).
std::string expandHostName(const std::string& name, const std::string& destination)
{
    if (name.find('%') == std::string::npos)
        return name;
    std::string expanded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char token = name[i] == '%' && i + 1 < name.size() ? name[i + 1] : 0;
        if (token == 'h')
            expanded += destination;
        else if (token == '%')
            expanded += '%';
        else {
            expanded += name[i];
            continue;
        }
        ++i;
    }
    return expanded;
}

// The blanks strtol skips before a number.
bool isNumberSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole number as ssh's strtol and strtonum read it: blanks, one sign,
// digits, and nothing after them.
std::optional<std::int64_t> wholeNumber(std::string_view text)
{
    while (!text.empty() && isNumberSpace(text.front()))
        text.remove_prefix(1);
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<int> portOf(std::string_view text)
{
    const std::optional<std::int64_t> value = wholeNumber(text);
    if (!value || *value < 1 || *value > 65535)
        return std::nullopt;
    return static_cast<int>(*value);
}

// ServerAliveCountMax: a whole number from 0 to INT_MAX.
std::optional<std::int64_t> countOf(std::string_view text)
{
    const std::optional<std::int64_t> value = wholeNumber(text);
    if (!value || *value < 0 || *value > INT32_MAX)
        return std::nullopt;
    return value;
}

bool isControlMasterWord(std::string_view lowerWord)
{
    for (std::string_view word : {"yes", "true", "no", "false", "auto", "ask", "autoask"})
        if (lowerWord == word)
            return true;
    return false;
}

enum class Truth : std::uint8_t { no, maybe, yes };

Truth both(Truth a, Truth b)
{
    return std::min(a, b);
}

Truth truthOf(bool value)
{
    return value ? Truth::yes : Truth::no;
}

Truth negated(Truth value, bool negate)
{
    if (!negate || value == Truth::maybe)
        return value;
    return value == Truth::yes ? Truth::no : Truth::yes;
}

// A port as ssh reads one in a jump host: a number from 1 to 65535 (a sign
// and leading zeros allowed) or a TCP service name; 0 when it is neither.
int jumpPort(const std::string& text)
{
    if (const std::optional<std::int64_t> value = wholeNumber(text))
        return *value >= 1 && *value <= 65535 ? static_cast<int>(*value) : 0;
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (::getservbyname_r(text.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return 0;
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// The user part of an ssh:// address, its %XX escapes and "+" decoded;
// none for a bad escape or a NUL.
std::optional<std::string> decodedURIUser(std::string_view text)
{
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%') {
            const int high = i + 1 < text.size() ? hex(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// A host name ssh takes in an ssh:// address: letters, digits, "-", "_" and
// single dots, a letter or digit first; one trailing dot goes.
bool takeURIHost(std::string& host)
{
    if (host.empty() || !(std::isalnum(static_cast<unsigned char>(host.front()))))
        return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.' && i > 0 && host[i - 1] == '.')
            return false;
        if (c != '.' && c != '-' && c != '_' && !std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    if (host.back() == '.')
        host.pop_back();
    return true;
}

struct JumpHop {
    std::string user; // empty: none given
    std::string host;
    int port = 0;     // 0: none given
};

// One hop of a ProxyJump: [user@]host[:port], the host maybe in brackets,
// or ssh://[user[;params]@]host[:port][/]; none when ssh refuses it.
std::optional<JumpHop> parseJumpHop(std::string_view hop)
{
    JumpHop parsed;
    constexpr std::string_view scheme = "ssh://";
    const bool uri = hop.substr(0, scheme.size()) == scheme;
    std::string_view rest = uri ? hop.substr(scheme.size()) : hop;
    const std::size_t at = uri ? rest.find('@') : rest.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user = rest.substr(0, at);
        if (uri)
            user = user.substr(0, user.find(';'));
        if (user.empty())
            return std::nullopt;
        if (uri) {
            const std::optional<std::string> decoded = decodedURIUser(user);
            if (!decoded)
                return std::nullopt;
            parsed.user = *decoded;
        } else {
            parsed.user = std::string(user);
        }
        rest.remove_prefix(at + 1);
    }
    // The host, in brackets or up to the first ":" or "/".
    std::string_view host;
    char delimiter = 0;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':' && rest.front() != '/')
            return std::nullopt;
    } else {
        const std::size_t end = rest.find_first_of(":/");
        host = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (host.empty())
            return std::nullopt;
    }
    if (!rest.empty()) {
        delimiter = rest.front();
        rest.remove_prefix(1);
    }
    parsed.host = std::string(host);
    if (uri && !takeURIHost(parsed.host))
        return std::nullopt;
    if (!uri) {
        // user@host:port has no path.
        if (delimiter == '/')
            return std::nullopt;
        if (!rest.empty() && (parsed.port = jumpPort(std::string(rest))) == 0)
            return std::nullopt;
        return parsed;
    }
    if (delimiter == ':' && !rest.empty()) {
        const std::size_t slash = rest.find('/');
        if ((parsed.port = jumpPort(std::string(rest.substr(0, slash)))) == 0)
            return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!rest.empty())
        return std::nullopt; // a path, which an ssh:// jump host may not have
    return parsed;
}

// A ProxyJump value as ssh takes it: the hops up to the first blank or "#",
// each one checked, the last one read (its text as ssh prints it in
// printed); none when ssh refuses the value.
std::optional<JumpHop> parseJump(std::string_view value, std::string& printed)
{
    const std::string_view hops = value.substr(0, value.find_first_of(" \t\r\n#"));
    const std::size_t lastComma = hops.rfind(',');
    std::optional<JumpHop> last;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = hops.find(',', start);
        const std::string_view hop = hops.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::optional<JumpHop> parsed = parseJumpHop(hop);
        if (!parsed)
            return std::nullopt;
        if (comma == std::string_view::npos) {
            last = std::move(parsed);
            break;
        }
        start = comma + 1;
    }
    printed = lastComma == std::string_view::npos ? std::string() : std::string(hops.substr(0, lastComma + 1));
    if (!last->user.empty())
        printed += last->user + "@";
    const bool numeric = last->host.find(':') != std::string::npos
        || last->host.find_first_not_of("0123456789.") == std::string::npos;
    printed += numeric ? "[" + last->host + "]" : last->host;
    if (last->port > 0)
        printed += ":" + std::to_string(last->port);
    return last;
}

// "file 第 N 行: why", as every refusal reads.
std::string refusalAt(const SSHConfigResolver::Source& source, const std::string& why)
{
    return source.file + " 第 " + std::to_string(source.line) + " 行: " + why;
}

} // namespace

struct SSHConfigResolver::Walk {
    std::string destination;
    Resolution* result = nullptr;
    std::string canonicalize; // CanonicalizeHostname, first value
    bool canonicalizeSet = false;
    // The first IgnoreUnknown that applies, and where it stands.
    std::string ignoreUnknown;
    std::uint32_t ignoreUnknownAt = UINT32_MAX;
    // The values ssh expands that are not shown: which of the single-valued
    // ones a line has given (Key bits), which one ssh can't expand, and the
    // first forward it can't, which ClearAllForwardings may yet drop.
    unsigned expandedSet = 0;
    std::string expansionRefusal;
    std::string forwardRefusal;
    Truth clearsForwards = Truth::no;
    bool clearsForwardsSet = false;
    std::uint32_t proxyJumpAt = UINT32_MAX; // the statement ProxyJump comes from

    Value& field(Key key)
    {
        switch (key) {
        case Key::hostName:
            return result->hostName;
        case Key::user:
            return result->user;
        case Key::port:
            return result->port;
        case Key::identityFile:
            return result->identityFile;
        case Key::proxyJump:
            return result->proxyJump;
        case Key::serverAliveInterval:
            return result->serverAliveInterval;
        case Key::serverAliveCountMax:
            return result->serverAliveCountMax;
        case Key::connectTimeout:
            return result->connectTimeout;
        case Key::controlMaster:
            return result->controlMaster;
        case Key::controlPath:
            return result->controlPath;
        case Key::controlPersist:
            return result->controlPersist;
        default:
            return result->proxyCommand;
        }
    }
};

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
    // Runs of digits, each with an optional unit: "90", "1m30s", "2h", "1W";
    // before each, blanks and a sign as strtol takes them ("-0" is 0).
    if (text.empty())
        return std::nullopt;
    std::int64_t total = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isNumberSpace(text[i]))
            ++i;
        const bool negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t digitsStart = i;
        std::int64_t amount = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            amount = amount * 10 + (text[i] - '0');
            if (amount > INT32_MAX)
                return std::nullopt;
            ++i;
        }
        if (i == digitsStart || (negative && amount > 0))
            return std::nullopt;
        std::int64_t unit = 1;
        if (i < text.size()) {
            switch (lower(text[i])) {
            case 's': break;
            case 'm': unit = 60; break;
            case 'h': unit = 60 * 60; break;
            case 'd': unit = 24 * 60 * 60; break;
            case 'w': unit = 7 * 24 * 60 * 60; break;
            default: return std::nullopt;
            }
            ++i;
        }
        if (amount > INT32_MAX / unit || total > INT32_MAX - amount * unit)
            return std::nullopt;
        total += amount * unit;
    }
    return total;
}

std::string SSHConfigResolver::sshHostName(const std::string& name)
{
    if (!isAddress(name))
        return lowered(name);
    if (isPlainIPv4(name))
        return name;
    // ssh rewrites an address it can read to the form the system prints,
    // unless the two differ only in case.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return name;
    char printed[NI_MAXHOST];
    const bool ok = ::getnameinfo(found->ai_addr, found->ai_addrlen, printed, sizeof printed, nullptr, 0, NI_NUMERICHOST) == 0;
    ::freeaddrinfo(found);
    if (!ok || lowered(printed) == lowered(name))
        return name;
    return printed;
}

bool SSHConfigResolver::isKnownKeyword(std::string_view keyword)
{
    return roleOf(lowered(keyword)).has_value();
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

SSHConfigResolver SSHConfigResolver::fromText(std::string_view text, std::string configPath, Context context)
{
    SSHConfigResolver resolver;
    resolver.m_context = std::move(context);
    resolver.m_files.push_back(std::move(configPath));
    resolver.read(text, 0, 0);
    // Every block that only some names can match is filed under them; what
    // it holds, the files it includes too, is reached only through it.
    // Everything else is met by every walk.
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
    const std::optional<std::string> text = readRegularFile(configPath);
    return fromText(text ? std::string_view(*text) : std::string_view(), configPath, std::move(context));
}

void SSHConfigResolver::read(std::string_view text, std::uint32_t file, int depth)
{
    // A runaway Include web is refused long before it could fill memory.
    constexpr std::size_t fileLimit = 4096;
    std::uint32_t block = noBlock;
    auto refuse = [&](int line, const std::string& why) {
        if (m_refusal.empty()) {
            m_refusal = m_files[file] + " 第 " + std::to_string(line) + " 行: " + why;
            m_refusalOrder = m_linesRead;
        }
    };
    auto startBlock = [&](Statement statement) {
        const auto index = static_cast<std::uint32_t>(m_statements.size());
        if (block != noBlock)
            m_statements[block].skipTo = index;
        block = index;
        m_statements.push_back(std::move(statement));
    };

    int lineNumber = 0;
    std::size_t start = 0;
    // Kept from line to line, so a line's words cost no room of their own.
    std::vector<std::string> words;
    std::string scratch;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++lineNumber;
        ++m_linesRead;

        while (!line.empty() && (isSpace(line.back()) || line.back() == '\f'))
            line.remove_suffix(1);
        while (!line.empty() && isSpace(line.front()))
            line.remove_prefix(1);
        std::size_t keywordEnd = 0;
        while (keywordEnd < line.size() && !isSpace(line[keywordEnd]) && line[keywordEnd] != '=' && line[keywordEnd] != '"')
            ++keywordEnd;
        if (keywordEnd == 0 || line.front() == '#')
            continue;
        const std::string_view written = line.substr(0, keywordEnd);
        // Every keyword this ssh knows fits the buffer; a longer one is lowered all the same.
        char lowerBuffer[40];
        std::string longKeyword;
        std::string_view keyword;
        if (written.size() <= sizeof lowerBuffer) {
            for (std::size_t i = 0; i < written.size(); ++i)
                lowerBuffer[i] = lower(written[i]);
            keyword = std::string_view(lowerBuffer, written.size());
        } else {
            longKeyword = lowered(written);
            keyword = longKeyword;
        }
        std::string_view rest = line.substr(keywordEnd);
        while (!rest.empty() && isSpace(rest.front()))
            rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '=') {
            rest.remove_prefix(1);
            while (!rest.empty() && isSpace(rest.front()))
                rest.remove_prefix(1);
        }
        if (rest.empty()) {
            refuse(lineNumber, "\"" + std::string(keyword) + "\" 后没有值");
            continue;
        }
        // ssh splits every line into words, and refuses an unclosed quote in
        // any; the words themselves are kept only where they are read.
        const std::optional<Role> role = roleOf(keyword);
        const bool wordsRead = role && *role != Role::other && *role != Role::match && *role != Role::proxyJump
            && *role != Role::proxyCommand && *role != Role::remoteCommand;
        words.clear();
        const bool closed = wordsRead ? SSHConfigEngine::splitConfigWords(rest, words)
                                      : SSHConfigEngine::syntax::forEachWord(rest, scratch, [](std::string_view) { return true; });
        if (!closed) {
            refuse(lineNumber, "引号未闭合");
            continue;
        }
        if (!role) {
            // A byte order mark is part of the first keyword to ssh.
            const bool mark = keyword.substr(0, 3) == "\xEF\xBB\xBF";
            m_unknown.push_back(Unknown{static_cast<std::uint32_t>(m_statements.size()), m_linesRead, std::string(keyword),
                                        m_files[file] + " 第 " + std::to_string(lineNumber) + " 行: "
                                            + (mark ? std::string("行首有字节顺序标记 (BOM)，ssh 不认识这一行")
                                                    : "ssh 不认识配置项 \"" + std::string(written) + "\"")});
            continue;
        }
        if (*role == Role::other)
            continue;

        Statement statement;
        statement.file = file;
        statement.line = static_cast<std::uint32_t>(lineNumber);
        if (*role == Role::match) {
            std::string error;
            auto criteria = matchCriteria(rest, error);
            if (!criteria) {
                refuse(lineNumber, error);
                criteria = std::vector<std::string>{"!all", ""}; // a block that never applies
            }
            for (std::size_t i = 0; i < criteria->size(); i += 2) {
                const std::string& attribute = (*criteria)[i];
                const std::string_view name = std::string_view(attribute).substr(attribute.front() == '!' ? 1 : 0);
                // Negated or not, the line asks for the final pass.
                m_wantsFinalPass = m_wantsFinalPass || name == "final";
                // ssh expands the command of every exec it meets, whether it runs it or not.
                if (name == "exec")
                    if (std::string why = badToken((*criteria)[i + 1], connectionTokens, "Match exec"); !why.empty())
                        refuse(lineNumber, why);
                // A walk tells the criteria apart by one letter.
                const char letter = name == "originalhost" ? 'o' : name == "localuser" ? 'l' : name.front();
                (*criteria)[i] = attribute.front() == '!' ? std::string{'!', letter} : std::string(1, letter);
            }
            statement.kind = Kind::match;
            statement.words = std::move(*criteria);
            statement.text = std::string(line);
            startBlock(std::move(statement));
            continue;
        }
        if (*role == Role::host) {
            statement.kind = Kind::host;
            statement.text = std::string(line);
            statement.words = std::move(words);
            startBlock(std::move(statement));
            continue;
        }
        if (*role == Role::include) {
            if (std::any_of(words.begin(), words.end(), [](const std::string& word) { return word.empty(); })) {
                refuse(lineNumber, "Include 的参数为空");
                continue;
            }
            for (const std::string& argument : words) {
                m_includePatterns.push_back(includePattern(argument, m_context.home));
                for (const std::string& path : includeFiles(argument, m_context.home)) {
                    if (depth + 1 > includeDepthLimit || m_files.size() >= fileLimit) {
                        refuse(lineNumber, "Include 嵌套过深");
                        continue;
                    }
                    int error = 0;
                    const std::optional<std::string> included = readRegularFile(path, &error);
                    if (!included) {
                        // ssh passes over a match that is gone (a dangling
                        // link) and reads a folder or a device as empty; a
                        // file it cannot open ends its reading of the whole
                        // configuration, wherever the Include stands.
                        if (error != ENOENT && error != EISDIR && error != EINVAL)
                            refuse(lineNumber, "无法读取 " + path + "：" + std::strerror(error));
                        continue;
                    }
                    const auto index = static_cast<std::uint32_t>(m_files.size());
                    m_files.push_back(path);
                    Statement enter;
                    enter.kind = Kind::enterInclude;
                    enter.file = file;
                    enter.line = statement.line;
                    m_statements.push_back(std::move(enter));
                    read(*included, index, depth + 1);
                    Statement leave;
                    leave.kind = Kind::leaveInclude;
                    leave.file = file;
                    m_statements.push_back(std::move(leave));
                }
            }
            continue;
        }

        auto single = [&]() -> bool {
            if (words.size() != 1) {
                refuse(lineNumber, std::string(keyword) + (words.empty() ? " 缺少值" : " 行尾有多余的参数"));
                return false;
            }
            if (words.front().empty()) {
                refuse(lineNumber, std::string(keyword) + " 缺少值");
                return false;
            }
            return true;
        };
        statement.block = block;
        switch (*role) {
        case Role::hostName:
        case Role::user:
        case Role::identityFile:
        case Role::port:
        case Role::canonicalize:
        case Role::ignoreUnknown:
            if (!single())
                continue;
            if (*role == Role::port) {
                const std::optional<int> number = portOf(words.front());
                if (!number) {
                    refuse(lineNumber, "端口 '" + words.front() + "' 无效");
                    continue;
                }
                words.front() = std::to_string(*number); // as ssh reads it
            }
            statement.key = *role == Role::hostName ? Key::hostName
                : *role == Role::user               ? Key::user
                : *role == Role::identityFile       ? Key::identityFile
                : *role == Role::port               ? Key::port
                : *role == Role::ignoreUnknown      ? Key::ignoreUnknown
                                                    : Key::canonicalize;
            statement.words.push_back(std::move(words.front()));
            break;
        case Role::serverAliveInterval:
        case Role::connectTimeout: {
            if (!single())
                continue;
            if (words.front() == "none")
                continue; // leaves the value to a later line
            const std::optional<std::int64_t> seconds = timeSeconds(words.front());
            if (!seconds) {
                refuse(lineNumber, "时间 '" + words.front() + "' 无效");
                continue;
            }
            statement.key = *role == Role::connectTimeout ? Key::connectTimeout : Key::serverAliveInterval;
            statement.words.push_back(std::to_string(*seconds));
            break;
        }
        case Role::serverAliveCountMax: {
            if (!single())
                continue;
            const std::optional<std::int64_t> count = countOf(words.front());
            if (!count) {
                refuse(lineNumber, "ServerAliveCountMax '" + words.front() + "' 无效");
                continue;
            }
            statement.key = Key::serverAliveCountMax;
            statement.words.push_back(std::to_string(*count));
            break;
        }
        case Role::controlMaster: {
            if (!single())
                continue;
            std::string word = lowered(words.front());
            if (!isControlMasterWord(word)) {
                refuse(lineNumber, "ControlMaster '" + words.front() + "' 无效");
                continue;
            }
            statement.key = Key::controlMaster;
            statement.words.push_back(std::move(word));
            break;
        }
        case Role::controlPath:
            if (!single())
                continue;
            statement.key = Key::controlPath;
            statement.words.emplace_back(lowered(words.front()) == "none" ? std::string() : std::move(words.front()));
            break;
        case Role::controlPersist: {
            if (!single())
                continue;
            // Compared as ssh compares them: the words in lower case only.
            const std::string& word = words.front();
            if (word != "yes" && word != "true" && word != "no" && word != "false" && !timeSeconds(word)) {
                refuse(lineNumber, "ControlPersist '" + word + "' 无效");
                continue;
            }
            statement.key = Key::controlPersist;
            statement.words.push_back(word);
            break;
        }
        case Role::proxyJump:
        case Role::proxyCommand:
        case Role::remoteCommand: {
            std::string_view value = rest;
            while (!value.empty() && (isSpace(value.front()) || value.front() == '='))
                value.remove_prefix(1);
            if (*role == Role::proxyJump) {
                // Only the whole rest of the line is the word none: "none #
                // direct" is a jump through a host named none. ssh checks
                // every jump line it reads, whether it applies or not.
                statement.key = Key::proxyJump;
                if (lowered(value) == "none") {
                    statement.words.emplace_back();
                    break;
                }
                std::string printed;
                const std::optional<JumpHop> last = parseJump(value, printed);
                if (!last) {
                    refuse(lineNumber, "ProxyJump '" + std::string(value) + "' 无效");
                    continue;
                }
                statement.words = {std::move(printed), last->host, last->user, std::to_string(last->port)};
                break;
            }
            if (*role == Role::proxyCommand) {
                statement.key = Key::proxyCommand;
            } else {
                // The whole rest of the line, a "#" and what follows it too.
                statement.key = Key::remoteCommand;
                statement.text = std::string(written);
            }
            statement.words.emplace_back(lowered(value) == "none" ? std::string_view() : value);
            break;
        }
        case Role::forward: {
            // A LocalForward takes a listen and a target word, a
            // RemoteForward one or two, a DynamicForward one; ssh refuses a
            // line with more, or with a word missing, wherever it stands.
            const bool dynamic = keyword == "dynamicforward";
            const bool local = keyword == "localforward";
            if (words.size() > (dynamic ? 1u : 2u)) {
                refuse(lineNumber, std::string(keyword) + " 行尾有多余的参数");
                continue;
            }
            if (words.empty() || words.front().empty() || (local && (words.size() < 2 || words[1].empty()))) {
                refuse(lineNumber, std::string(keyword) + " 缺少值");
                continue;
            }
            // Only socket paths are expanded, and a path has a '/'; the
            // lines' other faults are left to ssh, as for the three below.
            statement.key = Key::forward;
            for (std::string& word : words)
                if (word.find('/') != std::string::npos)
                    statement.words.push_back(std::move(word));
            if (statement.words.empty())
                continue;
            statement.text = std::string(written);
            break;
        }
        case Role::identityAgent:
        case Role::forwardAgent:
        case Role::userKnownHostsFile:
        case Role::clearAllForwardings:
            if (words.empty())
                continue;
            statement.key = *role == Role::identityAgent ? Key::identityAgent
                : *role == Role::forwardAgent           ? Key::forwardAgent
                : *role == Role::userKnownHostsFile     ? Key::userKnownHostsFile
                                                        : Key::clearAllForwardings;
            statement.words = std::move(words);
            statement.text = std::string(written);
            break;
        default:
            continue;
        }
        m_statements.push_back(std::move(statement));
    }
    if (block != noBlock)
        m_statements[block].skipTo = static_cast<std::uint32_t>(m_statements.size());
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

void SSHConfigResolver::walk(Walk& state, std::string_view hostForHostLines, bool finalPass) const
{
    Resolution& result = *state.result;

    // The host name a Match host criterion sees before the final pass: HostName with %h filled in.
    std::string expandedForMatch;
    bool expandedFor = false; // whether expandedForMatch holds the expansion of the current HostName
    auto matchHostName = [&]() -> const std::string& {
        if (!result.hostName.isSet)
            return state.destination;
        if (finalPass)
            return result.hostName.text;
        if (!expandedFor) {
            expandedForMatch = expandHostName(result.hostName.text, state.destination);
            expandedFor = true;
        }
        return expandedForMatch;
    };

    auto evaluateMatch = [&](const Statement& statement) {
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
                criterion = result.user.uncertain
                    ? Truth::maybe
                    : truthOf(matchPatternList(result.user.isSet ? result.user.text : m_context.localUser, argument, false));
                break;
            case 'l':
                criterion = truthOf(matchPatternList(m_context.localUser, argument, false));
                break;
            default: // exec
                if (truth == Truth::no)
                    continue; // ssh runs no command once the line has failed
            }
            truth = both(truth, negated(criterion, negate));
        }
        return truth;
    };

    Truth active = Truth::yes;
    Truth ceiling = Truth::yes; // lines of a file included where nothing applied never apply
    std::vector<std::pair<Truth, Truth>> included;
    // One statement; returns the position of the next one to look at.
    auto step = [&](std::uint32_t i) -> std::uint32_t {
        const Statement& statement = m_statements[i];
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
        case Kind::match: {
            Truth truth = Truth::no;
            if (ceiling == Truth::no)
                truth = Truth::no;
            else if (statement.kind == Kind::match)
                truth = evaluateMatch(statement);
            else
                truth = truthOf(hostPatternsMatch(statement.words, hostForHostLines));
            active = both(truth, ceiling);
            return active == Truth::no ? statement.skipTo : i + 1;
        }
        case Kind::directive:
            break;
        }
        if (active != Truth::no)
            apply(state, statement, i, active == Truth::maybe);
        return i + 1;
    };

    // The filed blocks that may apply, ascending: Host lines and Match
    // originalhost blocks by names fixed for the pass, Match host blocks by
    // the host name as it stands, which a HostName line can change once.
    auto sorted = [](std::vector<std::uint32_t>& blocks) {
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    };
    std::vector<std::uint32_t> named;
    m_hostLines.find(hostForHostLines, named);
    m_matchOriginalHosts.find(state.destination, named);
    sorted(named);
    std::vector<std::uint32_t> hostMatches;
    int hostMatchesFor = -1; // 0: the name as it stood; 1: an uncertain name; -1: not looked up yet
    bool hostMatchesSet = false;
    auto findHostMatches = [&] {
        const int now = result.hostName.uncertain ? 1 : 0;
        if (now == hostMatchesFor && (now == 1 || hostMatchesSet == result.hostName.isSet))
            return false;
        hostMatchesFor = now;
        hostMatchesSet = result.hostName.isSet;
        hostMatches.clear();
        if (now == 1)
            hostMatches = m_matchHostBlocks; // each may apply
        else
            m_matchHosts.find(matchHostName(), hostMatches);
        sorted(hostMatches);
        return true;
    };

    // Only the lines outside filed blocks, and the filed blocks that may
    // match this name, are looked at; the other blocks never are.
    const auto end = static_cast<std::uint32_t>(m_statements.size());
    std::uint32_t position = 0;
    std::size_t nextGeneral = 0;
    std::size_t nextNamed = 0;
    std::size_t nextHostMatch = 0;
    auto firstFrom = [&](const std::vector<std::uint32_t>& list, std::size_t& next) {
        while (next < list.size() && list[next] < position)
            ++next;
        return next < list.size() ? list[next] : end;
    };
    for (;;) {
        if (findHostMatches())
            nextHostMatch = std::lower_bound(hostMatches.begin(), hostMatches.end(), position) - hostMatches.begin();
        const std::uint32_t general = firstFrom(m_general, nextGeneral);
        const std::uint32_t block = std::min(firstFrom(named, nextNamed), firstFrom(hostMatches, nextHostMatch));
        if (general == end && block == end)
            break;
        if (block < general) {
            const std::uint32_t blockEnd = m_statements[block].skipTo;
            for (std::uint32_t i = block; i < blockEnd;)
                i = step(i);
            position = std::max(blockEnd, block + 1);
        } else {
            position = step(general);
        }
    }
}

void SSHConfigResolver::apply(Walk& state, const Statement& statement, std::uint32_t index, bool uncertain) const
{
    Resolution& result = *state.result;
    const std::string& value = statement.words.front();
    if (statement.key == Key::canonicalize) {
        if (!state.canonicalizeSet && !uncertain) {
            state.canonicalizeSet = true;
            state.canonicalize = lowered(value);
        }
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
        field.uncertain = true;
        if (statement.key == Key::proxyJump)
            result.proxyCommand.uncertain = true;
        if (statement.key == Key::proxyCommand)
            result.proxyJump.uncertain = true;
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

    const bool canonicalize = state.canonicalizeSet && state.canonicalize != "no";
    if (canonicalize)
        hostName.uncertain = true; // the name ssh would look up isn't looked up here
    if (m_wantsFinalPass || canonicalize) {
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
