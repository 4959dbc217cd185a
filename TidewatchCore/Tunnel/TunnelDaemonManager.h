#pragma once

// Keeps at most one background `ssh -N` per host alive, carrying the host's
// enabled forwards and keep-alive options. Each attempt reads the
// configuration as it is then and takes the host's values as ssh takes them
// (host name, port, jump host, keep-alive, time-out, from any block or
// included file). Before each launch it checks over TCP the port ssh will
// connect to first (the host's, or its first jump host's; none for a
// ProxyCommand); it confirms a launch once ssh reports that
// it has logged in and set up every forward; when ssh exits it keeps ssh's own
// last stderr line and retries with exponential back-off and jitter for as
// long as the tunnel is wanted, also when the launch fails before ssh runs (a
// configuration that can't be read). The back-off starts over after a tunnel
// has stayed up for healthyPeriodSeconds.
//
// While a tunnel waits out its back-off, that first port is watched (a TCP
// connect and banner read, at most once per hostWatchIntervalSeconds): once a
// host that had gone silent greets again, the tunnel launches at once. A host
// that greets all along and still fails the launch (a refused login or
// forward) waits out the whole back-off, so it is never hammered. No failure,
// however often it repeats, ends the retries of a wanted tunnel: the back-off's
// cap bounds every wait, and the state says when the next try comes and, for a
// forward ssh could not set up, what holds its port. networkChanged() checks every waiting and
// running tunnel's first port at once; configurationChanged() retries every
// waiting tunnel whose configuration changed, and restarts a running one only
// when what it would run changed.
//
// Threads: the operations, the two callbacks, every read of the states and
// every tunnel's record belong to the executor's thread; the work off it
// takes copies and posts its answer back. Pre-flight checks (reading the
// configuration, ssh -G where it can't be decided otherwise, and a probe),
// port-owner look-ups and the checks after a configuration change run on at
// most attemptsAtOnce threads, queued beyond that, never two attempts (nor two
// checks) for one host at once; exit notices arrive on the process runner's
// threads; both are posted back.

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Process/Executor.h"
#include "TidewatchCore/Probe/LocalPortService.h"
#include "TidewatchCore/Probe/TCPProbeBatch.h"
#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Process/ProcessRunner.h"
#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Tunnel/TunnelChildRecords.h"
#include "TidewatchCore/Tunnel/TunnelCommandLine.h"
#include "TidewatchCore/Tunnel/TunnelConfigCopies.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

struct TunnelAttemptQueue;
struct TunnelWatchWorker;

class TunnelDaemonManager {
public:
    using StateCallback = std::function<void(const Uuid& hostID, const TunnelRuntimeState& state)>;
    using EventCallback = std::function<void(const ConnectionEvent& event)>;
    // host, port, time-out in seconds; blocking. Runs off the executor's thread.
    using PreflightProbe = std::function<TCPProbeResult(const std::string& host, int port, double timeoutSeconds)>;
    // Probes every target, handing on each result as it comes; blocking. Runs on the supervisor's watch thread.
    using ProbeBatch = std::function<void(const std::vector<TCPProbeTarget>& targets, const TCPProbeBatch::ResultHandler& onResult)>;
    // The process listening on a local port; blocking. Runs off the executor's thread.
    using PortOwnerLookup = std::function<std::optional<PortOwner>(std::int64_t port)>;

    // What the supervisor takes from its surroundings; each empty member gets the real thing.
    struct Dependencies {
        std::function<Date()> now;          // the system clock; also times the healthy period
        std::function<double()> jitterUnit; // uniform in [0, 1]; a seeded generator
        PreflightProbe probe;               // ConnectionProbeService::syncProbeTCP
        ProbeBatch probeBatch;              // TCPProbeBatch::run: the watch of waiting tunnels' first ports
        PortOwnerLookup portOwner;          // LocalPortService::syncIdentifyOwner (lsof)
        // Executor seconds between two checks of one waiting tunnel's first port.
        double hostWatchIntervalSeconds = 1;
        // Where every launched ssh is recorded; at construction the tunnels of
        // an earlier run recorded there that still run are ended, and this
        // user's private configuration copies that no live process reads and
        // whose run has ended are removed. Empty: no record, and no copy of
        // another run is touched.
        std::string childRecordsPath;
        // Where the private configuration copies go; empty: $XDG_RUNTIME_DIR,
        // else $TMPDIR, else /tmp.
        std::string privateCopyFolder;
    };

    // executor must outlive the supervisor.
    TunnelDaemonManager(Executor& executor, Dependencies dependencies);
    explicit TunnelDaemonManager(Executor& executor);
    // Ends every tunnel process and reaps it; calls no callback.
    ~TunnelDaemonManager();

    TunnelDaemonManager(const TunnelDaemonManager&) = delete;
    TunnelDaemonManager& operator=(const TunnelDaemonManager&) = delete;

    // Called after every write to the states.
    StateCallback onStateChanged;
    // Called for the confirmation, the two back-off warnings and a manual stop.
    EventCallback onLogEvent;

    // The last published state of every host any operation has touched (a copy).
    std::map<Uuid, TunnelRuntimeState> states() const;
    // The stored state, or a fresh one (nothing wanted, count 0) for an unknown host.
    TunnelRuntimeState state(const Uuid& hostID) const;
    // Whether a pre-flight or port-owner look-up is queued or still running
    // (a stopped tunnel's running check finishes on its own).
    bool hasAttemptsInFlight() const;
    // Whether the check of a wanted tunnel against a changed configuration
    // is still out (its answer not handled yet).
    bool isCheckingTunnels() const;

    // Marks the tunnel wanted and connecting and begins the connection attempts.
    void startTunnel(const SSHHostConfig& host, const std::string& configPath);
    // Ends the process and any pending step; the tunnel is no longer wanted.
    void stopTunnel(const Uuid& hostID);
    // Keeps the new record. A wanted tunnel that runs restarts only when what
    // it would run changed (its forwards, its arguments, the values ssh takes
    // for it); a wanted tunnel that does not run starts afresh.
    void restartTunnelIfActive(const SSHHostConfig& host, const std::string& configPath);
    // The configuration (or a file it includes) may have changed, or can be
    // read again: keeps the records given, retries at once every wanted
    // tunnel waiting for its next attempt whose configuration changed since
    // that tunnel last read it, and restarts a running one only when what it
    // would run changed. Cheap when nothing changed; may be called freely.
    void configurationChanged(const std::vector<SSHHostConfig>& hosts, const std::string& configPath);
    // At quit: cancels every pending step and ends (and reaps) every process,
    // changing no state and calling no callback, so wanted tunnels stay wanted.
    void terminateAll();
    // The host is gone from the configuration (its id never comes back): ends
    // its process and pending step and forgets everything about it, calling
    // no callback and logging nothing. Whether its tunnel is still wanted is
    // the caller's to keep.
    void forgetTunnel(const Uuid& hostID);
    // The network may have changed under the tunnels (an address, a route,
    // Tailscale, a wake from sleep): checks the first port of every waiting and
    // running tunnel now. A running tunnel whose first port stays unreachable
    // on two checks in a row is ended and waits for its host like any other.
    void networkChanged();

    // The state's message while a tunnel waits for its silent host to answer.
    static constexpr const char* waitingForHostText = "等待主机恢复…";

    // Pre-flight checks and port-owner look-ups in flight at once, at most.
    static constexpr std::size_t attemptsAtOnce = 16;

    // A tunnel confirmed at least this long before it dropped waits the first back-off again.
    static constexpr double healthyPeriodSeconds = 60;

    // The back-off before the count-th retry, jitter drawn from the injected source.
    double retryDelay(std::int64_t count) const;
    // min(2 x 2^min(count, 5), 60) plus jitterUnit (0...1) times the jitter limit.
    static double retryDelay(std::int64_t count, double jitterUnit);

    // The tunnel's command line and ssh's log as TunnelCommandLine reads them,
    // and the forward-free copies' rewriting as TunnelConfigCopies does it.
    static std::vector<std::string> tunnelArguments(const SSHHostConfig& host, const std::string& configPath,
                                                    const std::optional<SSHCommandLine::KnownHostsFiles>& knownHosts = {})
    {
        return TunnelCommandLine::tunnelArguments(host, configPath, knownHosts);
    }
    using IncludeRewriter = TunnelConfigCopies::IncludeRewriter;
    static std::string withoutForwardDirectives(std::string_view configText, const IncludeRewriter& includeLine = {})
    {
        return TunnelConfigCopies::withoutForwardDirectives(configText, includeLine);
    }
    static std::vector<std::string> configArguments(std::string_view value)
    {
        return TunnelConfigCopies::configArguments(value);
    }
    static std::string includePattern(const std::string& argument, const std::string& home)
    {
        return TunnelConfigCopies::includePattern(argument, home);
    }
    static std::string exitMessage(std::string_view errorText, int status)
    {
        return TunnelCommandLine::exitMessage(errorText, status);
    }
    using ForwardFailure = TunnelCommandLine::ForwardFailure;
    static ForwardFailure forwardFailure(std::string_view errorText)
    {
        return TunnelCommandLine::forwardFailure(errorText);
    }
    static std::string portHoldersText(const ForwardFailure& failure,
                                       const std::map<std::int64_t, PortOwner>& localOwners)
    {
        return TunnelCommandLine::portHoldersText(failure, localOwners);
    }

    // The first hop of a ProxyJump list ("[ssh://][user@]host[:port],..."):
    // where the connection really starts. None when it can't be read.
    struct JumpHop {
        std::string user;
        std::string host;
        int port = 0; // 0: the hop's own configured port
    };
    static std::optional<JumpHop> firstJumpHop(std::string_view proxyJump);

private:
    // One launched ssh and the private configuration copy it reads.
    struct Tunnel {
        Uuid hostID;
        std::uint64_t serial = 0;
        std::unique_ptr<SupervisedProcess> process;
        std::string privateConfigDir; // removed once the process is reaped
        std::string configPath;       // the user's file
        std::string sshConfigPath;    // the copy ssh reads (through the BackgroundConfig file beside it)
        SSHHostConfig host;           // as launched, with ssh's values
        // Each private file (the copies and the file that includes them) and the
        // user's file it stands for, named in messages instead; longest path
        // first, so include-1 does not eat into include-10.
        std::vector<std::pair<std::string, std::string>> copies;
        ~Tunnel();                    // reaps the process, then removes the copy
    };

    // Where the pre-flight check connects: none skips it (ssh reaches the host through a command).
    struct PreflightTarget {
        std::string host;
        int port = 0;
    };

    // What one attempt found before its probe: the record with ssh's values,
    // where its connection starts, the configuration's fingerprint, or why
    // no launch can be tried.
    struct AttemptPlan {
        SSHHostConfig host;
        // The known-hosts files the launch names, the program's own first.
        std::optional<SSHCommandLine::KnownHostsFiles> knownHosts;
        std::optional<PreflightTarget> target;
        std::optional<std::uint64_t> fingerprint;
        std::optional<std::string> failure;
        std::optional<TCPProbeResult> probe;
    };
    static AttemptPlan planAttempt(const SSHHostConfig& host, const std::string& configPath,
                                   const SSHConfigResolver::Context& context);
    // Where the resolved host's connection starts. ssh -G has the last word
    // where a condition the resolver can't decide touches the answer.
    static std::optional<PreflightTarget> preflightTarget(const SSHConfigResolver& resolver,
                                                          const SSHConfigResolver::Resolution& resolution,
                                                          const std::string& configPath);
    static std::optional<PreflightTarget> preflightTargetFromSsh(const std::string& destination,
                                                                 const std::string& configPath,
                                                                 const PreflightTarget& own);

    // What the check after a configuration change found: the fingerprint of
    // the configuration now (none: it can't be read), and for a running
    // tunnel whether what it would run changed.
    struct CheckResult {
        std::optional<std::uint64_t> fingerprint;
        bool changed = false;
    };
    // What a running tunnel runs, for its check: its arguments but the
    // forwards, and the copy it reads.
    struct LaunchedAs {
        std::vector<std::string> options;
        std::string sshConfigPath;
    };
    static CheckResult checkConfiguration(const SSHHostConfig& host, const std::string& configPath,
                                          const SSHConfigResolver::Context& context,
                                          const std::optional<std::uint64_t>& seen,
                                          const std::optional<LaunchedAs>& running, const std::string& copyBase);

    // The host's one pending step: an attempt (maybe delayed), its probe, the
    // launch waiting for the previous process to be reaped, or a back-off wait.
    struct PendingStep {
        std::uint64_t serial = 0;
        Executor::TimerId timer = 0;
        bool awaitingReap = false;
        SSHHostConfig host;
        std::string configPath;
    };

    // A waiting tunnel's first port under watch, or a running tunnel's one-off
    // check after a network change.
    struct HostWatch {
        std::uint64_t serial = 0;
        PreflightTarget target;
        double timeoutSeconds = 0;
        std::string configPath;
        bool hostSilent = false;    // it did not answer during this wait: its answer launches at once
        bool checksRunning = false; // the tunnel runs; only a dead link matters
        int unreachableChecks = 0;
    };

    // Everything the supervisor keeps about one host's tunnel: what it was
    // asked for and what its attempts found, what runs, and what it waits
    // for. Forgetting the host erases its record, and with it all of this.
    struct TunnelRecord {
        // The latest record given to startTunnel, restartTunnelIfActive or
        // configurationChanged; none while only a stop has touched the host.
        std::optional<SSHHostConfig> latest;
        // The last published state; none: nothing has published one yet.
        std::optional<TunnelRuntimeState> published;
        // The record with ssh's values, as the last attempt found them.
        std::optional<SSHHostConfig> resolved;
        std::optional<SSHCommandLine::KnownHostsFiles> knownHosts;
        // The fingerprint of the configuration the last attempt (or the last
        // check of the running tunnel) read; none: not read, or unreadable.
        std::optional<std::uint64_t> seenConfiguration;
        // Where the connection starts, as the last pre-flight found it; none: no port to watch.
        std::optional<PreflightTarget> firstHop;
        // The back-off follows this count, which unlike reconnectCount starts over after a healthy period.
        std::int64_t backOffStep = 0;

        // The current ssh, from its launch until its exit is handled or it is ended.
        std::unique_ptr<Tunnel> process;

        std::optional<PendingStep> pending;
        // The check after a configuration change, by serial, until its answer is handled.
        std::optional<std::uint64_t> check;
        std::optional<HostWatch> watch;
        // The port-owner look-up after a forward failure, by the serial it reports back under.
        std::optional<std::uint64_t> ownerLookup;
    };

    // How a tunnel that was to run came to an end.
    struct Ending {
        std::string message;
        std::string configPath;
        // False: the launch failed before ssh ran (a configuration that can't
        // be read, no private copy, no process).
        bool sshRan = true;
        ForwardFailure failure;
    };

    struct Lifeline;

    TunnelRecord* findRecord(const Uuid& hostID);
    const TunnelRecord* findRecord(const Uuid& hostID) const;
    // The host's record, made on first use.
    TunnelRecord& record(const Uuid& hostID);
    // The host's current process, if one is recorded.
    Tunnel* currentProcess(const Uuid& hostID);
    bool hasRetiringProcess(const Uuid& hostID) const;

    void publish(const TunnelRuntimeState& state);
    void logEvent(const std::string& alias, EventSeverity severity, std::string title, std::string detail);
    // A new problem of the records (a folder refused, a full disk) goes into the event log.
    void tellRecordsProblem(const std::string& alias);
    Executor::Task guarded(std::function<void()> step);
    void cancelPendingStep(const Uuid& hostID);
    bool isPending(const Uuid& hostID, std::uint64_t serial) const;

    void scheduleConnectionAttempt(const SSHHostConfig& host, const std::string& configPath, double delay);
    void runConnectionAttempt(const SSHHostConfig& host, const std::string& configPath, std::uint64_t serial);
    void handlePreflightResult(const Uuid& hostID, const std::string& configPath, std::uint64_t serial,
                               const AttemptPlan& plan);
    void launchWhenPreviousReaped(const SSHHostConfig& host, const std::string& configPath, std::uint64_t serial);
    void launchProcess(const SSHHostConfig& host, const std::string& configPath);
    // Starts ssh on the copies (sshReads), its exit and its readiness reported under serial.
    std::unique_ptr<SupervisedProcess> startProcess(const SSHHostConfig& host, const std::string& sshReads,
                                                    std::uint64_t serial, std::string* error);
    SupervisedProcess::ExitHandler exitNoticeHandler(const Uuid& hostID, std::uint64_t serial);
    SupervisedProcess::OutputHandler readinessHandler(const SSHHostConfig& host, std::uint64_t serial);
    // The started process becomes the host's tunnel, recorded for the next start.
    void keepTunnel(const SSHHostConfig& host, const std::string& configPath, std::uint64_t serial,
                    std::unique_ptr<SupervisedProcess> process, TunnelConfigCopies::LaunchCopies launch);
    void publishLaunched(const Uuid& hostID, pid_t pid);
    // A launch that can never work as the record stands: said in the state, not retried.
    void refuseLaunch(const Uuid& hostID, const std::string& message);
    void recordConnectionFailure(const SSHHostConfig& host, const std::string& message, const std::string& configPath);
    void confirmLaunch(const SSHHostConfig& host, std::uint64_t serial);
    std::int64_t nextBackOffStep(const Uuid& hostID, bool afterHealthyPeriod);
    // Counts a setback of a wanted tunnel, publishes when its next try comes
    // and logs "<what>" + d + "s 后<then> (#n)"; returns the back-off's delay.
    double backOff(TunnelRuntimeState next, const std::string& alias, bool afterHealthyPeriod, const char* what,
                   const char* then, const std::string& detail);
    void handleExitNotice(const Uuid& hostID, std::uint64_t serial, int status, const std::string& errorText);
    // The notice of a process that was stopped or replaced.
    void handleRetiredExit(const Uuid& hostID, std::uint64_t serial, int status, const std::string& errorText);
    // Where every tunnel that was to run ends: ssh exited, its link was found
    // dead, or the launch failed before ssh ran. A wanted tunnel is counted
    // and retried after the back-off like any failure.
    void handleProcessExit(const Uuid& hostID, const Ending& ending);
    // The back-off wait after an exit; its end tries with the record as it is then.
    void waitBeforeRetry(const Uuid& hostID, const std::string& configPath, double delay);
    // Adds to the waiting state's message (shown: as it stands now, from
    // sshMessage) who holds the local ports of a forward that failed, once
    // lsof has said; nothing when the state moved on meanwhile.
    void lookUpPortHolders(const Uuid& hostID, const std::string& sshMessage, const std::string& shown,
                           const ForwardFailure& failure);
    // The look-up's question: the ports asked about, the first namedBySsh of
    // them named by ssh itself (the rest only when something holds them).
    struct PortLookup {
        std::string sshMessage;
        std::string shown;
        ForwardFailure failure;
        std::vector<std::int64_t> ports;
        std::size_t namedBySsh = 0;
    };
    void handlePortOwners(const Uuid& hostID, std::uint64_t serial, const PortLookup& lookup,
                          const std::vector<std::optional<PortOwner>>& owners);
    Date retryTime(double delay) const;
    void retireProcess(const Uuid& hostID);
    // The record a launch without its own attempt (the watch's) uses: the last attempt's, else the latest.
    const SSHHostConfig* launchRecord(const Uuid& hostID) const;

    // After a record or configuration change. recordChanged: the forwards or
    // the destination differ from the previous record.
    void reconsiderTunnel(const SSHHostConfig& host, const std::string& configPath, bool recordChanged);
    void restartTunnel(const SSHHostConfig& host, const std::string& configPath);
    void retryNow(const SSHHostConfig& host, const std::string& configPath);
    void checkTunnel(const SSHHostConfig& host, const std::string& configPath);
    void handleCheckResult(const Uuid& hostID, std::uint64_t serial, const std::string& configPath,
                           const std::optional<std::uint64_t>& tunnelSerial, const CheckResult& result);

    // The first-port watch. startWatching is false when the host has no port to watch (a ProxyCommand).
    bool startWatching(const SSHHostConfig& host, const std::string& configPath, bool hostSilent);
    void stopWatching(const Uuid& hostID);
    bool isWatching() const;
    void scheduleWatchRound(double delay);
    // Every watched port once, with the tunnels (and their watches' serials) waiting on each.
    struct WatchRound {
        std::vector<TCPProbeTarget> targets;
        std::vector<std::vector<std::pair<Uuid, std::uint64_t>>> owners;
    };
    WatchRound watchRound() const;
    void runWatchRound();
    void handleWatchResult(const Uuid& hostID, std::uint64_t serial, const TCPProbeResult& result);
    void watchRoundFinished();
    void endDeadLink(const Uuid& hostID, const std::string& reason);

    Executor& m_executor;
    std::function<Date()> m_now;
    std::function<double()> m_jitterUnit;
    PreflightProbe m_probe;
    ProbeBatch m_probeBatch;
    PortOwnerLookup m_portOwner;
    double m_watchInterval;
    std::string m_copyBase;
    // Where "~" and relative Include paths lead, as ssh reads them: the account's home, not $HOME.
    SSHConfigResolver::Context m_resolverContext;
    std::shared_ptr<Lifeline> m_lifeline;
    std::shared_ptr<TunnelAttemptQueue> m_attempts;
    std::shared_ptr<TunnelWatchWorker> m_watchWorker; // made with the first watch round

    // Every host's tunnel, by host id.
    std::map<Uuid, TunnelRecord> m_records;
    // Ended processes whose exit has not been handled yet, by serial. They
    // outlive their tunnel's record on purpose: ending one is only asking it
    // to end, and reaping it (and removing the copy it reads) waits for its
    // exit notice, so a stop, a restart or a forgotten host never blocks the
    // executor on a process's grace period. A host's next process starts
    // only once its own are reaped, so their ports are free.
    std::map<std::uint64_t, std::unique_ptr<Tunnel>> m_retiring;
    std::uint64_t m_nextSerial = 1;

    Executor::TimerId m_watchTimer = 0;
    bool m_watchRoundInFlight = false;
    bool m_watchRoundAgain = false;
    std::unique_ptr<TunnelChildRecords> m_childRecords;
    // The records' problem last told, so each is told once.
    std::optional<std::string> m_toldRecordsProblem;
};

} // namespace tw
