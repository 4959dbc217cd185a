#pragma once

// Keeps at most one background `ssh -N` per host alive, carrying the host's
// enabled forwards and keep-alive options. Before each launch it checks over
// TCP the port ssh will connect to first (the host's, or its first jump
// host's; none for a ProxyCommand); it confirms a launch once ssh reports that
// it has logged in and set up every forward; when ssh exits it keeps ssh's own
// last stderr line and retries with exponential back-off and jitter for as
// long as the tunnel is wanted. The back-off starts over after a tunnel has
// stayed up for healthyPeriodSeconds.
//
// Threads: the operations, the two callbacks and every read of the states
// belong to the executor's thread. Pre-flight probes run on threads of their
// own and exit notices arrive on the process runner's; both are posted back.

#include "TidewatchCore/ConnectionProbeService.h"
#include "TidewatchCore/Executor.h"
#include "TidewatchCore/Models.h"
#include "TidewatchCore/ProcessRunner.h"
#include "TidewatchCore/TunnelChildRecords.h"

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

class TunnelDaemonManager {
public:
    using StateCallback = std::function<void(const Uuid& hostID, const TunnelRuntimeState& state)>;
    using EventCallback = std::function<void(const ConnectionEvent& event)>;
    // host, port, time-out in seconds; blocking. Runs off the executor's thread.
    using PreflightProbe = std::function<TCPProbeResult(const std::string& host, int port, double timeoutSeconds)>;

    // What the supervisor takes from its surroundings; each empty member gets the real thing.
    struct Dependencies {
        std::function<Date()> now;          // the system clock; also times the healthy period
        std::function<double()> jitterUnit; // uniform in [0, 1]; a seeded generator
        PreflightProbe probe;               // ConnectionProbeService::syncProbeTCP
        // Where every launched ssh is recorded; at construction the tunnels of
        // an earlier run recorded there that still run are ended. Empty: no record.
        std::string childRecordsPath;
    };

    // executor must outlive the supervisor.
    explicit TunnelDaemonManager(Executor& executor, Dependencies dependencies = {});
    // Ends every tunnel process and reaps it; calls no callback.
    ~TunnelDaemonManager();

    TunnelDaemonManager(const TunnelDaemonManager&) = delete;
    TunnelDaemonManager& operator=(const TunnelDaemonManager&) = delete;

    // Called after every write to the states.
    StateCallback onStateChanged;
    // Called for the confirmation, the two back-off warnings and a manual stop.
    EventCallback onLogEvent;

    // The last published state of every host any operation has touched.
    const std::map<Uuid, TunnelRuntimeState>& states() const { return m_states; }
    // The stored state, or a fresh one (nothing wanted, count 0) for an unknown host.
    TunnelRuntimeState state(const Uuid& hostID) const;

    // Marks the tunnel wanted and connecting and begins the connection attempts.
    void startTunnel(const SSHHostConfig& host, const std::string& configPath);
    // Ends the process and any pending step; the tunnel is no longer wanted.
    void stopTunnel(const Uuid& hostID);
    // Keeps the new record; starts the tunnel afresh only when it is wanted.
    void restartTunnelIfActive(const SSHHostConfig& host, const std::string& configPath);
    // At quit: cancels every pending step and ends (and reaps) every process,
    // changing no state and calling no callback, so wanted tunnels stay wanted.
    void terminateAll();

    // A tunnel confirmed at least this long before it dropped waits the first back-off again.
    static constexpr double healthyPeriodSeconds = 60;

    // The back-off before the count-th retry, jitter drawn from the injected source.
    double retryDelay(std::int64_t count) const;
    // min(2 x 2^min(count, 5), 60) plus jitterUnit (0...1) times the jitter limit.
    static double retryDelay(std::int64_t count, double jitterUnit);

    // The tunnel's ssh arguments (without the program). configPath is the file
    // ssh is to read, which the launch points at its forward-free copy.
    static std::vector<std::string> tunnelArguments(const SSHHostConfig& host, const std::string& configPath);
    // The configuration text with every LocalForward, RemoteForward and
    // DynamicForward line commented out; line numbers stay as they were.
    // includeLine, when given, gets each Include line (its indentation and its
    // arguments as ssh splits them) and returns the line to write instead.
    using IncludeRewriter =
        std::function<std::string(std::string_view indentation, const std::vector<std::string>& arguments)>;
    static std::string withoutForwardDirectives(std::string_view configText, const IncludeRewriter& includeLine = {});
    // The words of a directive's value as ssh splits them: blanks separate,
    // quotes group, a backslash escapes a quote, a backslash or a blank, "#" starts a comment.
    static std::vector<std::string> configArguments(std::string_view value);
    // The glob pattern ssh reads for one Include argument of the user's file:
    // "~" is the home folder, a relative path lies in home/.ssh.
    static std::string includePattern(const std::string& argument, const std::string& home);

    // ssh's last non-empty stderr line (trimmed text), else "退出码 " and the
    // status. The debug lines and the login and traffic summaries the
    // tunnel's log level adds are not ssh's diagnosis and are skipped.
    static std::string exitMessage(std::string_view errorText, int status);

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
        std::uint64_t serial = 0;
        std::unique_ptr<SupervisedProcess> process;
        std::string privateConfigDir; // removed once the process is reaped
        std::string configPath;       // the user's file
        // Each private copy and the user's file it stands for, named in messages
        // instead; longest copy path first, so include-1 does not eat into include-10.
        std::vector<std::pair<std::string, std::string>> copies;
        ~Tunnel();                    // reaps the process, then removes the copy
    };

    // Where the pre-flight check connects: none skips it (ssh reaches the host through a command).
    struct PreflightTarget {
        std::string host;
        int port = 0;
    };
    static std::optional<PreflightTarget> preflightTarget(const SSHHostConfig& host, const std::string& configPath);

    // The host's one pending step: an attempt (maybe delayed), its probe, the
    // launch waiting for the previous process to be reaped, or a back-off wait.
    struct PendingStep {
        std::uint64_t serial = 0;
        Executor::TimerId timer = 0;
        bool awaitingReap = false;
        SSHHostConfig host;
        std::string configPath;
    };

    struct Lifeline;

    void publish(const TunnelRuntimeState& state);
    void logEvent(const std::string& alias, EventSeverity severity, std::string title, std::string detail);
    Executor::Task guarded(std::function<void()> step);
    void cancelPendingStep(const Uuid& hostID);
    bool isPending(const Uuid& hostID, std::uint64_t serial) const;

    void scheduleConnectionAttempt(const SSHHostConfig& host, const std::string& configPath, double delay);
    void runConnectionAttempt(const SSHHostConfig& host, const std::string& configPath, std::uint64_t serial);
    // result none: no pre-flight check applies.
    void handlePreflightResult(const SSHHostConfig& host, const std::string& configPath, std::uint64_t serial,
                               const std::optional<TCPProbeResult>& result, int probedPort);
    void launchWhenPreviousReaped(const SSHHostConfig& host, const std::string& configPath, std::uint64_t serial);
    void launchProcess(const SSHHostConfig& host, const std::string& configPath);
    void recordLaunchFailure(const Uuid& hostID, const std::string& message);
    void recordConnectionFailure(const SSHHostConfig& host, const std::string& message, const std::string& configPath);
    void confirmLaunch(const SSHHostConfig& host, std::uint64_t serial);
    std::int64_t nextBackOffStep(const Uuid& hostID, bool afterHealthyPeriod);
    void handleExitNotice(const Uuid& hostID, std::uint64_t serial, int status, const std::string& errorText);
    void handleProcessExit(const Uuid& hostID, const std::string& message, const std::string& configPath);
    void retireProcess(const Uuid& hostID);

    Executor& m_executor;
    std::function<Date()> m_now;
    std::function<double()> m_jitterUnit;
    PreflightProbe m_probe;
    std::shared_ptr<Lifeline> m_lifeline;

    std::map<Uuid, TunnelRuntimeState> m_states;
    std::map<Uuid, std::unique_ptr<Tunnel>> m_processes;
    // Ended processes whose exit has not been handled yet; a host's next
    // process starts only once these are reaped, so their ports are free.
    std::map<Uuid, std::vector<std::unique_ptr<Tunnel>>> m_retiring;
    std::map<Uuid, PendingStep> m_retryTasks;
    std::map<Uuid, SSHHostConfig> m_hostsByID;
    // The back-off follows this count, which unlike reconnectCount starts over after a healthy period.
    std::map<Uuid, std::int64_t> m_backOffSteps;
    std::uint64_t m_nextSerial = 1;
    std::unique_ptr<TunnelChildRecords> m_childRecords;
};

} // namespace tw
