#include "TidewatchCore/SSHConfigResolver.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/SubprocessEnv.h"

#include <netdb.h>
#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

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
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const bool numeric = ::getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0;
    if (found)
        ::freeaddrinfo(found);
    return numeric;
}

// The words of a Match line: split at blanks or one "=", "..." grouping, a "#" word ending the line.
std::vector<std::string> matchWords(std::string_view rest)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (isSpace(rest[i]) || rest[i] == '='))
            ++i;
        if (i == rest.size() || rest[i] == '#')
            break;
        std::string word;
        if (rest[i] == '"') {
            const std::size_t close = rest.find('"', i + 1);
            word.assign(rest.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
            i = close == std::string_view::npos ? rest.size() : close + 1;
        } else {
            while (i < rest.size() && !isSpace(rest[i]) && rest[i] != '=' && rest[i] != '"')
                word.push_back(rest[i++]);
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The criteria of a Match line as (attribute, argument) pairs, the attribute
// keeping a leading "!"; none when ssh rejects the line (why in error).
std::optional<std::vector<std::string>> matchCriteria(const std::vector<std::string>& words, std::string& error)
{
    std::vector<std::string> pairs;
    int attributes = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string attribute = lowered(words[i]);
        const std::string_view name = std::string_view(attribute).substr(attribute.front() == '!' ? 1 : 0);
        if (name == "all") {
            if (attributes > 1 || i + 1 < words.size()) {
                error = "'all' 不能与其他 Match 条件同用";
                return std::nullopt;
            }
            pairs.push_back(attribute);
            pairs.emplace_back();
            return pairs;
        }
        ++attributes;
        if (name == "canonical" || name == "final") {
            pairs.push_back(attribute);
            pairs.emplace_back();
            continue;
        }
        if (i + 1 >= words.size() || words[i + 1].empty()) {
            error = "Match " + std::string(name) + " 缺少条件";
            return std::nullopt;
        }
        pairs.push_back(attribute);
        pairs.push_back(words[++i]);
    }
    if (attributes == 0) {
        error = "Match 没有条件";
        return std::nullopt;
    }
    return pairs;
}

std::optional<int> portOf(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

// ServerAliveCountMax: a whole number from 0 to INT_MAX.
std::optional<std::int64_t> countOf(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0 || value > INT32_MAX)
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

} // namespace

struct SSHConfigResolver::Walk {
    std::string destination;
    Resolution* result = nullptr;
    std::string canonicalize; // CanonicalizeHostname, first value
    bool canonicalizeSet = false;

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
    // Runs of digits, each with an optional unit: "90", "1m30s", "2h", "1W".
    if (text.empty())
        return std::nullopt;
    std::int64_t total = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '+')
            ++i;
        const std::size_t digitsStart = i;
        std::int64_t amount = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            amount = amount * 10 + (text[i] - '0');
            if (amount > INT32_MAX)
                return std::nullopt;
            ++i;
        }
        if (i == digitsStart)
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
    // Everything outside the Host blocks of plain names (and what they include).
    const auto count = static_cast<std::uint32_t>(resolver.m_statements.size());
    for (std::uint32_t i = 0; i < count;) {
        const Statement& statement = resolver.m_statements[i];
        if (statement.kind == Kind::host && statement.plainHost) {
            // Plain blocks in files this one includes are reached only through it.
            for (std::uint32_t inner = i + 1; inner < statement.skipTo; ++inner)
                resolver.m_statements[inner].insidePlainBlock = true;
            i = std::max(statement.skipTo, i + 1);
            continue;
        }
        resolver.m_general.push_back(i++);
    }
    return resolver;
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
        if (m_refusal.empty())
            m_refusal = m_files[file] + " 第 " + std::to_string(line) + " 行: " + why;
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
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++lineNumber;

        while (!line.empty() && (isSpace(line.back()) || line.back() == '\f'))
            line.remove_suffix(1);
        while (!line.empty() && isSpace(line.front()))
            line.remove_prefix(1);
        std::size_t keywordEnd = 0;
        while (keywordEnd < line.size() && !isSpace(line[keywordEnd]) && line[keywordEnd] != '=' && line[keywordEnd] != '"')
            ++keywordEnd;
        if (keywordEnd == 0 || line.front() == '#')
            continue;
        const std::string keyword = lowered(line.substr(0, keywordEnd));
        std::string_view rest = line.substr(keywordEnd);
        while (!rest.empty() && isSpace(rest.front()))
            rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '=') {
            rest.remove_prefix(1);
            while (!rest.empty() && isSpace(rest.front()))
                rest.remove_prefix(1);
        }
        if (rest.empty()) {
            refuse(lineNumber, "\"" + keyword + "\" 后没有值");
            continue;
        }

        Statement statement;
        statement.file = file;
        statement.line = static_cast<std::uint32_t>(lineNumber);
        if (keyword == "match") {
            std::string error;
            auto criteria = matchCriteria(matchWords(rest), error);
            if (!criteria) {
                refuse(lineNumber, error);
                criteria = std::vector<std::string>{"!all", ""}; // a block that never applies
            }
            for (std::size_t i = 0; i < criteria->size(); i += 2)
                m_wantsFinalPass = m_wantsFinalPass || (*criteria)[i] == "final";
            statement.kind = Kind::match;
            statement.words = std::move(*criteria);
            statement.text = std::string(line);
            startBlock(std::move(statement));
            continue;
        }

        std::vector<std::string> words;
        if (!SSHConfigEngine::splitConfigWords(rest, words)) {
            refuse(lineNumber, "引号未闭合");
            continue;
        }
        if (keyword == "host") {
            statement.kind = Kind::host;
            statement.plainHost = std::none_of(words.begin(), words.end(), [](const std::string& word) {
                return word.empty() || word.front() == '!' || word.find_first_of("*?") != std::string::npos;
            });
            statement.text = std::string(line);
            statement.words = std::move(words);
            const auto index = static_cast<std::uint32_t>(m_statements.size());
            if (statement.plainHost)
                for (const std::string& name : statement.words) {
                    auto& blocks = m_plainHosts[name];
                    if (blocks.empty() || blocks.back() != index)
                        blocks.push_back(index);
                }
            startBlock(std::move(statement));
            continue;
        }
        if (keyword == "include") {
            for (const std::string& argument : words) {
                m_includePatterns.push_back(includePattern(argument, m_context.home));
                for (const std::string& path : includeFiles(argument, m_context.home)) {
                    if (depth + 1 > includeDepthLimit || m_files.size() >= fileLimit) {
                        refuse(lineNumber, "Include 嵌套过深");
                        continue;
                    }
                    const std::optional<std::string> included = readRegularFile(path);
                    if (!included)
                        continue;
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
                refuse(lineNumber, keyword + (words.empty() ? " 缺少值" : " 行尾有多余的参数"));
                return false;
            }
            return true;
        };
        statement.block = block;
        if (keyword == "hostname" || keyword == "user" || keyword == "identityfile" || keyword == "port"
            || keyword == "canonicalizehostname") {
            if (!single())
                continue;
            if (keyword == "port" && !portOf(words.front())) {
                refuse(lineNumber, "端口 '" + words.front() + "' 无效");
                continue;
            }
            statement.key = keyword == "hostname"       ? Key::hostName
                : keyword == "user"                   ? Key::user
                : keyword == "identityfile"           ? Key::identityFile
                : keyword == "port"                   ? Key::port
                                                      : Key::canonicalize;
            statement.words.push_back(std::move(words.front()));
        } else if (keyword == "serveraliveinterval" || keyword == "connecttimeout") {
            if (!single())
                continue;
            if (words.front() == "none")
                continue; // leaves the value to a later line
            const std::optional<std::int64_t> seconds = timeSeconds(words.front());
            if (!seconds) {
                refuse(lineNumber, "时间 '" + words.front() + "' 无效");
                continue;
            }
            statement.key = keyword == "connecttimeout" ? Key::connectTimeout : Key::serverAliveInterval;
            statement.words.push_back(std::to_string(*seconds));
        } else if (keyword == "serveralivecountmax") {
            if (!single())
                continue;
            const std::optional<std::int64_t> count = countOf(words.front());
            if (!count) {
                refuse(lineNumber, "ServerAliveCountMax '" + words.front() + "' 无效");
                continue;
            }
            statement.key = Key::serverAliveCountMax;
            statement.words.push_back(std::to_string(*count));
        } else if (keyword == "controlmaster") {
            if (!single())
                continue;
            std::string word = lowered(words.front());
            if (!isControlMasterWord(word)) {
                refuse(lineNumber, "ControlMaster '" + words.front() + "' 无效");
                continue;
            }
            statement.key = Key::controlMaster;
            statement.words.push_back(std::move(word));
        } else if (keyword == "controlpath") {
            if (!single())
                continue;
            statement.key = Key::controlPath;
            statement.words.emplace_back(lowered(words.front()) == "none" ? std::string() : std::move(words.front()));
        } else if (keyword == "controlpersist") {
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
        } else if (keyword == "proxyjump" || keyword == "proxycommand") {
            std::string_view value = rest;
            while (!value.empty() && (isSpace(value.front()) || value.front() == '='))
                value.remove_prefix(1);
            if (keyword == "proxyjump") {
                // ssh takes the first blank-separated piece as written, quotes and all.
                std::size_t cut = 0;
                while (cut < value.size() && !isSpace(value[cut]) && value[cut] != '#')
                    ++cut;
                value = value.substr(0, cut);
                statement.key = Key::proxyJump;
            } else {
                statement.key = Key::proxyCommand;
            }
            statement.words.emplace_back(lowered(value) == "none" ? std::string_view() : value);
        } else {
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
    static const std::vector<std::uint32_t> none;
    const auto found = m_plainHosts.find(std::string(hostForHostLines));
    const std::vector<std::uint32_t>& plain = found == m_plainHosts.end() ? none : found->second;

    // The host name a Match host criterion sees before the final pass: HostName with %h filled in.
    std::string expandedForMatch;
    bool expandedFor = false; // whether expandedForMatch holds the expansion of the current HostName
    auto matchHostName = [&]() -> const std::string& {
        if (!result.hostName.isSet)
            return state.destination;
        if (finalPass)
            return result.hostName.text;
        if (expandedFor)
            return expandedForMatch;
        std::string expanded;
        const std::string& name = result.hostName.text;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == 'h') {
                expanded += state.destination;
                ++i;
            } else if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == '%') {
                expanded += '%';
                ++i;
            } else {
                expanded += name[i];
            }
        }
        expandedForMatch = std::move(expanded);
        expandedFor = true;
        return expandedForMatch;
    };

    auto evaluateMatch = [&](const Statement& statement) {
        Truth truth = Truth::yes;
        for (std::size_t i = 0; i + 1 < statement.words.size(); i += 2) {
            const bool negate = statement.words[i].front() == '!';
            const std::string_view attribute = std::string_view(statement.words[i]).substr(negate ? 1 : 0);
            const std::string& argument = statement.words[i + 1];
            Truth criterion = Truth::maybe;
            if (attribute == "all")
                criterion = Truth::yes;
            else if (attribute == "canonical" || attribute == "final")
                criterion = truthOf(finalPass);
            else if (attribute == "host")
                criterion = result.hostName.uncertain ? Truth::maybe
                                                      : truthOf(matchPatternList(matchHostName(), argument, true));
            else if (attribute == "originalhost")
                criterion = truthOf(matchPatternList(state.destination, argument, true));
            else if (attribute == "user")
                criterion = result.user.uncertain
                    ? Truth::maybe
                    : truthOf(matchPatternList(result.user.isSet ? result.user.text : m_context.localUser, argument, false));
            else if (attribute == "localuser")
                criterion = truthOf(matchPatternList(m_context.localUser, argument, false));
            else if (attribute == "exec" && truth == Truth::no)
                continue; // ssh runs no command once the line has failed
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
            if (ceiling == Truth::no) {
                truth = Truth::no;
            } else if (statement.kind == Kind::match) {
                truth = evaluateMatch(statement);
            } else if (statement.plainHost) {
                truth = truthOf(std::binary_search(plain.begin(), plain.end(), i));
            } else {
                for (const std::string& pattern : statement.words) {
                    const bool negate = pattern.front() == '!';
                    if (matchPattern<false>(hostForHostLines, std::string_view(pattern).substr(negate ? 1 : 0))) {
                        if (negate) {
                            truth = Truth::no;
                            break;
                        }
                        truth = Truth::yes;
                    }
                }
            }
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

    // Only the lines outside Host blocks of plain names, and the blocks that
    // name this host, can apply; the other blocks are never looked at.
    const auto end = static_cast<std::uint32_t>(m_statements.size());
    std::uint32_t position = 0;
    std::size_t nextGeneral = 0;
    std::size_t nextPlain = 0;
    for (;;) {
        while (nextGeneral < m_general.size() && m_general[nextGeneral] < position)
            ++nextGeneral;
        while (nextPlain < plain.size()
               && (plain[nextPlain] < position || m_statements[plain[nextPlain]].insidePlainBlock))
            ++nextPlain;
        const std::uint32_t general = nextGeneral < m_general.size() ? m_general[nextGeneral] : end;
        const std::uint32_t named = nextPlain < plain.size() ? plain[nextPlain] : end;
        if (general == end && named == end)
            break;
        if (named < general) {
            const std::uint32_t blockEnd = m_statements[named].skipTo;
            for (std::uint32_t i = named; i < blockEnd;)
                i = step(i);
            position = std::max(blockEnd, named + 1);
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
}

SSHConfigResolver::Resolution SSHConfigResolver::resolve(std::string_view destination) const
{
    Resolution result;
    result.destination = std::string(destination);
    result.refusal = m_refusal;
    Walk state;
    state.destination = result.destination;
    state.result = &result;
    walk(state, destination, false);

    // ssh fills in the host name now, before any final pass: %h and %% only
    // (this ssh refuses %p, %r and %n there; they are filled in as a newer one
    // would, and marked uncertain), lower-case unless it is an address.
    Value& hostName = result.hostName;
    if (hostName.isSet) {
        std::string expanded;
        const std::string& name = hostName.text;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char token = name[i] == '%' && i + 1 < name.size() ? name[i + 1] : 0;
            switch (token) {
            case 'h':
                expanded += result.destination;
                break;
            case '%':
                expanded += '%';
                break;
            case 'n':
                expanded += result.destination;
                hostName.uncertain = true;
                break;
            case 'p':
                expanded += result.port.isSet ? result.port.text : "22";
                hostName.uncertain = true;
                break;
            case 'r':
                expanded += result.user.isSet ? result.user.text : m_context.localUser;
                hostName.uncertain = true;
                break;
            default:
                expanded += name[i];
                if (token != 0)
                    hostName.uncertain = true;
                continue;
            }
            ++i;
        }
        hostName.text = std::move(expanded);
    } else {
        hostName.text = result.destination;
    }
    if (!isAddress(hostName.text))
        hostName.text = lowered(hostName.text);

    const bool canonicalize = state.canonicalizeSet && state.canonicalize != "no";
    if (canonicalize)
        hostName.uncertain = true; // the name ssh would look up isn't looked up here
    if (m_wantsFinalPass || canonicalize) {
        const bool hadHostName = hostName.isSet;
        hostName.isSet = true; // the final pass starts from the name found so far
        walk(state, hostName.text, true);
        hostName.isSet = hadHostName;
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
    std::vector<Shadowed> shadowed;
    auto check = [&](const char* field, const std::string& own, const Value& value, const std::string& sshValue) {
        if (value.uncertain || !value.isSet || own == sshValue)
            return;
        shadowed.push_back(Shadowed{field, sshValue, value.source});
    };
    // The block's own name as ssh would spell it; one with tokens in it is ssh's to expand.
    std::string ownName = host.effectiveTargetHost();
    if (ownName.find('%') == std::string::npos) {
        if (!isAddress(ownName))
            ownName = lowered(ownName);
        check("HostName", ownName, resolution.hostName, resolution.hostName.text);
    }
    if (!host.user.empty())
        check("User", host.user, resolution.user, resolution.user.text);
    check("Port", std::to_string(host.port), resolution.port, std::to_string(resolution.portNumber()));
    if (!host.identityFile.empty())
        check("IdentityFile", host.identityFile, resolution.identityFile, resolution.identityFile.text);
    if (!host.proxyJump.empty())
        check("ProxyJump", host.proxyJump, resolution.proxyJump, resolution.proxyJump.text);
    return shadowed;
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
