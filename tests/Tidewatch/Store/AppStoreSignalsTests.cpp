// What the store signals: only real changes, and for one host the host's id.

#include "ActionTestSupport.h"

#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <QObject>

#include <string>
#include <vector>

namespace tw::test {
namespace {

// Every signal the store emits, in order, as "name" or "name:<host id>".
class SignalLog {
public:
    // Connects to each listed signal; the per-host ones append the host id they carry.
    explicit SignalLog(AppStore& store)
    {
        const auto perHost = [&](auto signal, const char* name) {
            // m_context is the receiver, so the connections end when the log is destroyed; a log
            // made inside a loop records only its own iteration.
            QObject::connect(&store, signal, &m_context,
                             [this, name](const Uuid& id) { entries.push_back(std::string(name) + ":" + id.toString()); });
        };
        perHost(&AppStore::probeChanged, "probe");
        perHost(&AppStore::tunnelChanged, "tunnel");
        perHost(&AppStore::metricsChanged, "metrics");
        perHost(&AppStore::commandResultsChanged, "commandResults");
        perHost(&AppStore::hostMetaChanged, "hostMeta");
        const auto plain = [&](auto signal, const char* name) {
            QObject::connect(&store, signal, &m_context, [this, name] { entries.push_back(name); });
        };
        plain(&AppStore::hostsChanged, "hosts");
        plain(&AppStore::tailscaleChanged, "tailscale");
        plain(&AppStore::networkChanged, "network");
        plain(&AppStore::eventsChanged, "events");
        plain(&AppStore::selectedHostIDChanged, "selectedHostID");
        plain(&AppStore::selectedTabChanged, "selectedTab");
        plain(&AppStore::settingsChanged, "settings");
        plain(&AppStore::toastChanged, "toast");
        plain(&AppStore::isProbingNowChanged, "isProbingNow");
        plain(&AppStore::macPublicKeyChanged, "macPublicKey");
        plain(&AppStore::isFetchingMetricsChanged, "isFetchingMetrics");
        plain(&AppStore::runningCommandKeyChanged, "runningCommandKey");
        plain(&AppStore::portOccupancyChanged, "portOccupancy");
        plain(&AppStore::pendingNewHostRequestChanged, "pendingNewHostRequest");
        plain(&AppStore::pendingSettingsRequestChanged, "pendingSettingsRequest");
    }

    // Returns what has been seen and empties the log, so each check sees only what the last steps
    // emitted.
    std::vector<std::string> take() { return std::exchange(entries, {}); }

    std::vector<std::string> entries;

private:
    QObject m_context;
};

// Builds an entry in the same "name:id" form that SignalLog records, for writing expected logs.
std::string of(const char* name, const Uuid& id)
{
    return std::string(name) + ":" + id.toString();
}

// A fixed lastCheckedAt makes two probes built from the same arguments equal, so only health or
// RTT can make a difference.
HostProbeSnapshot probeOf(const SSHHostConfig& host, ProbeHealth health, double rtt)
{
    HostProbeSnapshot probe;
    probe.hostID = host.id;
    probe.alias = host.primaryAlias();
    probe.health = health;
    probe.latestRTTMs = rtt;
    probe.lastCheckedAt = Date(std::chrono::seconds(1'800'000'000));
    return probe;
}

using Log = std::vector<std::string>;

// Fixture with two hosts, alpha and beta, and no server; the tests only write and read store
// state.
class AppStoreSignals : public ActionTest {
protected:
    std::unique_ptr<AppStore> store;
    SSHHostConfig alpha;
    SSHHostConfig beta;

    AppStoreSignals()
    {
        EXPECT_TRUE(home.write(".ssh/config", "Host alpha\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.0.0.2\n"));
        store = makeStore();
        alpha = hostNamed(*store, "alpha");
        beta = hostNamed(*store, "beta");
    }
};

TEST_F(AppStoreSignals, AWholeMapWriteSignalsOncePerChangedHost)
{
    // This id belongs to no host; the store still keeps a probe under it until the next whole-map
    // write drops it.
    const Uuid gone = Uuid::generate();
    store->setProbesByHostID({{alpha.id, probeOf(alpha, ProbeHealth::connected, 1)},
                              {beta.id, probeOf(beta, ProbeHealth::connected, 1)},
                              {gone, probeOf(alpha, ProbeHealth::unknown, 1)}});
    // The log is attached after the setup write, so that write is not counted.
    SignalLog log(*store);
    // alpha changed, beta kept, gone removed.
    store->setProbesByHostID({{alpha.id, probeOf(alpha, ProbeHealth::connected, 2)},
                              {beta.id, probeOf(beta, ProbeHealth::connected, 1)}});
    // Both sides are sorted, so the order of the per-host signals from one map write does not
    // matter.
    Log expected{of("probe", alpha.id), of("probe", gone)};
    std::sort(expected.begin(), expected.end());
    Log seen = log.take();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    // Signals come after the whole map is in place.
    EXPECT_EQ(store->probesByHostID().size(), 2u);

    // Writing the same map, writing the same probe again and removing an id that is no longer
    // there emit nothing.
    store->setProbesByHostID(store->probesByHostID());
    store->setProbe(beta.id, probeOf(beta, ProbeHealth::connected, 1));
    store->removeProbe(gone);
    EXPECT_EQ(log.take(), Log{});
    store->setProbe(beta.id, probeOf(beta, ProbeHealth::portRefused, 1));
    store->removeProbe(alpha.id);
    // Single-entry writes signal in call order, each with its own host's id.
    EXPECT_EQ(log.take(), (Log{of("probe", beta.id), of("probe", alpha.id)}));
}

TEST_F(AppStoreSignals, EachPerHostMapSignalsItsOwnName)
{
    SignalLog log(*store);
    TunnelRuntimeState tunnel;
    tunnel.hostID = alpha.id;
    tunnel.isDesiredActive = true;
    RemoteSystemMetrics metrics;
    metrics.cpuPercent = 12;
    const std::vector<RemoteCommandResult> results{RemoteCommandResult{}};
    HostMeta meta;
    meta.wolMACAddress = "AA:BB:CC:DD:EE:FF";

    // Each write twice: the second one changes nothing.
    for (int round = 0; round < 2; ++round) {
        // The single-entry and whole-map setters write the same value, so after the first write of
        // each map every later write is a no-op.
        store->setTunnelState(alpha.id, tunnel);
        store->setTunnelsByHostID({{alpha.id, tunnel}});
        store->setMetrics(beta.id, metrics);
        store->setMetricsByHostID({{beta.id, metrics}});
        store->setCommandResults(alpha.id, results);
        store->setCommandResultsByHostID({{alpha.id, results}});
        // Notes are keyed by alias, yet the signal carries the id of the host with that alias
        // (beta).
        store->setHostMeta("beta", meta);
        store->setHostMetaByAlias({{"beta", meta}});
    }
    // One signal per map from the first round, and nothing from the second.
    EXPECT_EQ(log.take(), (Log{of("tunnel", alpha.id), of("metrics", beta.id), of("commandResults", alpha.id),
                               of("hostMeta", beta.id)}));

    // Notes under an alias no host has reach no view.
    store->setHostMeta("nobody", meta);
    EXPECT_EQ(log.take(), Log{});
}

TEST_F(AppStoreSignals, SingleValuesSignalOnlyWhenTheyChange)
{
    SignalLog log(*store);
    struct Case {
        const char* name;
        std::function<void()> write;
        Log expected;
    };
    // Flipping one field is enough for the settings to differ.
    TidewatchSettings changed = store->settings();
    changed.notifyOnDrop = !changed.notifyOnDrop;
    // The cases run in order and some depend on earlier ones: "the same toast again" follows "a
    // toast", and the key cases follow one another.
    const Case cases[] = {
        {"same settings", [&] { store->setSettings(store->settings()); }, {}},
        {"other settings", [&] { store->setSettings(changed); }, {"settings"}},
        {"same selection", [&] { store->setSelectedHostID(store->selectedHostID()); }, {}},
        {"other selection", [&] { store->setSelectedHostID(beta.id); }, {"selectedHostID"}},
        {"same tab", [&] { store->setSelectedTab(store->selectedTab()); }, {}},
        {"other tab", [&] { store->setSelectedTab(WorkspaceTab::config); }, {"selectedTab"}},
        {"a toast", [&] { store->showToast("完成", false); }, {"toast"}},
        {"the same toast again", [&] { store->showToast("完成", false); }, {}},
        {"the same text as an error", [&] { store->showToast("完成", true); }, {"toast"}},
        {"the same key", [&] { store->setMacPublicKey(store->macPublicKey()); }, {}},
        {"a key path", [&] { store->setMacPublicKeyPath(std::string("/k.pub")); }, {"macPublicKey"}},
        {"a key", [&] { store->setMacPublicKey(std::string("ssh-ed25519 AAAA")); }, {"macPublicKey"}},
        {"same probing flag", [&] { store->setIsProbingNow(false); }, {}},
        {"same occupancy", [&] { store->setPortOccupancyByPort({}); }, {}},
        {"same events", [&] { store->setEvents(store->events()); }, {}},
        {"same network", [&] { store->setNetwork(store->network()); }, {}},
        {"same pending request", [&] { store->setPendingNewHostRequest(false); }, {}},
        {"a pending request", [&] { store->setPendingSettingsRequest(true); }, {"pendingSettingsRequest"}},
    };
    // The log is taken after each write, so each case is checked on its own.
    for (const Case& c : cases) {
        c.write();
        EXPECT_EQ(log.take(), c.expected) << c.name;
    }
    // A toast that clears itself signals once more.
    ASSERT_TRUE(spinUntil([&] { return !store->toastMessage(); }));
    EXPECT_EQ(log.take(), Log{"toast"});
}

TEST_F(AppStoreSignals, TheSameTabStillRestartsItsReaction)
{
    store->setSelectedTab(WorkspaceTab::control);
    // A QPointer goes null when the task object is destroyed, so isLive can tell whether a task
    // was replaced.
    const QPointer<StoreTask> first = AppStoreTestAccess::metricsAutoRefreshTask(*store);
    ASSERT_TRUE(StoreTask::isLive(first));
    SignalLog log(*store);
    // The same tab emits no selectedTab signal, yet the old task ends and a new one starts.
    store->setSelectedTab(WorkspaceTab::control);
    EXPECT_EQ(log.take(), Log{});
    const QPointer<StoreTask> second = AppStoreTestAccess::metricsAutoRefreshTask(*store);
    EXPECT_TRUE(StoreTask::isLive(second));
    EXPECT_FALSE(StoreTask::isLive(first));
}

TEST_F(AppStoreSignals, ACycleSignalsOnlyTheHostsWhoseProbeChanged)
{
    TailscaleSnapshot tailscale = store->tailscale();
    tailscale.backendState = "Running";
    const std::map<Uuid, HostProbeSnapshot> first{{alpha.id, probeOf(alpha, ProbeHealth::connected, 3)},
                                                  {beta.id, probeOf(beta, ProbeHealth::connected, 5)}};
    // The first cycle sets the probes, and the log is attached only afterwards.
    AppStoreTestAccess::finishCycleWith(*store, tailscale, first);

    SignalLog log(*store);
    // A cycle with identical results signals nothing.
    AppStoreTestAccess::finishCycleWith(*store, tailscale, first);
    EXPECT_EQ(log.take(), Log{});

    auto second = first;
    // Only beta's RTT differs, and health stays the same.
    second[beta.id].latestRTTMs = 6;
    AppStoreTestAccess::finishCycleWith(*store, tailscale, second);
    // The same health logs nothing, so the probe is all that changed.
    EXPECT_EQ(log.take(), Log{of("probe", beta.id)});
}

TEST_F(AppStoreSignals, ARealCycleSignalsEachProbedHostOnce)
{
    // A port that nothing listens on, so the probe is refused on every cycle.
    ASSERT_TRUE(home.write(".ssh/config", "Host refused\n    HostName 127.0.0.1\n    Port "
                                              + std::to_string(freeLoopbackPort()) + "\n"));
    store = makeStore();
    const SSHHostConfig host = hostNamed(*store, "refused");
    for (int cycle = 0; cycle < 2; ++cycle) {
        // A new log for each cycle; the previous one disconnects when its iteration ends.
        SignalLog log(*store);
        bool finished = false;
        store->refreshAll(false, [&] { finished = true; });
        ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
        const Log seen = log.take();
        // In both cycles the host's probe signals exactly once, and the hosts and port occupancy
        // are not signalled.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), of("probe", host.id)), 1) << cycle;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "hosts"), 0) << cycle;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "portOccupancy"), 0) << cycle;
    }
}

} // namespace
} // namespace tw::test
