// Taking in the configuration as read again: a host whose block is still
// there keeps its id, tunnel, probes, results and the selection; a host whose
// block is gone is stopped and dropped.

#include "Store/AppStore.h"

#include "Store/ReloadMatching.h"

#include <algorithm>
#include <map>

namespace tw {

void AppStore::adoptLoadedDocument(SSHConfigDocument loaded)
{
    // While the selection is kept for the edits of a host that is gone, the
    // first host only stands in for it: its alias is not what was selected.
    const bool keptForVanished = m_selectedHostID && m_selectedHostID == m_hostWithUnsavedEdits
                                 && !currentHost(*m_selectedHostID);
    std::optional<std::string> rememberedAlias;
    if (const auto host = selectedHost(); host && !keptForVanished)
        rememberedAlias = host->primaryAlias();

    // The hosts held now, as they stand in the document until the loaded one replaces it.
    std::vector<const SSHHostConfig*> previousHosts;
    for (const SSHConfigEntry& entry : m_sshDocument.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            previousHosts.push_back(host);
    const std::optional<SSHHostConfig> vanished = m_vanishedEditedHost;
    if (vanished)
        previousHosts.push_back(&*vanished);
    std::vector<Uuid> gone = carryOverHostIDs(previousHosts, loaded);
    const auto editedAt = std::find_if(previousHosts.begin(), previousHosts.end(),
                                       [&](const SSHHostConfig* host) { return host->id == m_hostWithUnsavedEdits; });
    const std::optional<SSHHostConfig> edited =
        editedAt == previousHosts.end() ? std::nullopt : std::optional<SSHHostConfig>(**editedAt);
    const bool editedGone = edited && std::find(gone.begin(), gone.end(), edited->id) != gone.end();
    const SSHHostConfig* renamed = editedGone ? carryOverRenamedHostID(*edited, previousHosts, loaded) : nullptr;
    if (renamed)
        gone.erase(std::find(gone.begin(), gone.end(), edited->id));
    const std::optional<std::string> renamedTo =
        renamed ? std::optional<std::string>(renamed->aliasesJoined()) : std::nullopt;
    std::map<Uuid, const SSHHostConfig*> previousByID;
    for (const SSHHostConfig* known : previousHosts)
        previousByID.emplace(known->id, known);
    for (SSHConfigEntry& entry : loaded.entries) {
        SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        if (const auto known = previousByID.find(host->id); known != previousByID.end())
            carryOverForwardIDs(*known->second, *host);
    }
    // The hosts whose blocks are gone, kept past the document they stand in.
    std::vector<SSHHostConfig> goneHosts;
    for (const Uuid& hostID : gone)
        if (const auto known = previousByID.find(hostID); known != previousByID.end())
            goneHosts.push_back(*known->second);
    previousByID.clear();
    previousHosts.clear(); // they go with the document now replaced
    setSSHDocumentFromText(std::move(loaded), m_configWatcher->configText());

    if (edited) {
        const std::string alias = edited->primaryAlias();
        if (renamedTo) {
            m_vanishedEditedHost.reset();
            appendEvent(alias, EventSeverity::info, "主机已在 ~/.ssh/config 中改名",
                        "「" + edited->aliasesJoined() + "」→「" + *renamedTo + "」，配置工作室中未保存的修改已保留");
            showToast("「" + alias + "」已在 ~/.ssh/config 中改名为「" + *renamedTo + "」，未保存的修改已保留", false);
        } else if (editedGone && !m_vanishedEditedHost) {
            m_vanishedEditedHost = *edited;
            appendEvent(alias, EventSeverity::warning, "正在编辑的主机已不在 ~/.ssh/config 中",
                        "「" + alias + "」已被其他程序删除或改名；配置工作室保留了未保存的修改，但无法保存");
            showToast("「" + alias + "」已不在 ~/.ssh/config 中，未保存的修改无法保存", true);
        } else if (!editedGone) {
            m_vanishedEditedHost.reset();
        }
    }
    for (const SSHHostConfig& host : goneHosts)
        dropHostState(host);
    // Wanted tunnels follow the file as read now: a waiting one tries again
    // (the file may have been unreadable), a running one restarts only when
    // what it runs changed; the supervisor tells which. A paused one whose
    // host is back starts.
    m_tunnelManager->configurationChanged(hosts(), paths().sshConfigPath);
    resumePausedTunnels();

    // The edits of a host that is gone stay in view until the user selects a
    // host: the selection keeps naming it (the first host stands in for it).
    if (m_selectedHostID && m_selectedHostID == m_hostWithUnsavedEdits && !currentHost(*m_selectedHostID))
        return;
    std::vector<Uuid> newHosts;
    std::optional<Uuid> named;
    for (const SSHConfigEntry& entry : m_sshDocument.entries) {
        if (const SSHHostConfig* host = entry.hostConfig()) {
            newHosts.push_back(host->id);
            if (!named && rememberedAlias && host->primaryAlias() == *rememberedAlias)
                named = host->id;
        }
    }
    if (named) {
        setSelectedHostID(named);
        return;
    }
    if (m_selectedHostID && std::find(newHosts.begin(), newHosts.end(), *m_selectedHostID) != newHosts.end())
        return;
    setSelectedHostID(newHosts.empty() ? std::nullopt : std::optional<Uuid>(newHosts.front()));
}

void AppStore::setHostWithUnsavedEdits(std::optional<Uuid> hostID)
{
    if (hostID == m_hostWithUnsavedEdits)
        return;
    m_hostWithUnsavedEdits = hostID;
    if (m_vanishedEditedHost && m_vanishedEditedHost->id != hostID)
        m_vanishedEditedHost.reset();
}

void AppStore::dropHostState(const SSHHostConfig& host)
{
    const Uuid hostID = host.id;
    // Its block is gone, so nothing could stop its ssh later: it ends now.
    // Wanted, it stays wanted under its name, and starts when a host of
    // that name is back; only the user's stop or delete ends that wish.
    const bool wanted = m_tunnelManager->state(hostID).isDesiredActive;
    m_tunnelManager->forgetTunnel(hostID);
    if (wanted) {
        const std::string alias = host.primaryAlias();
        if (std::find(m_pausedTunnelAliases.begin(), m_pausedTunnelAliases.end(), alias) == m_pausedTunnelAliases.end())
            m_pausedTunnelAliases.push_back(alias);
        appendEvent(alias, EventSeverity::warning, "主机已不在 ~/.ssh/config 中，隧道已暂停",
                    "「" + alias + "」回到配置中后隧道自动恢复");
    }
    removeProbe(hostID);
    if (m_tunnelsByHostID.erase(hostID) > 0)
        emit tunnelChanged(hostID);
    if (m_metricsByHostID.erase(hostID) > 0)
        emit metricsChanged(hostID);
    if (m_commandResultsByHostID.erase(hostID) > 0)
        emit commandResultsChanged(hostID);
    if (wanted)
        persistDesiredTunnels();
}

} // namespace tw
