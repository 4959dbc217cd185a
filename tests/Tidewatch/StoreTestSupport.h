#pragma once

// Shared pieces of the store's tests: the environment of every store test
// (StoreEnvironmentSupport.h) and access to the store's private steps.

#include "Store/AppStore.h"
#include "Store/MonitoringLoop.h"

#include "StoreEnvironmentSupport.h"

namespace tw {

// The store's private steps, for tests only.
struct AppStoreTestAccess {
    static void appendEvent(AppStore& store, ConnectionEvent event) { store.appendEvent(std::move(event)); }
    static void logTransition(AppStore& store, const std::optional<HostProbeSnapshot>& previous,
                              const HostProbeSnapshot& current)
    {
        store.logTransitionIfNeeded(previous, current);
    }
    static void noteInternalConfigSave(AppStore& store) { store.m_configWatcher->noteInternalConfigSave(); }
    static bool hasConfigWatcher(const AppStore& store) { return !store.m_configWatcher->m_configDirWatcher.isNull(); }
    static bool isReadingConfig(const AppStore& store) { return store.m_configWatcher->isReading(); }
    static std::optional<Date> lastSeenConfigModDate(const AppStore& store)
    {
        return store.m_configWatcher->m_lastSeenConfigModDate;
    }
    static void checkExternalConfigChange(AppStore& store) { store.m_configWatcher->checkExternalConfigChange(); }
    static void scheduleConfigReloadCheck(AppStore& store) { store.m_configWatcher->scheduleConfigReloadCheck(); }
    static Date lastNetworkCheckAt(const AppStore& store) { return store.m_monitoringLoop->m_lastNetworkCheckAt; }
    // The store's own timings, which the next cycle reads.
    static AppStoreTimings& timings(AppStore& store) { return store.m_environment.timings; }
    static TunnelDaemonManager& tunnelManager(AppStore& store) { return *store.m_tunnelManager; }
    static QPointer<StoreTask> metricsAutoRefreshTask(const AppStore& store) { return store.m_metricsAutoRefreshTask; }

    // The second half of a probe cycle with these results in place of the
    // probes' own (which stamp the wall clock, so never repeat): the status
    // snapshot, every host's result, the port sweep and the end of the cycle.
    // Hosts without forwarded ports only: the sweep then ends at once.
    static void finishCycleWith(AppStore& store, TailscaleSnapshot tailscale,
                                const std::map<Uuid, HostProbeSnapshot>& results)
    {
        MonitoringLoop& loop = *store.m_monitoringLoop;
        auto cycle = std::make_shared<MonitoringLoop::ProbeCycle>();
        bool finished = false;
        cycle->onFinished = [&finished] { finished = true; };
        cycle->round = std::make_shared<const HostProbeRound>(store.hosts(), tailscale);
        cycle->outstandingProbes = results.size();
        loop.m_isLoopProbing = true;
        store.setTailscale(std::move(tailscale));
        for (const auto& [hostID, result] : results) {
            std::optional<HostProbeSnapshot> previous;
            if (const auto found = store.m_probesByHostID.find(hostID); found != store.m_probesByHostID.end())
                previous = found->second;
            loop.cycleApplyProbe(cycle, hostID, previous, result);
        }
        if (!finished)
            ADD_FAILURE() << "the cycle did not finish";
    }
};

} // namespace tw
