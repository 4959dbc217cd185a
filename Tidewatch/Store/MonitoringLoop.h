#pragma once

// The monitoring loop behind the store: a probe cycle (the Tailscale status,
// now and then the network check, every host's TCP probe) and then a sweep of
// the forwarded local ports, paced by the probe interval. Login checks run on
// a queue of their own beside the cycles, so a host whose check stalls holds
// up neither the next cycle nor any other host's reachability; a host whose
// port has just opened is checked first, a host whose login has passed
// before next, and one whose checks keep timing out is checked less and
// less often (and only on the children the others leave), so a working
// host's verdict never waits behind hosts that stall. A user's request for
// verdicts now (a forced refresh) checks the selected host and the hosts
// whose login has passed at once, on a child kept for it, even while a
// cycle runs. A host that has no verdict yet tries first within a deadline
// a working login keeps easily on this machine now, so at start the checks
// of hosts that stall pass through the children quickly instead of each
// holding one for its whole time-out.
// The loop owns only its pacing and the checks under way; what it finds
// goes into the store's published state through MonitoredState.h.

#include "Store/AppStoreEnvironment.h"
#include "Store/MonitoredState.h"
#include "Store/StoreTask.h"

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/HostProbeRound.h"
#include "TidewatchCore/Probe/LoginCheckQueue.h"
#include "TidewatchCore/Probe/LocalPortService.h"
#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {

class EventLog;
class ReplyChannel;

class MonitoringLoop : public QObject {
    Q_OBJECT

public:
    // environment, the channel and state belong to the store and outlive the
    // loop; log receives the health changes of hosts.
    MonitoringLoop(const AppStoreEnvironment& environment, std::shared_ptr<ReplyChannel> replyChannel, EventLog& log,
                   MonitoredState& state);
    ~MonitoringLoop() override;

    // The first cycle runs from the event loop; then one cycle after every pause.
    void start();
    // Cancels the loop between cycles; a cycle under way runs to its end.
    void stop();
    // At quit: stop(), and no queued login check starts any more.
    void shutdown();

    // The login checks' ssh children at once: however many hosts stall,
    // some are kept for hosts that are due, more for those whose port has
    // just opened or whose login has passed before, and one for the checks
    // a user asks for.
    static constexpr LoginCheckQueue::Limits loginCheckLimits{25, 20, 16, 1};

    // One probe cycle; onFinished runs on the main thread once it is over and
    // every login check it found due has reported (a check already under way
    // for a host counts too). A cycle that is already running swallows the
    // request; a forced one still starts the checks of the hosts it would
    // force first (see forceLoginChecksNow), and onFinished runs once they
    // have reported (at once when there are none).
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
        // The cycle itself is over: the loop's pause starts.
        std::function<void()> onEnded;
        // ... and so are the login checks it waits for.
        std::function<void()> onFinished;
        // Every host's probe, against the tailnet as the cycle found it.
        std::shared_ptr<const HostProbeRound> round;
        std::size_t outstandingProbes = 0;
        std::size_t awaitedChecks = 0;
        bool ended = false;

        double authCheckInterval = 0;
        // A forced cycle's host the user looks at, read once.
        std::optional<Uuid> selectedHostID;
    };
    // A host's login check, queued or running.
    struct PendingLogin {
        // The probe that asked for it: the host is round->host(index).
        std::shared_ptr<const HostProbeRound> round;
        std::size_t index = 0;
        // The open port that made the check due, until it is published: with
        // the verdict, or without it when the host's next TCP result comes first.
        std::optional<TCPProbeResult> heldTCP;
        std::vector<std::shared_ptr<ProbeCycle>> waitingCycles;
    };
    struct PortSweep;
    // The login checks of a host that timed out one after the other.
    struct LoginTimeOuts {
        int count = 0;
        Date lastAt;
    };

    Date now() const { return m_environment.clock->now(); }
    const StorePaths& paths() const { return m_environment.paths; }
    const AppStoreTimings& timings() const { return m_environment.timings; }

    void continueLoop(QPointer<StoreTask> loop);
    void startCycle(bool forceAuthCheck, std::function<void()> onEnded, std::function<void()> onFinished);
    void cycleFetchedTailscale(std::shared_ptr<ProbeCycle> cycle, TailscaleSnapshot snapshot);
    void cycleStartProbes(std::shared_ptr<ProbeCycle> cycle, TailscaleSnapshot tailscale);
    void cycleApplyTCP(std::shared_ptr<ProbeCycle> cycle, std::size_t index, TCPProbeResult tcp);
    void cycleApplyProbe(std::shared_ptr<ProbeCycle> cycle, Uuid hostID,
                         std::optional<HostProbeSnapshot> previous, HostProbeSnapshot current);
    void publishProbe(const Uuid& hostID, const std::optional<HostProbeSnapshot>& previous,
                      HostProbeSnapshot current);
    void loginCheckFinished(const Uuid& hostID, SSHAuthResult verdict);
    // A forced request during a cycle: the checks of the hosts whose port is
    // known open and that a forced cycle checks first start now.
    void forceLoginChecksNow(std::function<void()> onFinished);
    // forced: a forced request, which puts selectedHostID first too.
    LoginCheckQueue::Urgency loginUrgency(const Uuid& hostID, const std::optional<HostProbeSnapshot>& current,
                                          bool forced, const std::optional<Uuid>& selectedHostID) const;
    // The host's login has passed before (since the start, or as its snapshot says).
    bool loginPassedBefore(const Uuid& hostID, const std::optional<HostProbeSnapshot>& current) const;
    // The deadline of the first try of a check for a host that has had no
    // verdict yet; none: one try with the whole time-out.
    std::optional<double> firstLoginTry(LoginCheckQueue::Urgency urgency, const std::optional<HostProbeSnapshot>& current,
                                        const TCPProbeResult& tcp) const;
    // Its last checks timed out and the back-off since the last has not passed.
    bool loginBackingOff(const Uuid& hostID) const;
    void noteVerdict(const Uuid& hostID, const SSHAuthResult& verdict);
    std::optional<HostProbeSnapshot> currentProbe(const Uuid& hostID) const;
    std::optional<Uuid> selectedHostID() const;
    void finishCycle(std::shared_ptr<ProbeCycle> cycle);
    static void reportFinished(const std::shared_ptr<ProbeCycle>& cycle);
    void refreshPortOccupancy(const std::vector<SSHHostConfig>& hosts, std::function<void()> onFinished);
    void startPortTests(std::shared_ptr<PortSweep> sweep);
    void sweepNextPortResult(std::shared_ptr<PortSweep> sweep);
    void finishPortSweep(std::shared_ptr<PortSweep> sweep);

    const AppStoreEnvironment& m_environment;
    std::shared_ptr<ReplyChannel> m_replyChannel;
    EventLog& m_log;
    MonitoredState& m_state;
    QPointer<StoreTask> m_monitorTask;
    bool m_isLoopProbing = false;
    Date m_lastNetworkCheckAt = Clock::distantPast();
    std::map<std::int64_t, Date> m_portOwnerIdentifyAt;
    std::map<Uuid, PendingLogin> m_pendingLogins;
    std::map<Uuid, LoginTimeOuts> m_loginTimeOuts;
    std::set<Uuid> m_loginPassed;
    // Last, so it goes first: no verdict arrives once the members above are gone.
    std::unique_ptr<LoginCheckQueue> m_loginChecks;
};

} // namespace tw
