// The monitoring loop, one probe cycle, and the occupancy of forwarded local ports.

#include "Store/MonitoringLoop.h"

#include "Common/BackgroundWork.h"
#include "Store/EventLog.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/HostProbeRound.h"
#include "TidewatchCore/Probe/LocalPortService.h"
#include "TidewatchCore/Tailscale/TailscaleService.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <utility>

namespace tw {

namespace {

// The host's last probe found its SSH port open.
bool portWasOpen(const std::optional<HostProbeSnapshot>& snapshot)
{
    return snapshot && (snapshot->health == ProbeHealth::connected || snapshot->health == ProbeHealth::tcpReadyAuthPending);
}

} // namespace

struct MonitoringLoop::PortSweep {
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

MonitoringLoop::MonitoringLoop(const AppStoreEnvironment& environment, std::shared_ptr<ReplyChannel> replyChannel,
                               EventLog& log, MonitoredState& state)
    : m_environment(environment), m_replyChannel(std::move(replyChannel)), m_log(log), m_state(state)
{
    m_loginChecks = std::make_unique<LoginCheckQueue>(
        [this, channel = m_replyChannel](const Uuid& hostID, SSHAuthResult verdict) {
            channel->post([this, hostID, verdict = std::move(verdict)]() mutable {
                loginCheckFinished(hostID, std::move(verdict));
            });
        },
        loginCheckLimits);
}

MonitoringLoop::~MonitoringLoop() = default;

// --- The loop ------------------------------------------------------------------

void MonitoringLoop::start()
{
    StoreTask::cancel(m_monitorTask);
    auto* task = new StoreTask(this);
    m_monitorTask = task;
    const QPointer<StoreTask> loop(task);
    // The first cycle runs from the event loop, not inside the constructor.
    task->after(0, [this, loop] { startCycle(true, [this, loop] { continueLoop(loop); }, {}); });
}

void MonitoringLoop::stop()
{
    StoreTask::cancel(m_monitorTask);
}

void MonitoringLoop::shutdown()
{
    stop();
    m_loginChecks->close();
}

void MonitoringLoop::continueLoop(QPointer<StoreTask> loop)
{
    // Cancellation is looked at only between cycles: a cycle always runs to its end.
    if (!StoreTask::isLive(loop))
        return;
    const double interval = m_state.settings().probeIntervalSeconds;
    const double minimum = timings().minimumProbePause;
    // The interval is read afresh for every pause, so a change applies from the next one.
    const double pause = interval >= minimum ? interval : minimum;
    // Paced from the end of the cycle, not of its login checks: those run on beside it.
    loop->after(pause, [this, loop] { startCycle(false, [this, loop] { continueLoop(loop); }, {}); });
}

void MonitoringLoop::probeSelectedNow()
{
    QTimer::singleShot(0, this, [this] {
        refreshAll(true, [this] { m_log.showToast("已完成实时链路探测", false); });
    });
}

// --- One cycle -------------------------------------------------------------------

void MonitoringLoop::refreshAll(bool forceAuthCheck, std::function<void()> onFinished)
{
    startCycle(forceAuthCheck, {}, std::move(onFinished));
}

void MonitoringLoop::startCycle(bool forceAuthCheck, std::function<void()> onEnded, std::function<void()> onFinished)
{
    // Tested and set with nothing in between, so two cycles never overlap;
    // a request during a cycle is dropped, not queued.
    if (m_isLoopProbing) {
        if (onEnded)
            onEnded();
        if (forceAuthCheck)
            forceLoginChecksNow(std::move(onFinished));
        else if (onFinished)
            onFinished();
        return;
    }
    m_isLoopProbing = true;
    m_state.setIsProbingNow(true);

    auto cycle = std::make_shared<ProbeCycle>();
    cycle->forceAuthCheck = forceAuthCheck;
    cycle->onEnded = std::move(onEnded);
    cycle->onFinished = std::move(onFinished);

    // A key found earlier is kept when none is found now.
    if (auto key = SSHConfigEngine::readMacPublicKey(paths().sshDirectory))
        m_state.takeInMacPublicKey(*key);

    const double timeout = timings().tailscaleStatusTimeout;
    const std::vector<std::string> candidates = m_environment.tailscaleCandidates;
    runInBackground(
        m_replyChannel, [timeout, candidates] { return TailscaleService::fetchSnapshot(timeout, candidates); },
        [this, cycle](TailscaleSnapshot snapshot) { cycleFetchedTailscale(cycle, std::move(snapshot)); });
}

void MonitoringLoop::cycleFetchedTailscale(std::shared_ptr<ProbeCycle> cycle, TailscaleSnapshot snapshot)
{
    // A tunnel over the tailnet may have lost (or regained) its path.
    const bool comparable = !snapshot.errorMessage && !m_state.tailscale().errorMessage &&
                            m_state.tailscale().fetchedAt != TailscaleSnapshot::empty().fetchedAt;
    if (comparable && tailscaleNetworkChanged(m_state.tailscale(), snapshot))
        m_state.tailnetPathChanged();
    m_state.setTailscale(snapshot);

    // A failed check is repeated on every cycle until one succeeds.
    const bool due = Clock::secondsBetween(m_lastNetworkCheckAt, now()) >= timings().networkCheckInterval
                     || !m_state.network().available;
    if (!due) {
        cycleStartProbes(cycle, std::move(snapshot));
        return;
    }
    const double timeout = timings().networkCheckTimeout;
    const std::vector<std::string> candidates = m_environment.tailscaleCandidates;
    runInBackground(
        m_replyChannel,
        [timeout, candidates] { return TailscaleService::fetchNetworkSnapshot(timeout, candidates); },
        [this, cycle, snapshot = std::move(snapshot)](TailscaleNetworkSnapshot network) mutable {
            m_state.setNetwork(std::move(network));
            m_lastNetworkCheckAt = now();
            cycleStartProbes(cycle, std::move(snapshot));
        });
}

void MonitoringLoop::cycleStartProbes(std::shared_ptr<ProbeCycle> cycle, TailscaleSnapshot tailscale)
{
    // Where ssh will connect, not just what each block says.
    cycle->round = std::make_shared<const HostProbeRound>(m_state.sshHosts(), std::move(tailscale),
                                                          paths().sshConfigPath, timings().probe);
    const std::vector<SSHHostConfig>& hosts = cycle->round->hosts();
    cycle->authCheckInterval = m_state.settings().authVerifyIntervalSeconds;
    if (hosts.empty()) {
        refreshPortOccupancy(hosts, [this, cycle] { finishCycle(cycle); });
        return;
    }

    // Hosts that left the configuration leave their back-off and their past behind.
    if (!m_loginTimeOuts.empty() || !m_loginPassed.empty()) {
        std::set<Uuid> known;
        for (const SSHHostConfig& host : hosts)
            known.insert(host.id);
        for (auto entry = m_loginTimeOuts.begin(); entry != m_loginTimeOuts.end();)
            entry = known.count(entry->first) ? std::next(entry) : m_loginTimeOuts.erase(entry);
        for (auto entry = m_loginPassed.begin(); entry != m_loginPassed.end();)
            entry = known.count(*entry) ? std::next(entry) : m_loginPassed.erase(entry);
    }

    if (cycle->forceAuthCheck)
        cycle->selectedHostID = selectedHostID();
    cycle->outstandingProbes = hosts.size();

    // Every host's TCP probe in one batch with bounded work (one thread, a
    // few dozen sockets); each result comes back the moment it is known.
    // What follows it (a login check, or the new snapshot) is decided here,
    // against the host's snapshot as it is then.
    if (cycle->round->hasReachable()) {
        using Finished = std::pair<std::size_t, TCPProbeResult>;
        runInBackgroundStreaming<Finished>(
            m_replyChannel,
            [round = cycle->round](const auto& hand) {
                round->probeReachable([&hand](std::size_t index, TCPProbeResult tcp) {
                    hand({index, std::move(tcp)});
                });
            },
            [this, cycle](Finished finished) { cycleApplyTCP(cycle, finished.first, std::move(finished.second)); });
    }
    // A host behind an offline peer is not probed: its result is known now.
    cycle->round->probeOffline(
        [this, &cycle](std::size_t index, TCPProbeResult tcp) { cycleApplyTCP(cycle, index, std::move(tcp)); });
}

void MonitoringLoop::cycleApplyTCP(std::shared_ptr<ProbeCycle> cycle, std::size_t index, TCPProbeResult tcp)
{
    const HostProbeRound& round = *cycle->round;
    const SSHHostConfig& host = round.host(index);
    const std::optional<HostProbeSnapshot> current = currentProbe(host.id);
    // A port that closes starts the back-off over: when it opens again, the
    // host is checked first.
    if (!tcp.isOpen())
        m_loginTimeOuts.erase(host.id);
    const LoginCheckQueue::Urgency urgency = loginUrgency(host.id, current, cycle->forceAuthCheck, cycle->selectedHostID);
    const bool due =
        ConnectionProbeService::loginCheckDue(tcp, cycle->forceAuthCheck, current, cycle->authCheckInterval);
    const auto probeDone = [&] {
        if (--cycle->outstandingProbes == 0)
            refreshPortOccupancy(round.hosts(), [this, cycle] { finishCycle(cycle); });
    };
    const auto publishNow = [&] {
        cycleApplyProbe(cycle, host.id, current, round.complete(index, current, tcp, std::nullopt));
    };

    if (const auto found = m_pendingLogins.find(host.id); found != m_pendingLogins.end()) {
        // A check from an earlier cycle is still queued or under way; it is not asked for twice.
        PendingLogin& pending = found->second;
        if (due) {
            pending.waitingCycles.push_back(cycle);
            ++cycle->awaitedChecks;
            // Still queued behind the others while the port went and came
            // back, or the user asks for it: it goes first now.
            m_loginChecks->raiseUrgency(host.id, urgency);
        }
        // The port's news goes out now with the verdict the host has, whether
        // the check still waits its turn or runs: a check that hangs until
        // its time-out must not keep the host's last state showing for that
        // long. The check's own verdict follows when it comes.
        pending.heldTCP.reset();
        publishNow();
        return;
    }

    // A user's own request checks every host, backing off or not; so does
    // a host whose login has passed before, whose time-outs say more about
    // the machine than about the host.
    const bool backingOff = !cycle->forceAuthCheck && !loginPassedBefore(host.id, current) && loginBackingOff(host.id);
    if (due && !backingOff && m_state.currentHost(host.id)) {
        LoginCheckQueue::Check check = round.loginCheck(index, host.id, tcp);
        check.urgency = urgency;
        check.firstTrySeconds = firstLoginTry(urgency, current, tcp);
        if (m_loginChecks->enqueue(std::move(check))) {
            PendingLogin pending{cycle->round, index, std::nullopt, {cycle}};
            ++cycle->awaitedChecks;
            // A port that is open now but was not before (or a host seen for
            // the first time) waits for its verdict, so a host whose login
            // works goes straight to connected; it waits no longer than the
            // host's next probe. A port known open goes out at once with the
            // verdict it has.
            if (!portWasOpen(current)) {
                pending.heldTCP = std::move(tcp);
                m_pendingLogins.emplace(host.id, std::move(pending));
                probeDone();
                return;
            }
            m_pendingLogins.emplace(host.id, std::move(pending));
        }
    }
    publishNow();
}

void MonitoringLoop::cycleApplyProbe(std::shared_ptr<ProbeCycle> cycle, Uuid hostID,
                                     std::optional<HostProbeSnapshot> previous, HostProbeSnapshot current)
{
    publishProbe(hostID, previous, std::move(current));
    if (--cycle->outstandingProbes == 0)
        refreshPortOccupancy(cycle->round->hosts(), [this, cycle] { finishCycle(cycle); });
}

void MonitoringLoop::publishProbe(const Uuid& hostID, const std::optional<HostProbeSnapshot>& previous,
                                  HostProbeSnapshot current)
{
    // A host deleted while its probe ran stays deleted: its late result would
    // otherwise bring back an entry (and an event) for a host that is gone.
    if (!m_state.currentHost(hostID))
        return;
    m_state.setProbe(hostID, current);
    m_log.logTransitionIfNeeded(previous, current);
}

void MonitoringLoop::loginCheckFinished(const Uuid& hostID, SSHAuthResult verdict)
{
    const auto found = m_pendingLogins.find(hostID);
    if (found == m_pendingLogins.end())
        return;
    PendingLogin pending = std::move(found->second);
    m_pendingLogins.erase(found);

    const std::optional<HostProbeSnapshot> current = currentProbe(hostID);
    const HostProbeRound& round = *pending.round;
    if (pending.heldTCP) {
        noteVerdict(hostID, verdict);
        publishProbe(hostID, current, round.complete(pending.index, current, *pending.heldTCP, verdict));
    } else if (portWasOpen(current)) {
        noteVerdict(hostID, verdict);
        publishProbe(hostID, current,
                     ConnectionProbeService::applyLoginVerdict(round.host(pending.index), *current, verdict));
    }
    // Otherwise the port has closed since: the verdict is out of date.

    for (const std::shared_ptr<ProbeCycle>& cycle : pending.waitingCycles)
        if (--cycle->awaitedChecks == 0 && cycle->ended)
            reportFinished(cycle);
}

void MonitoringLoop::forceLoginChecksNow(std::function<void()> onFinished)
{
    // Stands for the request: it has no probes of its own, only the checks it waits for.
    auto request = std::make_shared<ProbeCycle>();
    request->forceAuthCheck = true;
    request->ended = true;
    request->onFinished = std::move(onFinished);
    const std::optional<Uuid> selected = selectedHostID();
    for (const SSHHostConfig& host : m_state.sshHosts()) {
        const std::optional<HostProbeSnapshot> current = currentProbe(host.id);
        // The running cycle brings every port's news; only a port known open has a login to check now.
        if (!portWasOpen(current) || loginUrgency(host.id, current, true, selected) != LoginCheckQueue::Urgency::forced)
            continue;
        if (const auto found = m_pendingLogins.find(host.id); found != m_pendingLogins.end()) {
            found->second.waitingCycles.push_back(request);
            ++request->awaitedChecks;
            m_loginChecks->raiseUrgency(host.id, LoginCheckQueue::Urgency::forced);
            continue;
        }
        // A round of its own: the host's check is all it is asked for.
        auto round = std::make_shared<const HostProbeRound>(std::vector<SSHHostConfig>{host}, m_state.tailscale(),
                                                            paths().sshConfigPath, timings().probe);
        LoginCheckQueue::Check check = round->loginCheck(0, host.id);
        check.urgency = LoginCheckQueue::Urgency::forced;
        if (!m_loginChecks->enqueue(std::move(check)))
            continue;
        m_pendingLogins.emplace(host.id, PendingLogin{std::move(round), 0, std::nullopt, {request}});
        ++request->awaitedChecks;
    }
    if (request->awaitedChecks == 0)
        reportFinished(request);
}

bool MonitoringLoop::loginPassedBefore(const Uuid& hostID, const std::optional<HostProbeSnapshot>& current) const
{
    return m_loginPassed.count(hostID) || (current && current->authVerified);
}

LoginCheckQueue::Urgency MonitoringLoop::loginUrgency(const Uuid& hostID,
                                                      const std::optional<HostProbeSnapshot>& current, bool forced,
                                                      const std::optional<Uuid>& selectedHostID) const
{
    // A forced request checks every host, but only those the user looks at
    // and those known to work go first: hosts that have never answered must
    // not take the child kept for the user's checks.
    const bool passed = loginPassedBefore(hostID, current);
    if (forced && (passed || selectedHostID == hostID))
        return LoginCheckQueue::Urgency::forced;
    if (current && (current->health == ProbeHealth::portRefused || current->health == ProbeHealth::unreachable))
        return LoginCheckQueue::Urgency::portOpened;
    if (passed)
        return LoginCheckQueue::Urgency::known;
    if (m_loginTimeOuts.count(hostID))
        return LoginCheckQueue::Urgency::afterTimeOut;
    return LoginCheckQueue::Urgency::due;
}

std::optional<double> MonitoringLoop::firstLoginTry(LoginCheckQueue::Urgency urgency,
                                                    const std::optional<HostProbeSnapshot>& current,
                                                    const TCPProbeResult& tcp) const
{
    // A host with a verdict shows it while its check runs, and one whose port
    // has just opened finds a child kept for it: such a check keeps the whole
    // time-out, so a login that a busy machine slows still ends in one try.
    if (urgency != LoginCheckQueue::Urgency::due || portWasOpen(current) || !timings().loginFirstTry)
        return std::nullopt;
    return *timings().loginFirstTry + timings().loginFirstTryRoundTrips * tcp.rttMs().value_or(0) / 1000.0;
}

bool MonitoringLoop::loginBackingOff(const Uuid& hostID) const
{
    const auto found = m_loginTimeOuts.find(hostID);
    if (found == m_loginTimeOuts.end())
        return false;
    const double doubled = timings().loginCheckBackOff * std::ldexp(1.0, std::min(found->second.count - 1, 30));
    return Clock::secondsBetween(found->second.lastAt, now()) < std::min(doubled, timings().loginCheckBackOffCap);
}

void MonitoringLoop::noteVerdict(const Uuid& hostID, const SSHAuthResult& verdict)
{
    if (verdict.verified)
        m_loginPassed.insert(hostID);
    if (!verdict.timedOut) {
        m_loginTimeOuts.erase(hostID);
        return;
    }
    LoginTimeOuts& timeOuts = m_loginTimeOuts[hostID];
    ++timeOuts.count;
    timeOuts.lastAt = now();
}

std::optional<HostProbeSnapshot> MonitoringLoop::currentProbe(const Uuid& hostID) const
{
    if (const auto found = m_state.probesByHostID().find(hostID); found != m_state.probesByHostID().end())
        return found->second;
    return std::nullopt;
}

std::optional<Uuid> MonitoringLoop::selectedHostID() const
{
    if (const std::optional<SSHHostConfig> host = m_state.selectedHost())
        return host->id;
    return std::nullopt;
}

void MonitoringLoop::finishCycle(std::shared_ptr<ProbeCycle> cycle)
{
    m_isLoopProbing = false;
    m_state.setIsProbingNow(false);
    cycle->ended = true;
    if (cycle->onEnded)
        cycle->onEnded();
    if (cycle->awaitedChecks == 0)
        reportFinished(cycle);
}

void MonitoringLoop::reportFinished(const std::shared_ptr<ProbeCycle>& cycle)
{
    if (auto onFinished = std::exchange(cycle->onFinished, {}))
        onFinished();
}

// --- Port occupancy --------------------------------------------------------------

void MonitoringLoop::refreshPortOccupancy(const std::vector<SSHHostConfig>& hosts, std::function<void()> onFinished)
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
        if (!m_state.portOccupancyByPort().empty())
            m_state.setPortOccupancyByPort({});
        if (sweep->onFinished)
            sweep->onFinished();
        return;
    }

    sweep->working = m_state.portOccupancyByPort();
    sweep->untested.assign(sweep->ports.begin(), sweep->ports.end());
    startPortTests(sweep);
}

void MonitoringLoop::startPortTests(std::shared_ptr<PortSweep> sweep)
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

void MonitoringLoop::sweepNextPortResult(std::shared_ptr<PortSweep> sweep)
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

        Date identifiedAt = Clock::distantPast();
        if (const auto found = m_portOwnerIdentifyAt.find(port); found != m_portOwnerIdentifyAt.end())
            identifiedAt = found->second;
        const bool ownerStillFresh = previous && previous->isOccupied && previous->ownerDescription
                                     && Clock::secondsBetween(identifiedAt, now()) < timings().portOwnerCacheLifetime;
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

void MonitoringLoop::finishPortSweep(std::shared_ptr<PortSweep> sweep)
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
    m_state.setPortOccupancyByPort(std::move(sweep->working));
    if (sweep->onFinished)
        sweep->onFinished();
}

} // namespace tw
