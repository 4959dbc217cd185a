// The monitoring loop, one probe cycle, and the occupancy of forwarded local ports.

#include "Store/AppStore.h"

#include "Common/BackgroundWork.h"

#include "TidewatchCore/ConnectionProbeService.h"
#include "TidewatchCore/LocalPortService.h"
#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/TailscaleService.h"

#include <QTimer>

#include <algorithm>
#include <deque>
#include <set>

namespace tw {

struct AppStore::PortSweep {
    std::set<std::int64_t> ports;
    std::map<std::int64_t, PortOccupancy> working;
    // Test results in the order they completed, not yet handled.
    std::deque<std::pair<std::int64_t, bool>> pending;
    std::size_t handled = 0;
    // Ports waiting for their connect test, and how many tests run now.
    std::deque<std::int64_t> untested;
    std::size_t testsRunning = 0;
    bool lookingUpOwner = false;
    std::function<void()> onFinished;
};

// --- The loop ------------------------------------------------------------------

void AppStore::startBackgroundLoop()
{
    StoreTask::cancel(m_monitorTask);
    auto* task = new StoreTask(this);
    m_monitorTask = task;
    const QPointer<StoreTask> loop(task);
    // The first cycle runs from the event loop, not inside the constructor.
    task->after(0, [this, loop] { refreshAll(true, [this, loop] { continueLoop(loop); }); });
}

void AppStore::continueLoop(QPointer<StoreTask> loop)
{
    // Cancellation is looked at only between cycles: a cycle always runs to its end.
    if (!StoreTask::isLive(loop))
        return;
    const double interval = m_settings.probeIntervalSeconds;
    const double minimum = timings().minimumProbePause;
    // The interval is read afresh for every pause, so a change applies from the next one.
    const double pause = interval >= minimum ? interval : minimum;
    loop->after(pause, [this, loop] { refreshAll(false, [this, loop] { continueLoop(loop); }); });
}

void AppStore::probeSelectedNow()
{
    QTimer::singleShot(0, this, [this] {
        refreshAll(true, [this] { showToast("已完成实时链路探测", false); });
    });
}

// --- One cycle -------------------------------------------------------------------

void AppStore::refreshAll(bool forceAuthCheck, std::function<void()> onFinished)
{
    // Tested and set with nothing in between, so two cycles never overlap;
    // a request during a cycle is dropped, not queued.
    if (m_isLoopProbing) {
        if (onFinished)
            onFinished();
        return;
    }
    m_isLoopProbing = true;
    setIsProbingNow(true);

    auto cycle = std::make_shared<ProbeCycle>();
    cycle->forceAuthCheck = forceAuthCheck;
    cycle->onFinished = std::move(onFinished);

    // A key found earlier is kept when none is found now.
    if (auto key = SSHConfigEngine::readMacPublicKey(paths().sshDirectory)) {
        setMacPublicKeyPath(key->path);
        setMacPublicKey(key->publicKey);
    }

    const double timeout = timings().tailscaleStatusTimeout;
    const std::vector<std::string> candidates = m_environment.tailscaleCandidates;
    runInBackground(
        m_replyChannel, [timeout, candidates] { return TailscaleService::fetchSnapshot(timeout, candidates); },
        [this, cycle](TailscaleSnapshot snapshot) { cycleFetchedTailscale(cycle, std::move(snapshot)); });
}

void AppStore::cycleFetchedTailscale(std::shared_ptr<ProbeCycle> cycle, TailscaleSnapshot snapshot)
{
    // A tunnel over the tailnet may have lost (or regained) its path.
    const bool comparable = !snapshot.errorMessage && !m_tailscale.errorMessage &&
                            m_tailscale.fetchedAt != TailscaleSnapshot::empty().fetchedAt;
    if (comparable && tailscaleNetworkChanged(m_tailscale, snapshot))
        m_tunnelManager->networkChanged();
    setTailscale(snapshot);
    cycle->tailscale = std::make_shared<const TailscaleSnapshot>(std::move(snapshot));

    // A failed check is repeated on every cycle until one succeeds.
    const bool due = secondsBetween(m_lastNetworkCheckAt, now()) >= timings().networkCheckInterval
                     || !m_network.available;
    if (!due) {
        cycleStartProbes(cycle);
        return;
    }
    const double timeout = timings().networkCheckTimeout;
    const std::vector<std::string> candidates = m_environment.tailscaleCandidates;
    runInBackground(
        m_replyChannel,
        [timeout, candidates] { return TailscaleService::fetchNetworkSnapshot(timeout, candidates); },
        [this, cycle](TailscaleNetworkSnapshot network) {
            setNetwork(std::move(network));
            m_lastNetworkCheckAt = now();
            cycleStartProbes(cycle);
        });
}

void AppStore::cycleStartProbes(std::shared_ptr<ProbeCycle> cycle)
{
    cycle->hosts = sshHosts(); // where ssh will connect, not just what each block says
    cycle->authCheckInterval = m_settings.authVerifyIntervalSeconds;
    if (cycle->hosts.empty()) {
        refreshPortOccupancy(cycle->hosts, [this, cycle] { finishCycle(cycle); });
        return;
    }

    cycle->configPath = paths().sshConfigPath;
    cycle->probeTimings = timings().probe;
    cycle->outstandingProbes = cycle->hosts.size();
    for (const SSHHostConfig& host : cycle->hosts) {
        std::optional<HostProbeSnapshot> previous;
        if (const auto found = m_probesByHostID.find(host.id); found != m_probesByHostID.end())
            previous = found->second;
        cycle->probes.push_back({host, std::move(previous)});
    }

    // Every host in one batch with bounded work: the TCP probes share a
    // thread and a few dozen sockets, the login checks queue for a few ssh
    // children. Results come back host by host as they are known.
    HostProbeBatch::Options options;
    options.forceAuthCheck = cycle->forceAuthCheck;
    options.authCheckInterval = cycle->authCheckInterval;
    options.configPath = cycle->configPath;
    options.timings = cycle->probeTimings;
    using Finished = std::pair<std::size_t, HostProbeSnapshot>;
    runInBackgroundStreaming<Finished>(
        m_replyChannel,
        [probes = cycle->probes, tailscale = cycle->tailscale, options](const auto& hand) {
            HostProbeBatch::run(probes, *tailscale, options,
                                [&hand](std::size_t index, HostProbeSnapshot snapshot) { hand({index, std::move(snapshot)}); });
        },
        [this, cycle](Finished finished) {
            const HostProbeBatch::HostToProbe& probe = cycle->probes[finished.first];
            cycleApplyProbe(cycle, probe.host.id, probe.previous, std::move(finished.second));
        });
}

void AppStore::cycleApplyProbe(std::shared_ptr<ProbeCycle> cycle, Uuid hostID,
                               std::optional<HostProbeSnapshot> previous, HostProbeSnapshot current)
{
    // A host deleted while its probe ran stays deleted: its late result would
    // otherwise bring back an entry (and an event) for a host that is gone.
    const std::vector<SSHHostConfig> stillConfigured = hosts();
    const bool present = std::any_of(stillConfigured.begin(), stillConfigured.end(),
                                     [&](const SSHHostConfig& host) { return host.id == hostID; });
    if (present) {
        setProbe(hostID, current);
        logTransitionIfNeeded(previous, current);
    }

    if (--cycle->outstandingProbes == 0)
        refreshPortOccupancy(cycle->hosts, [this, cycle] { finishCycle(cycle); });
}

void AppStore::finishCycle(std::shared_ptr<ProbeCycle> cycle)
{
    m_isLoopProbing = false;
    setIsProbingNow(false);
    if (cycle->onFinished)
        cycle->onFinished();
}

// --- Port occupancy --------------------------------------------------------------

void AppStore::refreshPortOccupancy(const std::vector<SSHHostConfig>& hosts, std::function<void()> onFinished)
{
    auto sweep = std::make_shared<PortSweep>();
    sweep->onFinished = std::move(onFinished);
    for (const SSHHostConfig& host : hosts) {
        for (const PortForwardRule& rule : host.portForwards) {
            if (rule.isEnabled && rule.kind != PortForwardKind::remote)
                sweep->ports.insert(rule.localPort);
        }
    }

    if (sweep->ports.empty()) {
        if (!m_portOccupancyByPort.empty())
            setPortOccupancyByPort({});
        if (sweep->onFinished)
            sweep->onFinished();
        return;
    }

    sweep->working = m_portOccupancyByPort;
    sweep->untested.assign(sweep->ports.begin(), sweep->ports.end());
    startPortTests(sweep);
}

void AppStore::startPortTests(std::shared_ptr<PortSweep> sweep)
{
    // A few at a time: a host list with hundreds of forwards must not take a
    // thread and a socket per port at once.
    constexpr std::size_t maxPortTests = 8;
    const double timeout = timings().portTestTimeout;
    while (sweep->testsRunning < maxPortTests && !sweep->untested.empty()) {
        const std::int64_t port = sweep->untested.front();
        sweep->untested.pop_front();
        ++sweep->testsRunning;
        runInBackground(
            m_replyChannel, [port, timeout] { return LocalPortService::isPortOccupiedAsync(port, timeout); },
            [this, sweep, port](bool taken) {
                --sweep->testsRunning;
                startPortTests(sweep);
                sweep->pending.emplace_back(port, taken);
                sweepNextPortResult(sweep);
            });
    }
}

void AppStore::sweepNextPortResult(std::shared_ptr<PortSweep> sweep)
{
    // Owner look-ups run one after the other; results that arrive meanwhile wait.
    if (sweep->lookingUpOwner)
        return;
    while (!sweep->pending.empty()) {
        const auto [port, taken] = sweep->pending.front();
        sweep->pending.pop_front();

        std::optional<PortOccupancy> previous;
        if (const auto found = sweep->working.find(port); found != sweep->working.end())
            previous = found->second;

        if (!taken) {
            sweep->working[port] = PortOccupancy{port, false, std::nullopt, false};
            ++sweep->handled;
            continue;
        }

        Date identifiedAt = distantPast();
        if (const auto found = m_portOwnerIdentifyAt.find(port); found != m_portOwnerIdentifyAt.end())
            identifiedAt = found->second;
        const bool ownerStillFresh = previous && previous->isOccupied && previous->ownerDescription
                                     && secondsBetween(identifiedAt, now()) < timings().portOwnerCacheLifetime;
        if (ownerStillFresh) {
            ++sweep->handled;
            continue;
        }

        sweep->lookingUpOwner = true;
        const double timeout = timings().portOwnerLookupTimeout;
        runInBackground(
            m_replyChannel, [port, timeout] { return LocalPortService::identifyOwner(port, timeout); },
            [this, sweep, port = port, previous](std::optional<PortOwner> owner) {
                if (owner) {
                    m_portOwnerIdentifyAt[port] = now();
                    sweep->working[port] = PortOccupancy{port, true, owner->description, owner->isSSH};
                } else {
                    // The last known owner stands; the next cycle looks again.
                    sweep->working[port] = PortOccupancy{port, true, previous ? previous->ownerDescription : std::nullopt,
                                                         previous ? previous->isSSHOwned : false};
                }
                sweep->lookingUpOwner = false;
                ++sweep->handled;
                sweepNextPortResult(sweep);
            });
        return;
    }
    if (sweep->handled == sweep->ports.size())
        finishPortSweep(sweep);
}

void AppStore::finishPortSweep(std::shared_ptr<PortSweep> sweep)
{
    for (auto entry = sweep->working.begin(); entry != sweep->working.end();) {
        if (sweep->ports.count(entry->first)) {
            ++entry;
            continue;
        }
        m_portOwnerIdentifyAt.erase(entry->first);
        entry = sweep->working.erase(entry);
    }
    // One write per cycle, not one per port.
    setPortOccupancyByPort(std::move(sweep->working));
    if (sweep->onFinished)
        sweep->onFinished();
}

} // namespace tw
