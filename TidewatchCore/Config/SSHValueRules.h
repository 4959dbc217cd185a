#pragma once

// How ssh reads the words and values of its configuration, as the resolver
// follows it: its blanks and letter case, its host patterns, its numbers and
// times, the words a few directives take, the %-tokens it expands and the
// jump hosts it takes. The small character and pattern helpers are inline
// because reading and walking lean on them in their inner loops.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::SSHValueRules {

// ssh's idea of whitespace between words; anything else is part of a word.
inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowered(std::string_view text)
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
bool matchPatternList(std::string_view text, std::string_view list, bool ignoreCase);

// The tokens ssh expands in HostName, and in the paths and commands it
// expands before connecting (ControlPath, IdentityAgent, ForwardAgent,
// RemoteCommand, UserKnownHostsFile, forward socket paths, Match exec).
inline constexpr std::string_view hostNameTokens = "h%";
inline constexpr std::string_view connectionTokens = "CdhikLlnpru%";

// Why ssh can't expand text with these tokens, else empty: a token it
// doesn't know there, or a '%' that ends the text.
std::string badToken(std::string_view text, std::string_view tokens, std::string_view keyword);

// HostName as ssh fills it in: %h is the destination, %% a '%'; any other
// token stays as written (ssh stops there).
std::string expandHostName(const std::string& name, const std::string& destination);

// A host name as ssh connects to it: an address literal in the form the
// system prints it, any other name in lower case.
std::string sshHostName(const std::string& name);

// A whole number as ssh's strtol and strtonum read it: blanks, one sign,
// digits, and nothing after them.
std::optional<std::int64_t> wholeNumber(std::string_view text);

std::optional<int> portOf(std::string_view text);

// ServerAliveCountMax: a whole number from 0 to INT_MAX.
std::optional<std::int64_t> countOf(std::string_view text);

// A time as ssh reads ServerAliveInterval and ConnectTimeout, in seconds:
// runs of digits, each with an optional unit (s, m, h, d, w, any case)
// and, before it, blanks and a sign as strtol takes them.
std::optional<std::int64_t> timeSeconds(std::string_view text);

bool isFlagWord(std::string_view lowerWord);

bool isControlMasterWord(std::string_view lowerWord);

// ControlPersist as ssh reads it: "no", "yes" (for ever, as a time of 0 is),
// or a time in seconds; the text itself when it is none of these.
std::string persistForm(std::string_view text);

struct JumpHop {
    std::string user; // empty: none given
    std::string host;
    int port = 0;     // 0: none given
};

// A ProxyJump value as ssh takes it: the hops up to the first blank or "#",
// each one checked, the last one read (its text as ssh prints it in
// printed); none when ssh refuses the value.
std::optional<JumpHop> parseJump(std::string_view value, std::string& printed);

} // namespace tw::SSHValueRules
