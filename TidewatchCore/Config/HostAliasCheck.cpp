#include "TidewatchCore/Config/HostAliasCheck.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tw {

namespace {

// The patterns the host's Host line is written with.
std::vector<std::string> hostPatterns(const SSHHostConfig& host)
{
    if (!host.aliases.empty())
        return host.aliases;
    return {host.effectiveTargetHost()};
}

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// What ssh refuses in a destination named on its command line, since a name
// there may reach a ProxyCommand or a shell through %h or %n: an alias with
// one of these can never be connected to, and a command copied with it does
// harm wherever an older ssh or a careless paste meets it. Tailnet peers
// choose their own names, so an imported name is checked like a typed one.
constexpr std::string_view shellCharacters = "'`\"$\\;&<>|(){}";

} // namespace

std::optional<std::string> hostAliasProblem(const SSHConfigDocument& document, const SSHHostConfig& host)
{
    const SSHHostConfig* storedSelf = nullptr;
    for (const SSHConfigEntry& entry : document.entries) {
        if (const SSHHostConfig* stored = entry.hostConfig(); stored && stored->id == host.id)
            storedSelf = stored;
    }

    for (const std::string& alias : host.aliases) {
        if (alias.empty())
            continue;
        // An alias the file already had is kept: refusing it would lock the host out of every edit.
        const bool alreadyStored = storedSelf && contains(storedSelf->aliases, alias);
        if (!alreadyStored && alias.find_first_of(shellCharacters) != std::string::npos)
            return "主机别名「" + alias + "」含有 ssh 不接受的字符 (引号、$、;、&、|、括号等)";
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
    const std::vector<std::string> alreadyShared = storedSelf ? hostPatterns(*storedSelf) : std::vector<std::string>{};
    for (const SSHConfigEntry& entry : document.entries) {
        const SSHHostConfig* other = entry.hostConfig();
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
