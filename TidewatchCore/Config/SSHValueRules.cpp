/*
 * Reads ssh configuration values as ssh does: pattern lists with "!" negation, %-tokens, host
 * names in the form ssh connects to, numbers, ports, counts, times, ControlPersist words and
 * ProxyJump values. No state is kept between calls. wholeNumber underlies portOf, countOf and
 * jumpPort, and timeSeconds feeds persistForm. parseJump splits a value into hops, which
 * parseJumpHop reads with decodedURIUser, takeURIHost and jumpPort. The system calls are resolver
 * look-ups only: getaddrinfo with AI_NUMERICHOST, getnameinfo and getservbyname_r.
 */
#include "TidewatchCore/Config/SSHValueRules.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <charconv>
#include <system_error>

namespace tw::SSHValueRules {

namespace {

// A "%" or ":" anywhere, or only digits and dots, counts without asking.
bool isAddress(const std::string& text)
{
    if (text.find_first_of("%:") != std::string::npos || text.find_first_not_of("0123456789.") == std::string::npos)
        return true;
    // Beyond those, only the hex and octal forms of IPv4 are read as numbers.
    if (text.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos)
        return false;
    // AI_NUMERICHOST makes getaddrinfo only parse the text as an address literal, never query a
    // name server, so success means the text is numeric.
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
        // Each part takes at most three digits, so "1234.0.0.1" stops after 123 and then fails on
        // the '4', which is not a dot.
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

// The blanks strtol skips before a number.
bool isNumberSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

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
        // A negated match ends the list at once, wherever it stands: "web-1" against
        // "web-*,!web-1" is false. A list with only negated pieces never matches.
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

std::string badToken(std::string_view text, std::string_view tokens, std::string_view keyword)
{
    // The search resumes two characters past each '%', skipping the token character, so the second
    // '%' of "%%" is never read as the start of a token.
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 2)) {
        if (i + 1 == text.size())
            return std::string(keyword) + " 以不完整的 % 结尾";
        if (tokens.find(text[i + 1]) == std::string_view::npos)
            return std::string(keyword) + " 中的 %" + text[i + 1] + " 不是 ssh 能展开的记号";
    }
    return {};
}

std::string expandHostName(const std::string& name, const std::string& destination)
{
    if (name.find('%') == std::string::npos)
        return name;
    std::string expanded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // token is 0 for a trailing '%', which is then copied like any other character. For an
        // unknown token such as "%x", the '%' is copied here and the 'x' on the next pass. So
        // "%h.lan" with destination "box" gives "box.lan", and "%x" stays "%x".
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

std::string sshHostName(const std::string& name)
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
    // SOCK_STREAM limits getaddrinfo to one entry per address, and only the first entry is
    // printed.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return name;
    char printed[NI_MAXHOST];
    const bool ok = ::getnameinfo(found->ai_addr, found->ai_addrlen, printed, sizeof printed, nullptr, 0, NI_NUMERICHOST) == 0;
    ::freeaddrinfo(found);
    // "0:0:0:0:0:0:0:1" comes back as "::1". "FE80::1" is kept as written, because its printed
    // form differs only in case.
    if (!ok || lowered(printed) == lowered(name))
        return name;
    return printed;
}

std::optional<std::int64_t> wholeNumber(std::string_view text)
{
    while (!text.empty() && isNumberSpace(text.front()))
        text.remove_prefix(1);
    const bool negative = !text.empty() && text.front() == '-';
    // The sign is stripped here and applied after from_chars. The digit check below refuses a
    // second sign, so "+-5" fails, and "-0" gives 0.
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Values out of range and any trailing text are refused, even a single blank as in "42 ".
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

std::optional<std::int64_t> countOf(std::string_view text)
{
    const std::optional<std::int64_t> value = wholeNumber(text);
    if (!value || *value < 0 || *value > INT32_MAX)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> timeSeconds(std::string_view text)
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
            // The check runs at every digit, so amount stays far below int64 overflow before the
            // unit multiplies it.
            if (amount > INT32_MAX)
                return std::nullopt;
            ++i;
        }
        // A sign is allowed only on a run of zero, so "-0" is accepted and "-5" refused.
        if (i == digitsStart || (negative && amount > 0))
            return std::nullopt;
        std::int64_t unit = 1;
        // A run without a unit counts as seconds, and the next character must be a unit letter or
        // the end. "1m30" is 90, while "5 " and "1 2" fail on the blank.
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
        // Both checks come before the addition, so total never passes INT32_MAX. "1W" is 604800;
        // "24856d" is refused because 24856 is above INT32_MAX / 86400.
        if (amount > INT32_MAX / unit || total > INT32_MAX - amount * unit)
            return std::nullopt;
        total += amount * unit;
    }
    return total;
}

bool isFlagWord(std::string_view lowerWord)
{
    return lowerWord == "yes" || lowerWord == "no" || lowerWord == "true" || lowerWord == "false";
}

bool isControlMasterWord(std::string_view lowerWord)
{
    for (std::string_view word : {"yes", "true", "no", "false", "auto", "ask", "autoask"})
        if (lowerWord == word)
            return true;
    return false;
}

std::string persistForm(std::string_view text)
{
    // Only the lower-case words are recognised. "0" becomes "yes" and "1m" becomes "60". Text that
    // timeSeconds refuses, such as "Yes" or "forever", comes back unchanged.
    if (text == "no" || text == "false")
        return "no";
    if (text == "yes" || text == "true")
        return "yes";
    const std::optional<std::int64_t> seconds = timeSeconds(text);
    if (!seconds)
        return std::string(text);
    return *seconds == 0 ? "yes" : std::to_string(*seconds);
}

namespace {

// A port as ssh reads one in a jump host: a number from 1 to 65535 (a sign
// and leading zeros allowed) or a TCP service name; 0 when it is neither.
int jumpPort(const std::string& text)
{
    // Numeric text is judged only as a number, so "0" or "70000" gives 0 without a service
    // look-up.
    if (const std::optional<std::int64_t> value = wholeNumber(text))
        return *value >= 1 && *value <= 65535 ? static_cast<int>(*value) : 0;
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // A name such as "ssh" is looked up for TCP in the services database. s_port is in network
    // byte order, hence ntohs.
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
            // "%00" is refused because it would put a NUL in the user. "a%40b+c" decodes to "a@b
            // c"; "a%4" and "a%00" fail.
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
        // Two dots in a row are refused, and one trailing dot is dropped after the loop:
        // "box.lan." becomes "box.lan", and "box..lan" fails.
        if (c == '.' && i > 0 && host[i - 1] == '.')
            return false;
        if (c != '.' && c != '-' && c != '_' && !std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    if (host.back() == '.')
        host.pop_back();
    return true;
}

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
    // Brackets let a host contain ':', as in "[::1]:2222". Only ':', '/' or the end may follow the
    // ']'.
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
        // A ':' with nothing after it leaves port 0 and the hop accepted. Any other port text must
        // give a nonzero jumpPort.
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

} // namespace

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
        // Any bad hop refuses the whole value, and only the last hop is kept. An empty hop, as in
        // "a,,b", fails because it has no host.
        if (!parsed)
            return std::nullopt;
        if (comma == std::string_view::npos) {
            last = std::move(parsed);
            break;
        }
        start = comma + 1;
    }
    // The earlier hops go into printed as written, with their trailing comma; only the last hop is
    // rebuilt.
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

} // namespace tw::SSHValueRules
