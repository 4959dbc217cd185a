// Keeping the document in step with outside edits of ~/.ssh/config.

#include "Store/AppStore.h"

#include "TidewatchCore/SSHConfigEngine.h"

#include <QFileSystemWatcher>

#include <sys/stat.h>

namespace tw {

void AppStore::startConfigWatcher()
{
    m_lastSeenConfigModDate = currentConfigModDate();

    // The folder is watched, not the file: editors and our own save replace
    // the file, which a watch on the file itself would lose.
    auto* watcher = new QFileSystemWatcher(this);
    if (!watcher->addPath(QString::fromStdString(paths().sshDirectory))) {
        delete watcher;
        return;
    }
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { scheduleConfigReloadCheck(); });
    m_configDirWatcher = watcher;
}

std::optional<Date> AppStore::currentConfigModDate() const
{
    struct stat info {};
    if (::stat(paths().sshConfigPath.c_str(), &info) != 0)
        return std::nullopt;
    // Nanoseconds, as the file system keeps them: two saves within one second
    // must not look alike.
    const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return Date(std::chrono::duration_cast<Date::duration>(sinceEpoch));
}

void AppStore::scheduleConfigReloadCheck()
{
    StoreTask::cancel(m_configChangeDebounceTask);
    auto* task = new StoreTask(this);
    m_configChangeDebounceTask = task;
    task->after(timings().configChangeDebounce, [this, task] {
        checkExternalConfigChange();
        task->deleteLater();
    });
}

void AppStore::checkExternalConfigChange()
{
    const std::optional<Date> current = currentConfigModDate();
    if (current == m_lastSeenConfigModDate)
        return;
    // Taken in even inside the own-save window, so a later check does not
    // reload for this change either.
    m_lastSeenConfigModDate = current;
    if (secondsBetween(m_lastInternalConfigSaveAt, now()) <= timings().ownConfigSaveWindow)
        return;
    reloadConfigFromDisk();
    appendEvent("ssh-config", EventSeverity::info, "已自动重载 ~/.ssh/config", "检测到外部修改，已同步最新主机配置");
}

void AppStore::noteInternalConfigSave()
{
    m_lastInternalConfigSaveAt = now();
    m_lastSeenConfigModDate = currentConfigModDate();
}

void AppStore::reloadConfigFromDisk()
{
    std::optional<std::string> rememberedAlias;
    if (const auto host = selectedHost())
        rememberedAlias = host->primaryAlias();

    const std::vector<SSHHostConfig> currentHosts = hosts();
    SSHConfigDocument loaded = SSHConfigEngine::loadDocument(paths().sshConfigPath);
    for (SSHConfigEntry& entry : loaded.entries) {
        SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        // A host that keeps its primary alias keeps its id, and with it its
        // probe history, tunnel and results.
        const std::string alias = host->primaryAlias();
        for (const SSHHostConfig& known : currentHosts) {
            if (known.primaryAlias() == alias) {
                host->id = known.id;
                break;
            }
        }
    }
    setSSHDocument(std::move(loaded));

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

} // namespace tw
