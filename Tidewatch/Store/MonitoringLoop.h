#pragma once

// The monitoring loop behind the store: a probe cycle (the Tailscale status,
// now and then the network check, every host's probe) and then a sweep of the
// forwarded local ports, paced by the probe interval. It owns only its pacing;
// what it finds goes into the store's published state through MonitoredState.

#include "Store/AppStoreEnvironment.h"
#include "Store/StoreTask.h"

#include "TidewatchCore/ConnectionProbeService.h"
#include "TidewatchCore/HostProbeBatch.h"
#include "TidewatchCore/LocalPortService.h"
#include "TidewatchCore/Models.h"
#include "TidewatchCore/SSHConfigEngine.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class EventLog;
class ReplyChannel;

// The store's state the loop reads, and the setters it writes through (so
// the store's signals fire); the references name the store's own fields.
struct MonitoredState {
    const TidewatchSettings& settings;
    const TailscaleSnapshot& tailscale;
    const TailscaleNetworkSnapshot& network;
    const std::map<Uuid, HostProbeSnapshot>& probesByHostID;
    const std::map<std::int64_t, PortOccupancy>& portOccupancyByPort;
    // As the configuration holds them now, and where ssh will connect.
    std::function<std::vector<SSHHostConfig>()> hosts;
    std::function<std::vector<SSHHostConfig>()> sshHosts;
    std::function<void(TailscaleSnapshot)> setTailscale;
    std::function<void(TailscaleNetworkSnapshot)> setNetwork;
    std::function<void(const Uuid&, HostProbeSnapshot)> setProbe;
    std::function<void(std::map<std::int64_t, PortOccupancy>)> setPortOccupancyByPort;
    std::function<void(bool)> setIsProbingNow;
    std::function<void(const SSHConfigEngine::MacPublicKey&)> setMacPublicKey;
    // The tailnet path changed: tunnels look at theirs again.
    std::function<void()> tailnetChanged;
};

class MonitoringLoop : public QObject {
    Q_OBJECT

public:
    // environment and the channel belong to the store; log receives the
    // health changes of hosts.
    MonitoringLoop(const AppStoreEnvironment& environment, std::shared_ptr<ReplyChannel> replyChannel, EventLog& log,
                   MonitoredState state);

    // The first cycle runs from the event loop; then one cycle after every pause.
    void start();
    // Cancels the loop between cycles; a cycle under way runs to its end.
    void stop();

    // One probe cycle; onFinished runs on the main thread once it is over. A
    // cycle that is already running swallows the request (onFinished runs at once).
    void refreshAll(bool forceAuthCheck, std::function<void()> onFinished = {});
    // A forced cycle, then the toast "已完成实时链路探测".
    void probeSelectedNow();

    // A network check made elsewhere counts for the loop's pacing.
    void noteNetworkChecked() { m_lastNetworkCheckAt = now(); }

private:
    friend struct AppStoreTestAccess;

    // In the header so tests can hand a cycle results of their own.
    struct ProbeCycle {
        bool forceAuthCheck = false;
        std::function<void()> onFinished;
        std::shared_ptr<const TailscaleSnapshot> tailscale;
        std::vector<SSHHostConfig> hosts;
        std::size_t outstandingProbes = 0;

        // What each host's probe started from, in the order of hosts.
        std::vector<HostProbeBatch::HostToProbe> probes;
        double authCheckInterval = 0;
        std::string configPath;
        ConnectionProbeService::ProbeTimings probeTimings;
    };
    struct PortSweep;

    Date now() const { return m_environment.clock->now(); }
    const StorePaths& paths() const { return m_environment.paths; }
    const AppStoreTimings& timings() const { return m_environment.timings; }

    void continueLoop(QPointer<StoreTask> loop);
    void cycleFetchedTailscale(std::shared_ptr<ProbeCycle> cycle, TailscaleSnapshot snapshot);
    void cycleStartProbes(std::shared_ptr<ProbeCycle> cycle);
    void cycleApplyProbe(std::shared_ptr<ProbeCycle> cycle, Uuid hostID,
                         std::optional<HostProbeSnapshot> previous, HostProbeSnapshot current);
    void finishCycle(std::shared_ptr<ProbeCycle> cycle);
    void refreshPortOccupancy(const std::vector<SSHHostConfig>& hosts, std::function<void()> onFinished);
    void startPortTests(std::shared_ptr<PortSweep> sweep);
    void sweepNextPortResult(std::shared_ptr<PortSweep> sweep);
    void finishPortSweep(std::shared_ptr<PortSweep> sweep);

    const AppStoreEnvironment& m_environment;
    std::shared_ptr<ReplyChannel> m_replyChannel;
    EventLog& m_log;
    MonitoredState m_state;
    QPointer<StoreTask> m_monitorTask;
    bool m_isLoopProbing = false;
    Date m_lastNetworkCheckAt = Clock::distantPast();
    std::map<std::int64_t, Date> m_portOwnerIdentifyAt;
};

} // namespace tw
