/*
 * Checks a host's aliases before they are saved. It refuses any alias the configuration reader
 * would not give back as that same single alias, and any Host pattern another host already uses. A
 * clash the stored version of this same host already had is not reported. It returns a message for
 * the first problem found, or nullopt.
 */
#include "Store/HostAliasCheck.h"

#include "TidewatchCore/SSHConfigEngine.h"

#include <algorithm>
#include <vector>

namespace tw {

namespace {

// The patterns the host's Host line is written with.
std::vector<std::string> hostPatterns(const SSHHostConfig& host)
{
    // A host without aliases is written under its effective target host, so that value is the
    // pattern to compare.
    if (!host.aliases.empty())
        return host.aliases;
    return {host.effectiveTargetHost()};
}

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

std::optional<std::string> hostAliasProblem(const SSHConfigDocument& document, const SSHHostConfig& host)
{
    for (const std::string& alias : host.aliases) {
        // Empty aliases are skipped, which is also what lets front() below be called safely.
        if (alias.empty())
            continue;
        if (SSHConfigEngine::containsConfigWhitespace(alias))
            return "主机别名「" + alias + "」含有空白字符，读回时会变成多个别名";
        if (alias.find_first_of("*?") != std::string::npos || alias.front() == '!')
            return "主机别名「" + alias + "」会被读成通配模式，不再是一台主机";
        // Anything else the reader would not give back as this one alias (quotes, a comment mark...).
        const auto readBack = SSHConfigEngine::parseHostBlock({"Host " + alias}, {});
        if (!readBack || readBack->aliases.size() != 1 || readBack->aliases.front() != alias) {
            return "主机别名「" + alias + "」读回时不再是这一个别名";
        }
    }

    const std::vector<std::string> patterns = hostPatterns(host);
    std::vector<std::string> alreadyShared;
    // The host is matched by id against its stored version. For example, if stored host A and host
    // B both have "web", editing A and keeping "web" passes, but adding "db" that B has is
    // refused.
    for (const SSHConfigEntry& entry : document.entries) {
        if (const SSHHostConfig* stored = entry.hostConfig(); stored && stored->id == host.id)
            alreadyShared = hostPatterns(*stored);
    }
    for (const SSHConfigEntry& entry : document.entries) {
        const SSHHostConfig* other = entry.hostConfig();
        // Entries that are not hosts are skipped, and so is the host being checked.
        if (!other || other->id == host.id)
            continue;
        for (const std::string& pattern : hostPatterns(*other)) {
            if (pattern.empty() || !contains(patterns, pattern) || contains(alreadyShared, pattern))
                continue;
            return "主机别名「" + pattern + "」已被另一台主机使用";
        }
    }
    return std::nullopt;
}

} // namespace tw
