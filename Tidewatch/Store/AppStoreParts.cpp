// The parts behind the store (the event log, the configuration watcher, the
// monitoring loop and the user's actions): each sees the store through the
// interface of what it reads and writes, and the store forwards to it.

#include "Store/AppStore.h"

#include "Store/MonitoringLoop.h"

namespace tw {

void AppStore::makeParts()
{
    m_eventLog = std::make_unique<EventLog>(m_environment, m_settings);
    connect(m_eventLog.get(), &EventLog::eventsChanged, this, &AppStore::eventsChanged);
    connect(m_eventLog.get(), &EventLog::toastChanged, this, &AppStore::toastChanged);
    m_configWatcher = std::make_unique<ConfigWatcher>(
        m_environment, *m_eventLog, [this](SSHConfigDocument document) { adoptReadConfiguration(std::move(document)); });
    connect(m_configWatcher.get(), &ConfigWatcher::configLoadProblemChanged, this, &AppStore::configLoadProblemChanged);
    m_monitoringLoop = std::make_unique<MonitoringLoop>(m_environment, m_replyChannel, *m_eventLog,
                                                        static_cast<MonitoredState&>(*this));
}

void AppStore::noteNetworkChecked()
{
    m_monitoringLoop->noteNetworkChecked();
}

void AppStore::noteHostMetaWritten()
{
    m_seenHostMetaIdentity = FileIdentity::of(paths().hostMetaPath);
}

void AppStore::takeInMacPublicKey(const SSHConfigEngine::MacPublicKey& key)
{
    setMacPublicKeyPath(key.path);
    setMacPublicKey(key.publicKey);
}

void AppStore::tailnetPathChanged()
{
    m_tunnelManager->networkChanged();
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

} // namespace tw
