#pragma once

// What one resolution carries from line to line while it walks the
// statements, shared by the walk and by what resolve does after it.

#include "TidewatchCore/Config/SSHConfigResolver.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tw {

// Whether a condition holds, where a condition that can't be decided here
// makes a "maybe".
enum class Truth : std::uint8_t { no, maybe, yes };

inline Truth both(Truth a, Truth b)
{
    return std::min(a, b);
}

inline Truth truthOf(bool value)
{
    return value ? Truth::yes : Truth::no;
}

inline Truth negated(Truth value, bool negate)
{
    if (!negate || value == Truth::maybe)
        return value;
    return value == Truth::yes ? Truth::no : Truth::yes;
}

// "file 第 N 行: why", as every refusal reads.
inline std::string refusalAt(const SSHConfigResolver::Source& source, const std::string& why)
{
    return source.file + " 第 " + std::to_string(source.line) + " 行: " + why;
}

struct SSHConfigResolver::Walk {
    std::string destination;
    Resolution* result = nullptr;
    // A setting whose first value (lower case) counts, and where it stands;
    // maybeAt is a line before it that may give it but can't be decided here.
    struct FirstWord {
        std::string word;
        bool isSet = false;
        std::uint32_t at = UINT32_MAX;
        std::uint32_t maybeAt = UINT32_MAX;
    };
    // What decides whether ssh looks the host name up.
    FirstWord canonicalize; // CanonicalizeHostname
    FirstWord canonicalDomains;
    FirstWord canonicalFallbackLocal;
    FirstWord canonicalPermittedCNAMEs;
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

} // namespace tw
