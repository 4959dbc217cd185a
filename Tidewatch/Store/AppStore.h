#pragma once

// The application's single observable store. It lives on the main thread and
// holds everything the interface shows; every published property has a getter,
// a setter and a change signal. A signal fires only when a value really
// changes, and the per-host ones carry the id of the host whose entry changed,
// so a view redraws only what it shows.
// Blocking core work runs off the main thread (BackgroundWork.h) and comes
// back here before it touches any field.
//
// Views hold it as AppStore&: the one store is made before the first window
// and outlives every view (the shell deletes its windows first), so a view
// never checks for it. Only objects that may outlive it (the menu target, the
// tray and HUD controllers, callbacks of background work) hold a QPointer.
//
// Its parts each see the store through a small interface of what they read
// and write (MonitoredState.h, ActionState.h), which the store implements;
// the user's actions are one of its bases, so they are declared once, in
// StoreActions.h.

#include "Store/ActionState.h"
#include "Store/AppStoreEnvironment.h"
#include "Store/ConfigWatcher.h"
#include "Store/EventLog.h"
#include "Store/MonitoredState.h"
#include "Store/StoreActions.h"
#include "Store/StoreTask.h"

#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Files/FileIdentity.h"
#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/HostMetaStore.h"
#include "TidewatchCore/Probe/HostProbeBatch.h"
#include "TidewatchCore/Probe/LocalPortService.h"
#include "TidewatchCore/Remote/RemoteCommandService.h"
#include "TidewatchCore/Tunnel/TunnelDaemonManager.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSettings;

namespace tw {

class MonitoringLoop;
class QtExecutor;
class ReplyChannel;
namespace HostSave {
struct Outcome;
}

class AppStore final : public QObject, private MonitoredState, private ActionState, public StoreActions {
    Q_OBJECT

public:
    static constexpr const char* settingsDefaultsKey = "com.tidewatch.settings.v1";
    static constexpr const char* persistedTunnelsDefaultsKey = "com.tidewatch.desiredTunnels.v1";
    static constexpr std::size_t maxEvents = EventLog::maxEvents;

    // The settings used when no readable record is stored.
    static TidewatchSettings defaultSettings();
    // A new host (fresh id, port 22) with the managed defaults: this machine's
    // ed25519 key, keep-alives, a short connect time-out and a shared master
    // connection. Names, address and user are the caller's.
    static SSHHostConfig standardManagedHost();

    // Loads settings, the SSH configuration, the Mac's key and the host notes;
    // with startMonitoring it also restarts the wanted tunnels, starts the
    // monitoring loop and watches ~/.ssh.
    AppStore(bool startMonitoring, AppStoreEnvironment environment, QObject* parent = nullptr);
    ~AppStore() override;

    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    // The orderly stop at quit: cancels the loop, the watcher, the debounce and
    // the metrics auto-refresh, then ends every tunnel process without
    // changing its wanted state.
    void shutdown();

    const AppStoreEnvironment& environment() const { return m_environment; }

    // --- Published properties -------------------------------------------
    const SSHConfigDocument& sshDocument() const { return m_sshDocument; }
    void setSSHDocument(SSHConfigDocument document);
    const TailscaleSnapshot& tailscale() const { return m_tailscale; }
    void setTailscale(TailscaleSnapshot snapshot);
    const TailscaleNetworkSnapshot& network() const { return m_network; }
    void setNetwork(TailscaleNetworkSnapshot snapshot);
    const std::map<Uuid, HostProbeSnapshot>& probesByHostID() const { return m_probesByHostID; }
    // Emits probeChanged once for every id whose entry was added, changed or removed.
    void setProbesByHostID(std::map<Uuid, HostProbeSnapshot> probes);
    void setProbe(const Uuid& hostID, HostProbeSnapshot snapshot);
    void removeProbe(const Uuid& hostID);
    const std::map<Uuid, TunnelRuntimeState>& tunnelsByHostID() const { return m_tunnelsByHostID; }
    void setTunnelsByHostID(std::map<Uuid, TunnelRuntimeState> tunnels);
    void setTunnelState(const Uuid& hostID, TunnelRuntimeState state);
    // Newest first, at most maxEvents.
    const std::vector<ConnectionEvent>& events() const { return m_eventLog->events(); }
    void setEvents(std::vector<ConnectionEvent> events);
    const std::optional<std::string>& macPublicKeyPath() const { return m_macPublicKeyPath; }
    void setMacPublicKeyPath(std::optional<std::string> path);
    const std::optional<std::string>& macPublicKey() const { return m_macPublicKey; }
    void setMacPublicKey(std::optional<std::string> key);
    const std::optional<Uuid>& selectedHostID() const { return m_selectedHostID; }
    void setSelectedHostID(std::optional<Uuid> id);
    WorkspaceTab selectedTab() const { return m_selectedTab; }
    // Stores the tab, then runs the tab-switch reaction, even for the tab already shown.
    // The signal fires only for another tab.
    void setSelectedTab(WorkspaceTab tab);
    const TidewatchSettings& settings() const { return m_settings; }
    // Stores the record, then persists it at once, even when it is unchanged
    // (the signal fires only for a changed record).
    void setSettings(TidewatchSettings settings);
    const std::map<Uuid, RemoteSystemMetrics>& metricsByHostID() const { return m_metricsByHostID; }
    void setMetricsByHostID(std::map<Uuid, RemoteSystemMetrics> metrics);
    void setMetrics(const Uuid& hostID, RemoteSystemMetrics metrics);
    bool isFetchingMetrics() const { return m_isFetchingMetrics; }
    void setIsFetchingMetrics(bool fetching);
    const std::map<Uuid, std::vector<RemoteCommandResult>>& commandResultsByHostID() const
    {
        return m_commandResultsByHostID;
    }
    void setCommandResultsByHostID(std::map<Uuid, std::vector<RemoteCommandResult>> results);
    void setCommandResults(const Uuid& hostID, std::vector<RemoteCommandResult> results);
    const std::optional<std::string>& runningCommandKey() const { return m_runningCommandKey; }
    void setRunningCommandKey(std::optional<std::string> key);
    const std::map<std::string, HostMeta>& hostMetaByAlias() const { return m_hostMetaByAlias; }
    // Emits hostMetaChanged for every host one of whose aliases names a changed entry.
    void setHostMetaByAlias(std::map<std::string, HostMeta> meta);
    void setHostMeta(const std::string& alias, HostMeta meta);
    const std::map<std::int64_t, PortOccupancy>& portOccupancyByPort() const { return m_portOccupancyByPort; }
    void setPortOccupancyByPort(std::map<std::int64_t, PortOccupancy> occupancy);
    bool isProbingNow() const { return m_isProbingNow; }
    void setIsProbingNow(bool probing);
    const std::optional<std::string>& toastMessage() const { return m_eventLog->toastMessage(); }
    void setToastMessage(std::optional<std::string> message);
    bool toastIsError() const { return m_eventLog->toastIsError(); }
    void setToastIsError(bool isError);
    bool pendingNewHostRequest() const { return m_pendingNewHostRequest; }
    void setPendingNewHostRequest(bool pending);
    bool pendingSettingsRequest() const { return m_pendingSettingsRequest; }
    void setPendingSettingsRequest(bool pending);
    // Why ~/.ssh/config could not be read at the last try (the hosts shown are
    // then the last ones read); none once it reads again.
    const std::optional<std::string>& configLoadProblem() const { return m_configWatcher->configLoadProblem(); }

    // --- Callbacks installed by the application shell ---------------------
    // Shows the main window; the menu, the HUD and the popover call it when set.
    const std::function<void()>& onOpenMainWindowRequested() const { return m_onOpenMainWindowRequested; }
    void setOnOpenMainWindowRequested(std::function<void()> callback);
    // Called after every settings write.
    void setOnSettingsVisibilityChanged(std::function<void()> callback);

    // --- Derived values, computed on every read ---------------------------
    std::vector<SSHHostConfig> hosts() const;
    // The host of selectedHostID, else the first host; none without hosts.
    std::optional<SSHHostConfig> selectedHost() const;
    // The host with this id as the configuration holds it now; none once it is gone.
    std::optional<SSHHostConfig> currentHost(const Uuid& hostID) const;
    // What ssh will use for a host, read across the whole configuration
    // (AppStoreResolved.cpp). The record above is what its own block says;
    // probes, addresses and launchers go by these.
    SSHConfigResolver::Resolution sshResolution(const SSHHostConfig& host) const;
    SSHHostConfig sshHost(const SSHHostConfig& host) const;
    std::vector<SSHHostConfig> sshHosts() const;
    // After a save: why ssh will not use what the save wrote into the host's
    // block for fields (SSHHostField bits; the line it takes first), or none
    // when it will.
    std::optional<std::string> sshIgnoresNotice(const SSHHostConfig& host, unsigned fields) const;
    std::optional<HostProbeSnapshot> selectedProbe() const;
    // Never absent: an all-false state when the host has none (a fresh id without hosts).
    TunnelRuntimeState selectedTunnelState() const;
    // The host's tunnel state, or an all-false one for it when it has none.
    TunnelRuntimeState tunnelState(const Uuid& hostID) const;
    // Tailnet peers that no managed host reaches yet, in the snapshot's order.
    std::vector<TailscalePeer> unconfiguredTailscalePeers() const;
    ProbeHealth overallSummaryStatus() const;
    // The occupancy of an enabled local or dynamic rule's port when a process
    // other than ssh holds it.
    std::optional<PortOccupancy> portConflict(const PortForwardRule& rule) const;

    // --- Monitoring (the monitoring loop has it) ---------------------------
    // One probe cycle; onFinished runs on the main thread once it is over. A
    // cycle that is already running swallows the request (onFinished runs at once).
    void refreshAll(bool forceAuthCheck, std::function<void()> onFinished = {});
    // A forced cycle, then the toast "已完成实时链路探测".
    void probeSelectedNow();

    // --- Reporting --------------------------------------------------------
    // Shows text as the one toast, replacing any other; it clears itself after
    // 2.8 s (4.2 s for errors) unless replaced.
    void showToast(const std::string& text, bool isError);

    // --- SSH configuration ------------------------------------------------
    // Re-reads ~/.ssh/config. A host whose block is still there keeps its id
    // (same primary alias, else the same aliases), so its tunnel, probes,
    // results and the selection follow it; a host whose block is gone is
    // dropped, its tunnel paused but still wanted, and started again once a
    // host of that name is back. A file that cannot be read keeps the hosts
    // shown and says why once. The shell calls it on activation.
    void reloadConfigFromDisk();
    // The host whose record the configuration tab holds typed, unsaved edits
    // of, or none. A reload then follows that host through a rename outside
    // (its id, tunnel and selection stay), and when its block is gone keeps it
    // selected, so the edits stay in view until the user selects a host.
    void setHostWithUnsavedEdits(std::optional<Uuid> hostID);

    // --- User actions -------------------------------------------------------
    // Each takes the current record of a host by its id when it runs; a host
    // that is no longer configured makes the action do nothing.

    // Network, Wake-on-LAN, repair, copies and launchers: StoreActions.h.

    // Remote commands and metrics (AppStoreRemote.cpp); one of each at a time.
    void refreshSystemMetrics(const SSHHostConfig& host, bool silent);
    void runQuickCommand(const SSHHostConfig& host, const std::string& command, const std::string& title);

    // Hosts and the key pair (AppStoreHosts.cpp).
    // The host as the file now holds it; none when the save was refused or
    // failed, which its toast tells.
    std::optional<SSHHostConfig> saveHost(const SSHHostConfig& host);
    void deleteHost(const Uuid& hostID);
    void importTailscalePeer(const TailscalePeer& peer);
    void toggleTunnel(const Uuid& hostID);
    // Finds or creates the Ed25519 pair off the main thread.
    void ensureMacSSHKey();

signals:
    // One host's entry in the map of that name was added, changed or removed.
    void probeChanged(const tw::Uuid& hostID);
    void tunnelChanged(const tw::Uuid& hostID);
    void metricsChanged(const tw::Uuid& hostID);
    void commandResultsChanged(const tw::Uuid& hostID);
    // The notes (Wake-on-LAN address, free text) kept under one of the host's aliases.
    void hostMetaChanged(const tw::Uuid& hostID);

    // The document: its host list, any host record, the preamble or raw
    // blocks; or, after a reload, what ssh makes of the hosts (a file the
    // configuration includes changed).
    void hostsChanged();
    void tailscaleChanged();
    void networkChanged();
    void eventsChanged();
    void selectedHostIDChanged();
    void selectedTabChanged();
    void settingsChanged();
    // The toast's text or its style.
    void toastChanged();
    void isProbingNowChanged();
    // The key text or its path.
    void macPublicKeyChanged();
    void isFetchingMetricsChanged();
    void runningCommandKeyChanged();
    void portOccupancyChanged();
    void pendingNewHostRequestChanged();
    void pendingSettingsRequestChanged();
    void configLoadProblemChanged();

private:
    friend struct AppStoreTestAccess;

    static Date distantPast() { return Clock::distantPast(); }
    static double secondsBetween(Date from, Date to) { return Clock::secondsBetween(from, to); }
    Date now() const { return m_environment.clock->now(); }
    const StorePaths& paths() const { return m_environment.paths; }
    const AppStoreTimings& timings() const { return m_environment.timings; }

    // The parts behind the store, wired to its state (AppStoreParts.cpp).
    void makeParts();
    // What only the parts ask of the store (MonitoredState, ActionState).
    const std::shared_ptr<ReplyChannel>& replyChannel() const override { return m_replyChannel; }
    void noteNetworkChecked() override;
    void noteHostMetaWritten() override;
    void takeInMacPublicKey(const SSHConfigEngine::MacPublicKey& key) override;
    void tailnetPathChanged() override;
    // Start-up and persistence (AppStore.cpp)
    void loadStoredSettings();
    void wireTunnelCallbacks();
    void watchNetworkChanges();
    // inBackground: the configuration arrives later, through the watcher.
    void loadInitialLocalState(bool inBackground);
    void restorePersistedTunnels();
    // Starts the tunnel of every host a paused alias names (its first alias,
    // else any of them); those aliases are no longer paused.
    void resumePausedTunnels();
    // The user stopped or deleted this host: nothing by its names comes back by itself.
    void forgetPausedTunnels(const SSHHostConfig& host);
    void persistSettings();
    void persistDesiredTunnels();
    // Syncs the defaults store; a failed write is toasted (for the tunnel list
    // only when it starts failing, as that list is written on every state change).
    void syncDefaults(bool toastEveryFailure);
    void handleTabSwitch();

    // Published-state helpers (AppStore.cpp)
    void emitHostMetaChanged(const std::string& alias);
    // The host-notes file read again when another program changed it since
    // the store last read or wrote it (AppStoreParts.cpp).
    void readHostMetaAgainIfChanged();
    // Removes a host deleted in the program from the notes, in the store and
    // the file (AppStoreHosts.cpp); why the file could not be written, or none.
    std::optional<std::string> dropHostMeta(const SSHHostConfig& host, const std::vector<SSHHostConfig>& hostsBefore);
    // A host renamed in the program keeps its notes: the entry under a name it
    // no longer has moves to its new primary alias.
    std::optional<std::string> followRenameInHostMeta(const SSHHostConfig& before, const SSHHostConfig& renamed,
                                                      const std::vector<SSHHostConfig>& hostsBefore);
    // Holds metas and writes the notes file; why it could not, else none.
    std::optional<std::string> writeHostMeta(HostMetaMap metas);

    // Reporting: the event log has it.
    void appendEvent(ConnectionEvent event) { m_eventLog->appendEvent(std::move(event)); }
    void appendEvent(const std::string& hostAlias, EventSeverity severity, std::string title, std::string detail)
    {
        m_eventLog->appendEvent(hostAlias, severity, std::move(title), std::move(detail));
    }
    void logTransitionIfNeeded(const std::optional<HostProbeSnapshot>& previous, const HostProbeSnapshot& current)
    {
        m_eventLog->logTransitionIfNeeded(previous, current);
    }

    // Configuration watching: the watcher has it; the store takes in what it reads (AppStoreReload.cpp).
    // Every successful save of ~/.ssh/config by the store itself calls this.
    bool takeInOutsideEditBeforeSave() { return m_configWatcher->takeInOutsideEditBeforeSave(); }
    // What a save or delete says once it has read the files: a damage notice
    // that reading brought up stays readable in front of it.
    void showSaveToast(const std::string& text, bool isError)
    {
        m_configWatcher->showToastAfterSideFileNotice(text, isError);
    }
    // The document and the text it was read from or written as; the views
    // then read ssh's values from that text (setSSHDocument knows none).
    void setSSHDocumentFromText(SSHConfigDocument document, std::shared_ptr<const std::string> text);
    // The hosts changed: the views hear of it now, or once the save that
    // holds the news is over.
    void noteHostsChanged();
    void dropSSHResolver();
    // The save's reading, check and writing, in the core; the store's
    // document is the save's while it runs and comes back unchanged when the
    // save is refused.
    HostSave::Outcome writeHost(const SSHHostConfig& edited);
    // The event and the toast of a save that wrote the files.
    void announceSave(const HostSave::Outcome& saved);
    void adoptLoadedDocument(SSHConfigDocument loaded);
    // Every document the watcher reads goes through here: adopted, and then
    // ssh's values read again from the files, since an Included file can
    // change them while the document stays the same (AppStoreResolved.cpp).
    void adoptReadConfiguration(SSHConfigDocument document);
    std::shared_ptr<const SSHConfigResolver> buildSSHResolver() const;
    // What ssh makes of the configuration the store holds now.
    const SSHConfigResolver& sshResolver() const;
    // Why peer can't become a host under alias: an address or DNS name that is
    // none, or a name a Host line of a file ssh reads already gives.
    std::optional<std::string> peerImportRefusal(const TailscalePeer& peer, const std::string& alias) const;
    // The host's block is gone from the configuration: its state goes, its
    // tunnel's ssh ends, and a wanted tunnel waits, paused, for its name.
    void dropHostState(const SSHHostConfig& host);

    AppStoreEnvironment m_environment;
    std::shared_ptr<ReplyChannel> m_replyChannel;
    std::unique_ptr<QSettings> m_defaults;
    std::unique_ptr<QtExecutor> m_executor;

    // Published state, in the order the views know it.
    SSHConfigDocument m_sshDocument;
    // The text m_sshDocument was read from or written as; none when it was set otherwise.
    std::shared_ptr<const std::string> m_sshDocumentText;
    // Built on first use after each change of the document, and anew by a
    // reload that finds a file the configuration includes changed.
    mutable std::shared_ptr<const SSHConfigResolver> m_sshResolver;
    // While a save runs: whether the hosts changed since it began.
    std::optional<bool> m_hostsChangeHeld;
    TailscaleSnapshot m_tailscale;
    TailscaleNetworkSnapshot m_network;
    std::map<Uuid, HostProbeSnapshot> m_probesByHostID;
    std::map<Uuid, TunnelRuntimeState> m_tunnelsByHostID;
    std::optional<std::string> m_macPublicKeyPath;
    std::optional<std::string> m_macPublicKey;
    std::optional<Uuid> m_selectedHostID;
    WorkspaceTab m_selectedTab = WorkspaceTab::telemetry;
    TidewatchSettings m_settings;
    std::map<Uuid, RemoteSystemMetrics> m_metricsByHostID;
    bool m_isFetchingMetrics = false;
    std::map<Uuid, std::vector<RemoteCommandResult>> m_commandResultsByHostID;
    std::optional<std::string> m_runningCommandKey;
    std::map<std::string, HostMeta> m_hostMetaByAlias;
    std::map<std::int64_t, PortOccupancy> m_portOccupancyByPort;
    bool m_isProbingNow = false;
    bool m_pendingNewHostRequest = false;
    bool m_pendingSettingsRequest = false;

    // Plain state.
    std::function<void()> m_onOpenMainWindowRequested;
    std::function<void()> m_onSettingsVisibilityChanged;
    std::unique_ptr<TunnelDaemonManager> m_tunnelManager;
    // The host-notes file as last read or written by the store.
    FileIdentity m_seenHostMetaIdentity;
    std::optional<Uuid> m_hostWithUnsavedEdits;
    // That host's record when a reload found its block gone: a later reload
    // that finds it again gives it back its id.
    std::optional<SSHHostConfig> m_vanishedEditedHost;
    bool m_defaultsWriteFailing = false;
    // Wanted tunnels whose host the configuration does not hold now (it was
    // emptied, lost the block for a moment, or could not be read at start),
    // in the stored order. They stay in the stored list, which only the
    // user's stop or delete shortens, and start when their host is back.
    std::vector<std::string> m_pausedTunnelAliases;
    // Only the monitoring store starts wanted tunnels by itself.
    bool m_resumesTunnels = false;
    QPointer<StoreTask> m_metricsAutoRefreshTask;

    // --- User actions (AppStoreRemote.cpp, AppStoreHosts.cpp, AppStoreTabSwitch.cpp)
    void metricsAutoRefreshPass(QPointer<StoreTask> task);
    bool m_isEnsuringMacKey = false;

    // The parts behind the store, last so they go first: their callbacks
    // reach the state above.
    std::unique_ptr<EventLog> m_eventLog;
    std::unique_ptr<ConfigWatcher> m_configWatcher;
    std::unique_ptr<MonitoringLoop> m_monitoringLoop;
};

} // namespace tw
