// The parts behind the store (the event log, the configuration watcher, the
// monitoring loop and the user's actions): each is handed the state it reads
// and the setters it writes through, and the store forwards to it.

#include "Store/AppStore.h"

namespace tw {

void AppStore::makeParts()
{
    m_eventLog = std::make_unique<EventLog>(m_environment, m_settings);
    connect(m_eventLog.get(), &EventLog::eventsChanged, this, &AppStore::eventsChanged);
    connect(m_eventLog.get(), &EventLog::toastChanged, this, &AppStore::toastChanged);
    m_configWatcher = std::make_unique<ConfigWatcher>(
        m_environment, *m_eventLog, [this](SSHConfigDocument document) { adoptReadConfiguration(std::move(document)); });
    connect(m_configWatcher.get(), &ConfigWatcher::configLoadProblemChanged, this, &AppStore::configLoadProblemChanged);
    m_monitoringLoop = std::make_unique<MonitoringLoop>(
        m_environment, m_replyChannel, *m_eventLog,
        MonitoredState{
            .settings = m_settings,
            .tailscale = m_tailscale,
            .network = m_network,
            .probesByHostID = m_probesByHostID,
            .portOccupancyByPort = m_portOccupancyByPort,
            .sshHosts = [this] { return sshHosts(); },
            .currentHost = [this](const Uuid& hostID) { return currentHost(hostID); },
            .selectedHostID = [this]() -> std::optional<Uuid> {
                if (const std::optional<SSHHostConfig> host = selectedHost())
                    return host->id;
                return std::nullopt;
            },
            .setTailscale = [this](TailscaleSnapshot snapshot) { setTailscale(std::move(snapshot)); },
            .setNetwork = [this](TailscaleNetworkSnapshot snapshot) { setNetwork(std::move(snapshot)); },
            .setProbe = [this](const Uuid& hostID, HostProbeSnapshot snapshot) { setProbe(hostID, std::move(snapshot)); },
            .setPortOccupancyByPort =
                [this](std::map<std::int64_t, PortOccupancy> occupancy) { setPortOccupancyByPort(std::move(occupancy)); },
            .setIsProbingNow = [this](bool probing) { setIsProbingNow(probing); },
            .setMacPublicKey =
                [this](const SSHConfigEngine::MacPublicKey& key) {
                    setMacPublicKeyPath(key.path);
                    setMacPublicKey(key.publicKey);
                },
            .tailnetChanged = [this] { m_tunnelManager->networkChanged(); },
        });
    m_actions = std::make_unique<StoreActions>(
        m_environment, m_replyChannel, *m_eventLog, *m_monitoringLoop,
        ActionState{
            .settings = m_settings,
            .tailscale = m_tailscale,
            .network = m_network,
            .probesByHostID = m_probesByHostID,
            .hostMetaByAlias = m_hostMetaByAlias,
            .macPublicKey = m_macPublicKey,
            .hosts = [this] { return hosts(); },
            .selectedHost = [this] { return selectedHost(); },
            .currentHost = [this](const Uuid& hostID) { return currentHost(hostID); },
            .sshHost = [this](const SSHHostConfig& host) { return sshHost(host); },
            .setNetwork = [this](TailscaleNetworkSnapshot snapshot) { setNetwork(std::move(snapshot)); },
            .setHostMetaByAlias = [this](HostMetaMap metas) { setHostMetaByAlias(std::move(metas)); },
            .readHostMetaAgainIfChanged = [this] { readHostMetaAgainIfChanged(); },
            .noteHostMetaWritten = [this] { m_seenHostMetaIdentity = FileIdentity::of(paths().hostMetaPath); },
            .showSaveToast = [this](const std::string& text, bool isError) { showSaveToast(text, isError); },
        });
}

void AppStore::readHostMetaAgainIfChanged()
{
    if (FileIdentity::of(paths().hostMetaPath) == m_seenHostMetaIdentity)
        return;
    // A damaged file costs only what the store never read: what it holds stands.
    HostMetaStore::LoadResult onDisk = HostMetaStore::loadReporting(paths().hostMetaPath, m_hostMetaByAlias);
    m_seenHostMetaIdentity = FileIdentity::of(paths().hostMetaPath);
    if (onDisk.damageNotice)
        m_configWatcher->reportSideFileNotices({*onDisk.damageNotice});
    setHostMetaByAlias(std::move(onDisk.metas));
}

void AppStore::setEvents(std::vector<ConnectionEvent> events)
{
    m_eventLog->setEvents(std::move(events));
}

void AppStore::setToastMessage(std::optional<std::string> message)
{
    m_eventLog->setToastMessage(std::move(message));
}

void AppStore::setToastIsError(bool isError)
{
    m_eventLog->setToastIsError(isError);
}

void AppStore::showToast(const std::string& text, bool isError)
{
    m_eventLog->showToast(text, isError);
}

void AppStore::reloadConfigFromDisk()
{
    m_configWatcher->reloadConfigFromDisk();
}

void AppStore::refreshAll(bool forceAuthCheck, std::function<void()> onFinished)
{
    m_monitoringLoop->refreshAll(forceAuthCheck, std::move(onFinished));
}

void AppStore::probeSelectedNow()
{
    m_monitoringLoop->probeSelectedNow();
}

void AppStore::pingTailscaleForSelected() { m_actions->pingTailscaleForSelected(); }
void AppStore::refreshNetworkEnvironment() { m_actions->refreshNetworkEnvironment(); }
std::optional<std::string> AppStore::wolMAC(const SSHHostConfig& host) const { return m_actions->wolMAC(host); }
void AppStore::setWOLMAC(const std::string& text, const SSHHostConfig& host) { m_actions->setWOLMAC(text, host); }
void AppStore::sendWakeOnLAN(const SSHHostConfig& host) { m_actions->sendWakeOnLAN(host); }
void AppStore::clearControlMasterSockets() { m_actions->clearControlMasterSockets(); }
void AppStore::restartTailscaleStack() { m_actions->restartTailscaleStack(); }
void AppStore::copySSHDiagnostics(const SSHHostConfig& host) { m_actions->copySSHDiagnostics(host); }
void AppStore::copyToClipboard(const std::string& text, const std::string& label)
{
    m_actions->copyToClipboard(text, label);
}
void AppStore::copyTelemetryReport() { m_actions->copyTelemetryReport(); }
void AppStore::openTerminalSSH(const SSHHostConfig& host) { m_actions->openTerminalSSH(host); }
void AppStore::openInEditor(const SSHHostConfig& host) { m_actions->openInEditor(host); }
void AppStore::openRemoteDesktop(const SSHHostConfig& host) { m_actions->openRemoteDesktop(host); }
void AppStore::openURL(const std::string& url) { m_actions->openURL(url); }
void AppStore::openTailscaleApp() { m_actions->openTailscaleApp(); }
bool AppStore::hasUURemoteApp() const { return m_actions->hasUURemoteApp(); }

} // namespace tw
