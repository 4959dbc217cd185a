// The store's state, persistence, start-up and stop.

#include "Store/AppStore.h"

#include "Common/BackgroundWork.h"
#include "Store/MonitoringLoop.h"
#include "Store/QtExecutor.h"
#include "Store/SettingsRecord.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <QSettings>

#include <algorithm>
#include <set>
#include <utility>

namespace tw {

namespace {

// Written as JSON text: QSettings would hand a one-item list back as a plain string.
std::optional<std::vector<std::string>> readAliasList(const QSettings& defaults, const char* key)
{
    const QVariant value = defaults.value(QString::fromUtf8(key));
    if (!value.isValid() || value.userType() != QMetaType::QString)
        return std::nullopt;
    try {
        const Json json = parseJson(value.toString().toStdString());
        if (!json.is_array())
            return std::nullopt;
        std::vector<std::string> aliases;
        for (const Json& item : json) {
            if (!item.is_string())
                return std::nullopt;
            aliases.push_back(item.get<std::string>());
        }
        return aliases;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

TidewatchSettings AppStore::defaultSettings()
{
    TidewatchSettings settings;
    settings.probeIntervalSeconds = 4.0;
    settings.authVerifyIntervalSeconds = 30.0;
    settings.showMenuBarItem = true;
    settings.showFloatingHUD = false;
    settings.notifyOnDrop = true;
    settings.hideDockWhenClosed = false;
    settings.preferredEditor = PreferredEditor::vscode;
    return settings;
}

AppStore::AppStore(bool startMonitoring, AppStoreEnvironment environment, QObject* parent)
    : QObject(parent),
      StoreActions(static_cast<ActionState&>(*this)),
      m_environment(std::move(environment)),
      m_replyChannel(std::make_shared<ReplyChannel>(this)),
      m_executor(std::make_unique<QtExecutor>()),
      m_tailscale(TailscaleSnapshot::empty()),
      m_network(TailscaleNetworkSnapshot::empty()),
      m_settings(defaultSettings())
{
    if (!m_environment.clock)
        m_environment.clock = std::make_shared<SystemClock>();
    // Only the interactive store tidies the user's file; QSettings reads it whole right away.
    const std::optional<SettingsFileTrim> settingsTrim =
        startMonitoring ? setAsideUnknownSettings(paths().settingsFilePath,
                                                  {settingsDefaultsKey, persistedTunnelsDefaultsKey})
                        : std::nullopt;
    m_defaults = std::make_unique<QSettings>(QString::fromStdString(paths().settingsFilePath), QSettings::IniFormat);
    makeParts();
    if (settingsTrim) {
        const std::string notice = settingsTrim->notice();
        appendEvent(std::string(localMachineAlias), EventSeverity::warning,
                    settingsTrim->failure ? "设置文件过大" : "设置文件过大，已移到一旁", notice);
        showToast(notice, true);
    }

    TunnelDaemonManager::Dependencies tunnelDependencies;
    tunnelDependencies.now = [clock = m_environment.clock] { return clock->now(); };
    // Only the interactive store owns this user's tunnels; a snapshot or dump
    // must leave another run's alone.
    if (startMonitoring)
        tunnelDependencies.childRecordsPath = m_environment.paths.tunnelRecordsPath;
    m_tunnelManager = std::make_unique<TunnelDaemonManager>(*m_executor, std::move(tunnelDependencies));

    // First of every slot, so no view reads ssh's values of the last document.
    connect(this, &AppStore::hostsChanged, this, [this] { dropSSHResolver(); });
    loadStoredSettings();
    wireTunnelCallbacks();
    // Only the monitoring store has an event loop that waits for the reading.
    loadInitialLocalState(startMonitoring && m_environment.readsConfigInBackground);
    HostMetaStore::LoadResult meta = HostMetaStore::loadReporting(paths().hostMetaPath);
    m_hostMetaByAlias = std::move(meta.metas);
    m_seenHostMetaIdentity = FileIdentity::of(paths().hostMetaPath);
    if (meta.damageNotice)
        m_configWatcher->reportSideFileNotices({*meta.damageNotice});

    // Every store keeps the stored wishes; only the monitoring one acts on them.
    if (const auto wanted = readAliasList(*m_defaults, persistedTunnelsDefaultsKey)) {
        for (const std::string& alias : *wanted)
            if (std::find(m_pausedTunnelAliases.begin(), m_pausedTunnelAliases.end(), alias) == m_pausedTunnelAliases.end())
                m_pausedTunnelAliases.push_back(alias);
    }
    if (startMonitoring) {
        m_resumesTunnels = true;
        m_configWatcher->removeStaleTemporaryFiles();
        restorePersistedTunnels();
        m_monitoringLoop->start();
        m_configWatcher->start();
    }
    // A source handed in is listened to even without the monitoring loop.
    if (startMonitoring || m_environment.networkChanges)
        watchNetworkChanges();
}

AppStore::~AppStore()
{
    // Work still running elsewhere must find nobody to report to.
    m_replyChannel->close();
    if (m_environment.networkChanges)
        m_environment.networkChanges->setHandler(nullptr);
    // The supervisor goes first so none of its callbacks reach a half-destroyed store.
    if (m_tunnelManager) {
        m_tunnelManager->onStateChanged = nullptr;
        m_tunnelManager->onLogEvent = nullptr;
    }
    m_tunnelManager.reset();
}

void AppStore::loadStoredSettings()
{
    const QVariant stored = m_defaults->value(QString::fromUtf8(settingsDefaultsKey));
    if (!stored.isValid())
        return;
    // The record goes straight into storage: nothing is written back until
    // the first real change. A field that does not read falls back alone.
    m_settings = decodeSettingsFieldByField(stored.toString().toStdString(), defaultSettings());
}

void AppStore::wireTunnelCallbacks()
{
    // The supervisor lives and dies inside the store and calls back on the
    // main thread, so a plain pointer is as safe as a weak one here.
    m_tunnelManager->onStateChanged = [this](const Uuid& hostID, const TunnelRuntimeState& state) {
        // A host a reload dropped stays dropped: the late exit notice of its
        // stopped ssh must not bring its entry back.
        if (!state.isDesiredActive && !state.isRunning && !m_tunnelsByHostID.count(hostID) && !currentHost(hostID))
            return;
        setTunnelState(hostID, state);
        persistDesiredTunnels();
    };
    m_tunnelManager->onLogEvent = [this](const ConnectionEvent& event) { appendEvent(event); };
}

void AppStore::watchNetworkChanges()
{
    if (!m_environment.networkChanges)
        m_environment.networkChanges = std::make_shared<NetworkChangeMonitor>();
    // The notice comes on the monitor's thread; the supervisor is the executor's.
    m_environment.networkChanges->setHandler([this](NetworkChange) {
        m_executor->post([this] {
            if (m_tunnelManager)
                m_tunnelManager->networkChanged();
        });
    });
}

void AppStore::loadInitialLocalState(bool inBackground)
{
    if (inBackground) {
        // The hosts, the selection of the first and the wanted tunnels come
        // with the reading, as after any reload.
        m_configWatcher->loadInitialInBackground();
    } else {
        m_sshDocument = m_configWatcher->loadInitial();
        m_sshDocumentText = m_configWatcher->configText();
    }
    if (!m_selectedHostID) {
        for (const SSHConfigEntry& entry : m_sshDocument.entries) {
            if (const SSHHostConfig* host = entry.hostConfig()) {
                m_selectedHostID = host->id;
                break;
            }
        }
    }
    if (auto key = SSHConfigEngine::readMacPublicKey(paths().sshDirectory)) {
        m_macPublicKeyPath = key->path;
        m_macPublicKey = key->publicKey;
    }
}

void AppStore::restorePersistedTunnels()
{
    // A configuration that can't be read yet holds no hosts: the first read
    // that succeeds starts them.
    resumePausedTunnels();
}

void AppStore::resumePausedTunnels()
{
    if (!m_resumesTunnels || m_pausedTunnelAliases.empty())
        return;
    // A wanted alias names the host whose first alias it is; failing that, as
    // after an editor reordered the Host line, the first host that has it
    // among its aliases. Document order, whatever the stored order.
    std::set<std::string> unclaimed(m_pausedTunnelAliases.begin(), m_pausedTunnelAliases.end());
    // A name stored since the last run is in the form JSON holds it: an alias
    // in an old encoding has U+FFFD for its bytes there.
    const auto claim = [&](const std::string& alias) {
        return unclaimed.erase(alias) > 0 || unclaimed.erase(SideFiles::entryKey(alias)) > 0;
    };
    std::set<const SSHHostConfig*> chosen;
    const std::vector<SSHHostConfig> known = hosts();
    for (const SSHHostConfig& host : known) {
        if (claim(host.primaryAlias()))
            chosen.insert(&host);
    }
    for (const SSHHostConfig& host : known) {
        for (const std::string& alias : host.aliases) {
            if (claim(alias))
                chosen.insert(&host);
        }
    }
    if (chosen.empty())
        return;
    // Each start rewrites the stored list; the claimed names stay in it
    // until every one has started, so no write in between loses one.
    for (const SSHHostConfig& host : known) {
        if (chosen.count(&host) && !m_tunnelManager->state(host.id).isDesiredActive)
            m_tunnelManager->startTunnel(host, paths().sshConfigPath);
    }
    std::erase_if(m_pausedTunnelAliases, [&](const std::string& alias) { return !unclaimed.count(alias); });
    persistDesiredTunnels();
}

void AppStore::forgetPausedTunnels(const SSHHostConfig& host)
{
    const auto before = m_pausedTunnelAliases.size();
    std::erase_if(m_pausedTunnelAliases, [&](const std::string& alias) {
        return std::any_of(host.aliases.begin(), host.aliases.end(), [&](const std::string& own) {
            return alias == own || alias == SideFiles::entryKey(own);
        }) || alias == host.primaryAlias();
    });
    if (m_pausedTunnelAliases.size() != before)
        persistDesiredTunnels();
}

void AppStore::persistSettings()
{
    try {
        const std::string text = encodeJson(Json(m_settings), JsonStyle::compact);
        m_defaults->setValue(QString::fromUtf8(settingsDefaultsKey), QString::fromStdString(text));
        syncDefaults(true);
    } catch (const std::exception&) {
        // An unencodable record leaves the previous one stored.
    }
    if (m_onSettingsVisibilityChanged)
        m_onSettingsVisibilityChanged();
}

void AppStore::persistDesiredTunnels()
{
    // The wanted hosts in document order, then the paused names.
    std::vector<std::string> names;
    for (const SSHHostConfig& host : hosts()) {
        if (m_tunnelManager->state(host.id).isDesiredActive)
            names.push_back(host.primaryAlias());
    }
    for (const std::string& alias : m_pausedTunnelAliases)
        names.push_back(alias);
    Json aliases = Json::array();
    std::set<std::string> written;
    for (const std::string& name : names) {
        if (written.insert(name).second)
            aliases.push_back(name);
    }
    m_defaults->setValue(QString::fromUtf8(persistedTunnelsDefaultsKey),
                         QString::fromStdString(encodeJson(aliases, JsonStyle::compact)));
    syncDefaults(false);
}

void AppStore::syncDefaults(bool toastEveryFailure)
{
    m_defaults->sync();
    const bool failed = m_defaults->status() != QSettings::NoError;
    if (failed && (toastEveryFailure || !m_defaultsWriteFailing))
        showToast("设置保存失败: 无法写入 " + paths().settingsFilePath, true);
    m_defaultsWriteFailing = failed;
}

void AppStore::shutdown()
{
    m_monitoringLoop->shutdown();
    m_configWatcher->stop();
    StoreTask::cancel(m_metricsAutoRefreshTask);
    m_tunnelManager->terminateAll();
}

// --- Published properties ----------------------------------------------------

namespace {

// Stores value and says whether it differs from what was there.
template <typename Value>
bool assignIfChanged(Value& member, Value value)
{
    if (member == value)
        return false;
    member = std::move(value);
    return true;
}

// Replaces a map and calls changed(key) once for every key whose entry was
// added, changed or removed, after the whole map is in place.
template <typename Key, typename Value, typename Changed>
void replaceMap(std::map<Key, Value>& member, std::map<Key, Value> fresh, Changed changed)
{
    std::vector<Key> keys;
    auto old = member.begin();
    auto now = fresh.begin();
    while (old != member.end() || now != fresh.end()) {
        if (now == fresh.end() || (old != member.end() && old->first < now->first)) {
            keys.push_back(old->first);
            ++old;
        } else if (old == member.end() || now->first < old->first) {
            keys.push_back(now->first);
            ++now;
        } else {
            if (!(old->second == now->second))
                keys.push_back(old->first);
            ++old;
            ++now;
        }
    }
    member = std::move(fresh);
    for (const Key& key : keys)
        changed(key);
}

// Sets one map entry and says whether it changed.
template <typename Key, typename Value>
bool assignEntry(std::map<Key, Value>& member, const Key& key, Value value)
{
    const auto found = member.find(key);
    if (found != member.end()) {
        if (found->second == value)
            return false;
        found->second = std::move(value);
        return true;
    }
    member.emplace(key, std::move(value));
    return true;
}

} // namespace

// The type comes last: map types hold commas.
#define TIDEWATCH_STORE_SETTER(Setter, Member, Signal, ...) \
    void AppStore::Setter(__VA_ARGS__ value)                \
    {                                                        \
        if (assignIfChanged(Member, std::move(value)))       \
            emit Signal();                                   \
    }

void AppStore::setSSHDocument(SSHConfigDocument document)
{
    setSSHDocumentFromText(std::move(document), nullptr);
}

void AppStore::setSSHDocumentFromText(SSHConfigDocument document, std::shared_ptr<const std::string> text)
{
    // Set first: a view that hears of the change reads ssh's values from it.
    m_sshDocumentText = std::move(text);
    if (assignIfChanged(m_sshDocument, std::move(document)))
        noteHostsChanged();
}

void AppStore::noteHostsChanged()
{
    if (!m_hostsChangeHeld) {
        emit hostsChanged();
        return;
    }
    // What ssh makes of the hosts goes with them at once, as on the signal.
    dropSSHResolver();
    m_hostsChangeHeld = true;
}

void AppStore::dropSSHResolver()
{
    // The reading of a big configuration takes a while to free: when this
    // was its last holder, that happens off the main thread.
    if (m_sshResolver)
        startOnBackgroundThread([last = std::exchange(m_sshResolver, nullptr)] {});
}

TIDEWATCH_STORE_SETTER(setTailscale, m_tailscale, tailscaleChanged, TailscaleSnapshot)
TIDEWATCH_STORE_SETTER(setNetwork, m_network, networkChanged, TailscaleNetworkSnapshot)
TIDEWATCH_STORE_SETTER(setMacPublicKeyPath, m_macPublicKeyPath, macPublicKeyChanged, std::optional<std::string>)
TIDEWATCH_STORE_SETTER(setMacPublicKey, m_macPublicKey, macPublicKeyChanged, std::optional<std::string>)
TIDEWATCH_STORE_SETTER(setSelectedHostID, m_selectedHostID, selectedHostIDChanged, std::optional<Uuid>)
TIDEWATCH_STORE_SETTER(setIsFetchingMetrics, m_isFetchingMetrics, isFetchingMetricsChanged, bool)
TIDEWATCH_STORE_SETTER(setRunningCommandKey, m_runningCommandKey, runningCommandKeyChanged, std::optional<std::string>)
TIDEWATCH_STORE_SETTER(setPortOccupancyByPort, m_portOccupancyByPort, portOccupancyChanged,
                       std::map<std::int64_t, PortOccupancy>)
TIDEWATCH_STORE_SETTER(setIsProbingNow, m_isProbingNow, isProbingNowChanged, bool)
TIDEWATCH_STORE_SETTER(setPendingNewHostRequest, m_pendingNewHostRequest, pendingNewHostRequestChanged, bool)
TIDEWATCH_STORE_SETTER(setPendingSettingsRequest, m_pendingSettingsRequest, pendingSettingsRequestChanged, bool)

#undef TIDEWATCH_STORE_SETTER

void AppStore::setProbesByHostID(std::map<Uuid, HostProbeSnapshot> probes)
{
    replaceMap(m_probesByHostID, std::move(probes), [this](const Uuid& id) { emit probeChanged(id); });
}

void AppStore::setProbe(const Uuid& hostID, HostProbeSnapshot snapshot)
{
    if (assignEntry(m_probesByHostID, hostID, std::move(snapshot)))
        emit probeChanged(hostID);
}

void AppStore::removeProbe(const Uuid& hostID)
{
    if (m_probesByHostID.erase(hostID) > 0)
        emit probeChanged(hostID);
}

void AppStore::setTunnelsByHostID(std::map<Uuid, TunnelRuntimeState> tunnels)
{
    replaceMap(m_tunnelsByHostID, std::move(tunnels), [this](const Uuid& id) { emit tunnelChanged(id); });
}

void AppStore::setTunnelState(const Uuid& hostID, TunnelRuntimeState state)
{
    if (assignEntry(m_tunnelsByHostID, hostID, std::move(state)))
        emit tunnelChanged(hostID);
}

void AppStore::setMetricsByHostID(std::map<Uuid, RemoteSystemMetrics> metrics)
{
    replaceMap(m_metricsByHostID, std::move(metrics), [this](const Uuid& id) { emit metricsChanged(id); });
}

void AppStore::setMetrics(const Uuid& hostID, RemoteSystemMetrics metrics)
{
    if (assignEntry(m_metricsByHostID, hostID, std::move(metrics)))
        emit metricsChanged(hostID);
}

void AppStore::setCommandResultsByHostID(std::map<Uuid, std::vector<RemoteCommandResult>> results)
{
    replaceMap(m_commandResultsByHostID, std::move(results),
               [this](const Uuid& id) { emit commandResultsChanged(id); });
}

void AppStore::setCommandResults(const Uuid& hostID, std::vector<RemoteCommandResult> results)
{
    if (assignEntry(m_commandResultsByHostID, hostID, std::move(results)))
        emit commandResultsChanged(hostID);
}

void AppStore::emitHostMetaChanged(const std::string& alias)
{
    // Notes are kept by alias (any of the host's), views follow hosts by id.
    for (const SSHConfigEntry& entry : m_sshDocument.entries) {
        const SSHHostConfig* host = entry.hostConfig();
        if (host
            && (host->primaryAlias() == alias
                || std::find(host->aliases.begin(), host->aliases.end(), alias) != host->aliases.end()))
            emit hostMetaChanged(host->id);
    }
}

void AppStore::setHostMetaByAlias(std::map<std::string, HostMeta> meta)
{
    replaceMap(m_hostMetaByAlias, std::move(meta), [this](const std::string& alias) { emitHostMetaChanged(alias); });
}

void AppStore::setHostMeta(const std::string& alias, HostMeta meta)
{
    if (assignEntry(m_hostMetaByAlias, alias, std::move(meta)))
        emitHostMetaChanged(alias);
}

void AppStore::setSelectedTab(WorkspaceTab tab)
{
    if (assignIfChanged(m_selectedTab, tab))
        emit selectedTabChanged();
    handleTabSwitch();
}

void AppStore::setSettings(TidewatchSettings settings)
{
    if (assignIfChanged(m_settings, std::move(settings)))
        emit settingsChanged();
    persistSettings();
}

void AppStore::setOnOpenMainWindowRequested(std::function<void()> callback)
{
    m_onOpenMainWindowRequested = std::move(callback);
}

void AppStore::setOnSettingsVisibilityChanged(std::function<void()> callback)
{
    m_onSettingsVisibilityChanged = std::move(callback);
}

// --- Derived values ------------------------------------------------------------

std::vector<SSHHostConfig> AppStore::hosts() const
{
    return m_sshDocument.hosts();
}

std::optional<SSHHostConfig> AppStore::selectedHost() const
{
    const SSHHostConfig* first = nullptr;
    for (const SSHConfigEntry& entry : m_sshDocument.entries) {
        const SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        if (m_selectedHostID && host->id == *m_selectedHostID)
            return *host;
        if (!first)
            first = host;
    }
    if (first)
        return *first;
    return std::nullopt;
}

std::optional<SSHHostConfig> AppStore::currentHost(const Uuid& hostID) const
{
    for (const SSHConfigEntry& entry : m_sshDocument.entries) {
        if (const SSHHostConfig* host = entry.hostConfig(); host && host->id == hostID)
            return *host;
    }
    return std::nullopt;
}

std::optional<HostProbeSnapshot> AppStore::selectedProbe() const
{
    const auto host = selectedHost();
    if (!host)
        return std::nullopt;
    const auto found = m_probesByHostID.find(host->id);
    if (found == m_probesByHostID.end())
        return std::nullopt;
    return found->second;
}

TunnelRuntimeState AppStore::selectedTunnelState() const
{
    const auto host = selectedHost();
    if (!host) {
        TunnelRuntimeState fresh;
        fresh.hostID = Uuid::generate();
        return fresh;
    }
    return tunnelState(host->id);
}

TunnelRuntimeState AppStore::tunnelState(const Uuid& hostID) const
{
    if (const auto found = m_tunnelsByHostID.find(hostID); found != m_tunnelsByHostID.end())
        return found->second;
    TunnelRuntimeState fresh;
    fresh.hostID = hostID;
    return fresh;
}

std::vector<TailscalePeer> AppStore::unconfiguredTailscalePeers() const
{
    std::set<std::string> targets;
    std::set<std::string> aliases;
    for (const SSHHostConfig& host : hosts()) {
        targets.insert(text::toLowerASCII(host.effectiveTargetHost()));
        for (const std::string& alias : host.aliases)
            aliases.insert(text::toLowerASCII(alias));
    }
    std::vector<TailscalePeer> offered;
    for (const TailscalePeer& peer : m_tailscale.peers) {
        const bool byAddress = std::any_of(peer.tailscaleIPs.begin(), peer.tailscaleIPs.end(),
                                           [&](const std::string& ip) { return targets.count(text::toLowerASCII(ip)); });
        const std::string shortName = text::toLowerASCII(peer.shortDNSName());
        const bool covered = byAddress || targets.count(shortName) || targets.count(text::toLowerASCII(peer.dnsName))
                             || aliases.count(shortName);
        if (!covered)
            offered.push_back(peer);
    }
    return offered;
}

ProbeHealth AppStore::overallSummaryStatus() const
{
    if (const auto probe = selectedProbe())
        return probe->health;
    const auto any = [&](std::initializer_list<ProbeHealth> healths) {
        return std::any_of(m_probesByHostID.begin(), m_probesByHostID.end(), [&](const auto& entry) {
            return std::find(healths.begin(), healths.end(), entry.second.health) != healths.end();
        });
    };
    if (any({ProbeHealth::connected}))
        return ProbeHealth::connected;
    if (any({ProbeHealth::portRefused, ProbeHealth::unreachable}))
        return ProbeHealth::portRefused;
    return ProbeHealth::unknown;
}

std::optional<PortOccupancy> AppStore::portConflict(const PortForwardRule& rule) const
{
    if (!rule.isEnabled || rule.kind == PortForwardKind::remote)
        return std::nullopt;
    const auto found = m_portOccupancyByPort.find(rule.localPort);
    if (found == m_portOccupancyByPort.end() || !found->second.isOccupied || found->second.isSSHOwned)
        return std::nullopt;
    return found->second;
}

} // namespace tw
