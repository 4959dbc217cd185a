#include "Store/ReloadMatching.h"

#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/SSHConfigLoading.h"

#include <algorithm>
#include <set>
#include <string>

namespace tw {

namespace {

std::set<std::string> aliasSet(const SSHHostConfig& host)
{
    return std::set<std::string>(host.aliases.begin(), host.aliases.end());
}

} // namespace

std::vector<Uuid> carryOverHostIDs(const std::vector<SSHHostConfig>& current, SSHConfigDocument& loaded)
{
    std::vector<bool> taken(current.size(), false);
    std::vector<SSHHostConfig*> loadedHosts;
    for (SSHConfigEntry& entry : loaded.entries)
        if (SSHHostConfig* host = entry.hostConfig())
            loadedHosts.push_back(host);
    std::vector<bool> matched(loadedHosts.size(), false);

    const auto pass = [&](auto sameHost) {
        for (std::size_t i = 0; i < loadedHosts.size(); ++i) {
            if (matched[i])
                continue;
            for (std::size_t j = 0; j < current.size(); ++j) {
                if (taken[j] || !sameHost(current[j], *loadedHosts[i]))
                    continue;
                loadedHosts[i]->id = current[j].id;
                taken[j] = true;
                matched[i] = true;
                break;
            }
        }
    };
    pass([](const SSHHostConfig& known, const SSHHostConfig& read) { return known.primaryAlias() == read.primaryAlias(); });
    pass([](const SSHHostConfig& known, const SSHHostConfig& read) {
        return !read.aliases.empty() && aliasSet(known) == aliasSet(read);
    });

    std::vector<Uuid> gone;
    for (std::size_t j = 0; j < current.size(); ++j)
        if (!taken[j])
            gone.push_back(current[j].id);
    return gone;
}

SSHHostConfig* carryOverRenamedHostID(const SSHHostConfig& vanished, const std::vector<SSHHostConfig>& current,
                                      SSHConfigDocument& loaded)
{
    // Compared as the text a save would write, so only what the block says
    // counts: not the ids and labels a read makes up, not forwards the side
    // file keeps switched off.
    SSHHostConfig* renamed = nullptr;
    for (SSHConfigEntry& entry : loaded.entries) {
        SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        const bool known = std::any_of(current.begin(), current.end(),
                                       [&](const SSHHostConfig& other) { return other.id == host->id; });
        if (known)
            continue;
        SSHHostConfig asRenamed = vanished;
        asRenamed.aliases = host->aliases;
        if (SSHConfigEngine::serializeHost(asRenamed) != SSHConfigEngine::serializeHost(*host))
            continue;
        if (renamed)
            return nullptr;
        renamed = host;
    }
    if (renamed)
        renamed->id = vanished.id;
    return renamed;
}

void carryOverForwardIDs(const SSHHostConfig& previous, SSHHostConfig& loaded)
{
    std::vector<bool> taken(previous.portForwards.size(), false);
    for (std::size_t i = 0; i < previous.portForwards.size(); ++i)
        for (const PortForwardRule& rule : loaded.portForwards)
            if (rule.id == previous.portForwards[i].id)
                taken[i] = true;
    for (PortForwardRule& rule : loaded.portForwards) {
        const bool known = std::any_of(previous.portForwards.begin(), previous.portForwards.end(),
                                       [&](const PortForwardRule& old) { return old.id == rule.id; });
        if (known)
            continue;
        for (std::size_t i = 0; i < previous.portForwards.size(); ++i) {
            PortForwardRule candidate = previous.portForwards[i];
            candidate.id = rule.id;
            if (!taken[i] && candidate == rule) {
                SSHConfigEngine::changeForwardID(loaded, rule, previous.portForwards[i].id);
                taken[i] = true;
                break;
            }
        }
    }
}

SSHHostConfig applyEditToFresh(const SSHHostConfig& base, const SSHHostConfig& edited, SSHHostConfig fresh)
{
    // A field the user set is carried even where its value is the one the
    // edit started from: the file may say otherwise now.
    const auto carry = [&](auto member, unsigned setByUser = 0) {
        if (!(edited.*member == base.*member) || (edited.fieldsSetByUser & setByUser))
            fresh.*member = edited.*member;
    };
    carry(&SSHHostConfig::aliases);
    carry(&SSHHostConfig::hostName, SSHHostField::hostName);
    carry(&SSHHostConfig::user, SSHHostField::user);
    carry(&SSHHostConfig::port, SSHHostField::port);
    carry(&SSHHostConfig::identityFile, SSHHostField::identityFile);
    carry(&SSHHostConfig::serverAliveInterval, SSHHostField::serverAliveInterval);
    carry(&SSHHostConfig::serverAliveCountMax, SSHHostField::serverAliveCountMax);
    carry(&SSHHostConfig::connectTimeout, SSHHostField::connectTimeout);
    carry(&SSHHostConfig::controlMaster, SSHHostField::controlMaster);
    carry(&SSHHostConfig::controlPath, SSHHostField::controlPath);
    carry(&SSHHostConfig::controlPersist, SSHHostField::controlPersist);
    carry(&SSHHostConfig::proxyJump, SSHHostField::proxyJump);
    carry(&SSHHostConfig::portForwards);
    carry(&SSHHostConfig::leadingComments);
    carry(&SSHHostConfig::extraDirectives);
    carry(&SSHHostConfig::isWindowsHint);
    // The block's lines as read stay fresh's: the save writes onto what the
    // file holds now.
    fresh.fieldsSetByUser = edited.fieldsSetByUser;
    return fresh;
}

} // namespace tw
