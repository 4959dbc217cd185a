/*
 * Matches the hosts read anew from the config against the hosts already held and copies their ids
 * across, so a known host keeps its identity. carryOverHostIDs pairs hosts by key in two passes,
 * carryOverRenamedHostID settles one rename by comparing serialized blocks, and
 * carryOverForwardIDs pairs a host's forwards the same way. The vector overloads only wrap the
 * pointer ones; ids are written into loaded, and current is only read.
 */
#include "Store/ReloadMatching.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

namespace tw {

namespace {

// The aliases in any order, once each: the key of a reordered Host line.
std::string aliasSetKey(const SSHHostConfig& host)
{
    // The set sorts and drops duplicates, so "a b" and "b a b" give one key; the NUL after each
    // alias keeps "ab","c" apart from "a","bc".
    const std::set<std::string> aliases(host.aliases.begin(), host.aliases.end());
    std::string key;
    for (const std::string& alias : aliases) {
        key += alias;
        key.push_back('\0'); // no alias holds a NUL
    }
    return key;
}

std::vector<const SSHHostConfig*> pointersTo(const std::vector<SSHHostConfig>& hosts)
{
    std::vector<const SSHHostConfig*> pointers;
    for (const SSHHostConfig& host : hosts)
        pointers.push_back(&host);
    return pointers;
}

} // namespace

std::vector<Uuid> carryOverHostIDs(const std::vector<SSHHostConfig>& current, SSHConfigDocument& loaded)
{
    return carryOverHostIDs(pointersTo(current), loaded);
}

std::vector<Uuid> carryOverHostIDs(const std::vector<const SSHHostConfig*>& current, SSHConfigDocument& loaded)
{
    // taken marks current hosts whose id is lent and matched marks loaded hosts that got one; both
    // last across the two passes, so the second only pairs what the first left.
    std::vector<bool> taken(current.size(), false);
    std::vector<SSHHostConfig*> loadedHosts;
    for (SSHConfigEntry& entry : loaded.entries)
        if (SSHHostConfig* host = entry.hostConfig())
            loadedHosts.push_back(host);
    std::vector<bool> matched(loadedHosts.size(), false);

    // Each pass looks the current hosts up by its key, each key's hosts in
    // document order; a host taken is passed over.
    const auto pass = [&](auto keyOf, auto counts) {
        std::unordered_map<std::string, std::vector<std::size_t>> byKey;
        for (std::size_t j = 0; j < current.size(); ++j)
            if (!taken[j] && counts(*current[j]))
                byKey[keyOf(*current[j])].push_back(j);
        std::unordered_map<std::string, std::size_t> nextOf;
        for (std::size_t i = 0; i < loadedHosts.size(); ++i) {
            if (matched[i] || !counts(*loadedHosts[i]))
                continue;
            const std::string key = keyOf(*loadedHosts[i]);
            const auto candidates = byKey.find(key);
            if (candidates == byKey.end())
                continue;
            // A cursor per key makes loaded hosts sharing a key take the current ones in order:
            // two loaded hosts keyed "web" get the first and second current "web" ids.
            std::size_t& next = nextOf[key];
            while (next < candidates->second.size() && taken[candidates->second[next]])
                ++next;
            if (next == candidates->second.size())
                continue;
            const std::size_t j = candidates->second[next++];
            loadedHosts[i]->id = current[j]->id;
            taken[j] = true;
            matched[i] = true;
        }
    };
    pass([](const SSHHostConfig& host) { return host.primaryAlias(); }, [](const SSHHostConfig&) { return true; });
    // A host whose reordered aliases change its primary alias misses the first pass and is caught
    // here; hosts without aliases are skipped, as they would all share the empty key.
    pass(aliasSetKey, [](const SSHHostConfig& host) { return !host.aliases.empty(); });

    std::vector<Uuid> gone;
    for (std::size_t j = 0; j < current.size(); ++j)
        if (!taken[j])
            gone.push_back(current[j]->id);
    return gone;
}

SSHHostConfig* carryOverRenamedHostID(const SSHHostConfig& vanished, const std::vector<SSHHostConfig>& current,
                                      SSHConfigDocument& loaded)
{
    return carryOverRenamedHostID(vanished, pointersTo(current), loaded);
}

SSHHostConfig* carryOverRenamedHostID(const SSHHostConfig& vanished, const std::vector<const SSHHostConfig*>& current,
                                      SSHConfigDocument& loaded)
{
    // Compared as the text a save would write, so only what the block says
    // counts: not the ids and labels a read makes up, not forwards the side
    // file keeps switched off.
    std::set<Uuid> known;
    for (const SSHHostConfig* host : current)
        known.insert(host->id);
    SSHHostConfig* renamed = nullptr;
    for (SSHConfigEntry& entry : loaded.entries) {
        SSHHostConfig* host = entry.hostConfig();
        // A host already holding an id of current stands for a current host and cannot be the
        // rename.
        if (!host || known.count(host->id))
            continue;
        // vanished given this host's aliases: if both then serialize the same, the blocks differ
        // only in their Host line.
        SSHHostConfig asRenamed = vanished;
        asRenamed.aliases = host->aliases;
        if (SSHConfigEngine::serializeHost(asRenamed) != SSHConfigEngine::serializeHost(*host))
            continue;
        // A second match makes the rename ambiguous; no id has been changed yet, so nothing is.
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
    // Previous forwards whose id a loaded rule already carries are never lent a second time.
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
            // The candidate takes the rule's id so that == compares everything but the id.
            PortForwardRule candidate = previous.portForwards[i];
            candidate.id = rule.id;
            if (!taken[i] && candidate == rule) {
                // The first free equal rule lends its id and is marked taken, so two equal
                // hand-written lines take two different previous ids.
                SSHConfigEngine::changeForwardID(loaded, rule, previous.portForwards[i].id);
                taken[i] = true;
                break;
            }
        }
    }
}

} // namespace tw
