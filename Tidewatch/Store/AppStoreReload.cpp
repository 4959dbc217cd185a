// Taking in the configuration as read again: a host whose block is still
// there keeps its id, tunnel, probes, results and the selection; a host whose
// block is gone is stopped and dropped.

#include "Store/AppStore.h"

#include "Store/ReloadMatching.h"

#include <algorithm>

namespace tw {

void AppStore::adoptLoadedDocument(SSHConfigDocument loaded)
{
    std::optional<std::string> rememberedAlias;
    if (const auto host = selectedHost())
        rememberedAlias = host->primaryAlias();

    const std::vector<SSHHostConfig> previousHosts = hosts();
    const std::vector<Uuid> gone = carryOverHostIDs(previousHosts, loaded);
    for (SSHConfigEntry& entry : loaded.entries) {
        SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        for (const SSHHostConfig& known : previousHosts)
            if (known.id == host->id)
                carryOverForwardIDs(known, *host);
    }
    setSSHDocument(std::move(loaded));

    for (const Uuid& hostID : gone)
        dropHostState(hostID);
    // A wanted tunnel of a host edited outside picks up its new settings.
    for (const SSHHostConfig& host : hosts()) {
        const auto before = std::find_if(previousHosts.begin(), previousHosts.end(),
                                         [&](const SSHHostConfig& known) { return known.id == host.id; });
        if (before != previousHosts.end() && !(*before == host))
            m_tunnelManager->restartTunnelIfActive(host, paths().sshConfigPath);
    }

    const std::vector<SSHHostConfig> newHosts = hosts();
    if (rememberedAlias) {
        for (const SSHHostConfig& host : newHosts) {
            if (host.primaryAlias() == *rememberedAlias) {
                setSelectedHostID(host.id);
                return;
            }
        }
    }
    if (m_selectedHostID) {
        for (const SSHHostConfig& host : newHosts) {
            if (host.id == *m_selectedHostID)
                return;
        }
    }
    setSelectedHostID(newHosts.empty() ? std::nullopt : std::optional<Uuid>(newHosts.front().id));
}

void AppStore::dropHostState(const Uuid& hostID)
{
    // Its block is gone, so nothing could stop its ssh later.
    const TunnelRuntimeState tunnel = m_tunnelManager->state(hostID);
    if (tunnel.isDesiredActive || tunnel.isRunning || tunnel.pid)
        m_tunnelManager->stopTunnel(hostID);
    removeProbe(hostID);
    if (m_tunnelsByHostID.erase(hostID) > 0)
        emit tunnelChanged(hostID);
    if (m_metricsByHostID.erase(hostID) > 0)
        emit metricsChanged(hostID);
    if (m_commandResultsByHostID.erase(hostID) > 0)
        emit commandResultsChanged(hostID);
}

} // namespace tw
