#include "TidewatchCore/Tunnel/TunnelDaemonManager.h"

#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Files/FileIdentity.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/SubprocessEnv.h"
#include "TidewatchCore/Tunnel/TunnelCommandLine.h"
#include "TidewatchCore/Tunnel/TunnelConfigCopies.h"
#include "TidewatchCore/Tunnel/TunnelConstants.h"
#include "TidewatchCore/Tunnel/TunnelWorkerThreads.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <tuple>
#include <system_error>
#include <utility>

namespace tw {

// Posting back from background threads must stop once the supervisor is gone;
// tasks already queued check the same flag before they touch it.
struct TunnelDaemonManager::Lifeline {
    std::mutex mutex;
    Executor* executor = nullptr;

    void post(Executor::Task task)
    {
        std::lock_guard lock(mutex);
        if (executor)
            executor->post(std::move(task));
    }
    bool alive()
    {
        std::lock_guard lock(mutex);
        return executor != nullptr;
    }
    void close()
    {
        std::lock_guard lock(mutex);
        executor = nullptr;
    }
};

namespace {

// No ssh runs for the tunnel now: not connecting, not up, no pid, and no
// retry until one is scheduled.
void markNoProcess(TunnelRuntimeState& state)
{
    state.isConnecting = false;
    state.isRunning = false;
    state.pid.reset();
    state.connectedSince.reset();
    state.nextRetryAt.reset();
}

// ProxyJump hosts may themselves sit behind jump hosts; followed this far for the pre-flight.
constexpr int jumpDepthLimit = 8;

std::optional<std::string> valueOf(const std::map<std::string, std::string>& values, const std::string& key)
{
    auto found = values.find(key);
    if (found == values.end() || found->second.empty() || text::toLowerASCII(found->second) == "none")
        return std::nullopt;
    return found->second;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::function<double()> defaultJitterSource()
{
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

std::string wholeSeconds(double seconds)
{
    return std::to_string(static_cast<std::int64_t>(seconds));
}

// Without a time-out of its own ssh waits for the system's, so the check waits its longest.
double preflightTimeout(const SSHHostConfig& host)
{
    return host.connectTimeout > 0 ? std::clamp(static_cast<double>(host.connectTimeout), 2.0, 4.5) : 4.5;
}

// A greeting is what tells a host that can take a login from a port that
// merely accepts (a forwarder whose far end is down).
bool greets(const TCPProbeResult& result)
{
    const TCPProbeResult::Open* open = result.asOpen();
    return open && open->banner && !open->banner->empty();
}

// As ssh reads the configuration: "~" from the account's entry, whatever $HOME says.
SSHConfigResolver::Context resolverContext()
{
    SSHConfigResolver::Context context;
    context.home = accountHomeDirectory();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        context.localUser = found->pw_name;
    return context;
}

// What ssh reads for any destination: the configuration's text, and the name
// and bytes of every file it includes (a file that comes, goes or becomes
// readable under an Include pattern changes it too).
std::uint64_t configurationFingerprint(const SSHConfigResolver& resolver, const std::string& mainText)
{
    std::string all = mainText;
    const std::vector<std::string>& files = resolver.files();
    for (std::size_t i = 1; i < files.size(); ++i) {
        all += '\0';
        all += files[i];
        if (const std::optional<std::string> text = readRegularFile(files[i])) {
            all += '\1';
            all += *text;
        } else {
            all += '\2';
        }
    }
    for (const std::string& pattern : resolver.includePatterns()) {
        all += '\0';
        all += pattern;
    }
    return FileIdentity::hashBytes(all);
}

// The enabled rules as the program means them: each as the configuration
// writer puts it, so a rule saved with the default bind and read back from the
// file (where that bind is spelt out) is the same rule.
std::vector<std::string> enabledForwards(const SSHHostConfig& host)
{
    std::vector<std::string> rules;
    for (PortForwardRule rule : host.portForwards) {
        if (!rule.isEnabled)
            continue;
        rule.listenPrefixAsRead.reset();
        rules.push_back(rule.configLine());
    }
    return rules;
}

// What of a record a tunnel runs that the configuration does not decide.
bool sameTunnelRecord(const SSHHostConfig& a, const SSHHostConfig& b)
{
    return a.primaryAlias() == b.primaryAlias() && enabledForwards(a) == enabledForwards(b);
}

bool isNone(const SSHConfigResolver::Value& value)
{
    return !value.isSet || value.text.empty() || text::toLowerASCII(value.text) == "none";
}

// The tunnel passes its keep-alive and time-out values on the command line,
// where they beat every line of the file: one that a condition the resolver
// can't decide (a Match exec) may set is taken from ssh's own reading.
bool timingsAreUncertain(const SSHConfigResolver::Resolution& resolution)
{
    return resolution.serverAliveInterval.uncertain || resolution.serverAliveCountMax.uncertain ||
           resolution.connectTimeout.uncertain;
}

void takeUncertainTimings(SSHHostConfig& host, const SSHConfigResolver::Resolution& resolution,
                          const std::map<std::string, std::string>& sshValues)
{
    // ssh -G prints them in seconds, "none" for no time-out.
    auto take = [&](bool uncertain, const char* key, std::int64_t& field) {
        auto found = sshValues.find(key);
        if (!uncertain || found == sshValues.end())
            return;
        if (found->second == "none") {
            field = 0;
            return;
        }
        std::int64_t value = 0;
        const char* end = found->second.data() + found->second.size();
        if (const auto [at, error] = std::from_chars(found->second.data(), end, value); error == std::errc() && at == end)
            field = value;
    };
    take(resolution.serverAliveInterval.uncertain, "serveraliveinterval", host.serverAliveInterval);
    take(resolution.serverAliveCountMax.uncertain, "serveralivecountmax", host.serverAliveCountMax);
    take(resolution.connectTimeout.uncertain, "connecttimeout", host.connectTimeout);
}

// Where a connection goes is left to ssh when a condition the resolver can't decide could move it.
bool whereIsUncertain(const SSHConfigResolver::Resolution& resolution)
{
    return resolution.hostName.uncertain || resolution.port.uncertain || resolution.proxyJump.uncertain ||
           resolution.proxyCommand.uncertain;
}

} // namespace

// ---------------------------------------------------------------------------

TunnelDaemonManager::Tunnel::~Tunnel()
{
    process.reset();
    TunnelConfigCopies::removePrivateCopy(privateConfigDir);
}

TunnelDaemonManager::TunnelDaemonManager(Executor& executor, Dependencies dependencies)
    : m_executor(executor),
      m_now(dependencies.now ? std::move(dependencies.now) : [] { return std::chrono::system_clock::now(); }),
      m_jitterUnit(dependencies.jitterUnit ? std::move(dependencies.jitterUnit) : defaultJitterSource()),
      m_probe(dependencies.probe ? std::move(dependencies.probe) : PreflightProbe(ConnectionProbeService::syncProbeTCP)),
      m_probeBatch(dependencies.probeBatch ? std::move(dependencies.probeBatch)
                                           : ProbeBatch([](const std::vector<TCPProbeTarget>& targets,
                                                           const TCPProbeBatch::ResultHandler& onResult) {
                                                 TCPProbeBatch::run(targets, onResult);
                                             })),
      m_portOwner(dependencies.portOwner ? std::move(dependencies.portOwner) : PortOwnerLookup([](std::int64_t port) {
          return LocalPortService::syncIdentifyOwner(port, 2.5);
      })),
      m_watchInterval(dependencies.hostWatchIntervalSeconds > 0 ? dependencies.hostWatchIntervalSeconds : 1.0),
      m_copyBase(TunnelConfigCopies::privateCopyBase(dependencies.privateCopyFolder)),
      m_resolverContext(resolverContext()),
      m_lifeline(std::make_shared<Lifeline>()),
      m_attempts(std::make_shared<TunnelAttemptQueue>(attemptsAtOnce))
{
    m_lifeline->executor = &m_executor;
    if (!dependencies.childRecordsPath.empty()) {
        m_childRecords = std::make_unique<TunnelChildRecords>(dependencies.childRecordsPath);
        m_childRecords->endLeftoversOfEarlierRuns();
        // Their ssh gone, what an earlier run's tunnels read goes too.
        TunnelConfigCopies::removeStaleCopies(m_copyBase);
        // Told once the callbacks are in place.
        m_executor.post(guarded([this] { tellRecordsProblem(std::string(localMachineAlias)); }));
    }
}

void TunnelDaemonManager::tellRecordsProblem(const std::string& alias)
{
    if (!m_childRecords)
        return;
    const std::optional<std::string> problem = m_childRecords->problem();
    if (problem == m_toldRecordsProblem)
        return;
    m_toldRecordsProblem = problem;
    if (problem)
        logEvent(alias, EventSeverity::warning, "无法记录后台隧道进程",
                 *problem + "；程序意外退出时，下次启动无法结束它留下的 ssh");
}

TunnelDaemonManager::TunnelDaemonManager(Executor& executor) : TunnelDaemonManager(executor, Dependencies{}) {}

TunnelDaemonManager::~TunnelDaemonManager()
{
    m_lifeline->close();
    m_attempts->stop();
    if (m_watchWorker)
        m_watchWorker->stop();
    if (m_watchTimer)
        m_executor.cancel(m_watchTimer);
    for (const auto& [id, step] : m_retryTasks)
        if (step.timer)
            m_executor.cancel(step.timer);
    m_retryTasks.clear();
    // Ask every process to end first, so their grace periods run side by side.
    for (auto& [id, tunnel] : m_processes)
        tunnel->process->terminate();
    m_processes.clear();
    m_retiring.clear();
    if (m_childRecords)
        m_childRecords->clearOwn();
}

bool TunnelDaemonManager::hasAttemptsInFlight() const
{
    return m_attempts->busy();
}

TunnelRuntimeState TunnelDaemonManager::state(const Uuid& hostID) const
{
    auto found = m_states.find(hostID);
    if (found != m_states.end())
        return found->second;
    TunnelRuntimeState fresh;
    fresh.hostID = hostID;
    return fresh;
}

void TunnelDaemonManager::publish(const TunnelRuntimeState& state)
{
    m_states[state.hostID] = state;
    // A copy: the callback may replace the member while it runs.
    if (auto callback = onStateChanged)
        callback(state.hostID, state);
}

void TunnelDaemonManager::logEvent(const std::string& alias, EventSeverity severity, std::string title,
                                   std::string detail)
{
    if (auto callback = onLogEvent)
        callback(ConnectionEvent{Uuid::generate(), m_now(), alias, severity, std::move(title), std::move(detail)});
}

Executor::Task TunnelDaemonManager::guarded(std::function<void()> step)
{
    return [line = m_lifeline, step = std::move(step)] {
        if (line->alive())
            step();
    };
}

void TunnelDaemonManager::cancelPendingStep(const Uuid& hostID)
{
    auto found = m_retryTasks.find(hostID);
    if (found == m_retryTasks.end())
        return;
    if (found->second.timer)
        m_executor.cancel(found->second.timer);
    m_retryTasks.erase(found);
    m_attempts->cancel(hostID);
}

bool TunnelDaemonManager::isPending(const Uuid& hostID, std::uint64_t serial) const
{
    auto found = m_retryTasks.find(hostID);
    return found != m_retryTasks.end() && found->second.serial == serial;
}

// ---------------------------------------------------------------------------
// Public operations

void TunnelDaemonManager::startTunnel(const SSHHostConfig& host, const std::string& configPath)
{
    m_hostsByID[host.id] = host;
    cancelPendingStep(host.id);
    stopWatching(host.id);
    m_ownerLookups.erase(host.id);
    // Its attempt reads the configuration as it is now.
    m_checks.erase(host.id);
    TunnelRuntimeState next = state(host.id);
    next.isDesiredActive = true;
    next.isConnecting = true;
    next.isRunning = false;
    next.pid.reset();
    next.connectedSince.reset();
    next.lastExitMessage.reset();
    next.nextRetryAt.reset();
    publish(next);
    scheduleConnectionAttempt(host, configPath, 0);
}

void TunnelDaemonManager::stopTunnel(const Uuid& hostID)
{
    cancelPendingStep(hostID);
    stopWatching(hostID);
    m_ownerLookups.erase(hostID);
    m_checks.erase(hostID);
    m_attempts->cancel(hostID, TunnelAttemptQueue::Lane::check);
    retireProcess(hostID);
    TunnelRuntimeState next = state(hostID);
    next.isDesiredActive = false;
    markNoProcess(next);
    publish(next);
    auto known = m_hostsByID.find(hostID);
    if (known != m_hostsByID.end())
        logEvent(known->second.primaryAlias(), EventSeverity::info, "保活隧道已手动停止", "已关闭背景 ssh -N 常驻守护进程");
}

void TunnelDaemonManager::restartTunnelIfActive(const SSHHostConfig& host, const std::string& configPath)
{
    m_hostsByID[host.id] = host;
    if (!state(host.id).isDesiredActive)
        return;
    auto current = m_processes.find(host.id);
    if (current != m_processes.end() && !current->second->process->hasExited() &&
        sameTunnelRecord(current->second->host, host)) {
        // Its forwards stay: whether anything else it runs changed is the check's to say.
        checkTunnel(host, configPath);
        return;
    }
    restartTunnel(host, configPath);
}

void TunnelDaemonManager::configurationChanged(const std::vector<SSHHostConfig>& hosts, const std::string& configPath)
{
    for (const SSHHostConfig& host : hosts) {
        auto known = m_hostsByID.find(host.id);
        const bool recordChanged = known != m_hostsByID.end() && !sameTunnelRecord(known->second, host);
        m_hostsByID[host.id] = host;
        if (state(host.id).isDesiredActive)
            reconsiderTunnel(host, configPath, recordChanged);
    }
}

void TunnelDaemonManager::reconsiderTunnel(const SSHHostConfig& host, const std::string& configPath,
                                           bool recordChanged)
{
    auto current = m_processes.find(host.id);
    if (current != m_processes.end()) {
        // One that has exited is its exit notice's to handle.
        if (current->second->process->hasExited())
            return;
        if (!sameTunnelRecord(current->second->host, host))
            restartTunnel(host, configPath);
        else
            checkTunnel(host, configPath);
        return;
    }
    if (recordChanged)
        retryNow(host, configPath);
    else
        checkTunnel(host, configPath);
}

void TunnelDaemonManager::restartTunnel(const SSHHostConfig& host, const std::string& configPath)
{
    retireProcess(host.id);
    startTunnel(host, configPath);
}

void TunnelDaemonManager::retryNow(const SSHHostConfig& host, const std::string& configPath)
{
    // The watch looked where the old configuration pointed; a failed attempt watches afresh.
    stopWatching(host.id);
    // The try comes now, not when the back-off said.
    TunnelRuntimeState next = state(host.id);
    if (next.nextRetryAt && *next.nextRetryAt > m_now()) {
        next.nextRetryAt = m_now();
        publish(next);
    }
    scheduleConnectionAttempt(host, configPath, 0);
}

void TunnelDaemonManager::checkTunnel(const SSHHostConfig& host, const std::string& configPath)
{
    const std::uint64_t serial = m_nextSerial++;
    m_checks[host.id] = serial;
    std::optional<LaunchedAs> running;
    std::optional<std::uint64_t> tunnelSerial;
    if (auto current = m_processes.find(host.id); current != m_processes.end()) {
        const Tunnel& tunnel = *current->second;
        running = LaunchedAs{TunnelCommandLine::optionArguments(tunnel.host, tunnel.sshConfigPath),
                             tunnel.sshConfigPath};
        tunnelSerial = tunnel.serial;
    }
    std::optional<std::uint64_t> seen;
    if (auto found = m_seenConfigurations.find(host.id); found != m_seenConfigurations.end())
        seen = found->second;
    const bool queued = TunnelAttemptQueue::submit(
        m_attempts, host.id,
        [line = m_lifeline, this, host, configPath, seen, running, tunnelSerial, serial, base = m_copyBase,
         context = m_resolverContext] {
            const CheckResult result = checkConfiguration(host, configPath, context, seen, running, base);
            line->post([line, this, hostID = host.id, serial, configPath, tunnelSerial, result] {
                if (line->alive())
                    handleCheckResult(hostID, serial, configPath, tunnelSerial, result);
            });
        },
        TunnelAttemptQueue::Lane::check);
    if (!queued)
        m_checks.erase(host.id);
}

void TunnelDaemonManager::handleCheckResult(const Uuid& hostID, std::uint64_t serial, const std::string& configPath,
                                            const std::optional<std::uint64_t>& tunnelSerial,
                                            const CheckResult& result)
{
    auto check = m_checks.find(hostID);
    if (check == m_checks.end() || check->second != serial)
        return;
    m_checks.erase(check);
    auto latest = m_hostsByID.find(hostID);
    // A configuration that can't be read has nothing better to run; its next read tells again.
    if (!state(hostID).isDesiredActive || latest == m_hostsByID.end() || !result.fingerprint)
        return;
    const SSHHostConfig host = latest->second;
    auto current = m_processes.find(hostID);
    if (tunnelSerial) {
        // Gone or replaced since: the answer was about another process.
        if (current == m_processes.end() || current->second->serial != *tunnelSerial ||
            current->second->process->hasExited())
            return;
        if (result.changed)
            restartTunnel(host, configPath);
        else
            m_seenConfigurations[hostID] = result.fingerprint;
        return;
    }
    if (current != m_processes.end())
        return; // launched while the check ran, from the configuration as it was then or later
    auto seen = m_seenConfigurations.find(hostID);
    if (seen == m_seenConfigurations.end() || seen->second != result.fingerprint)
        retryNow(host, configPath);
}

void TunnelDaemonManager::terminateAll()
{
    for (const auto& [id, step] : m_retryTasks)
        if (step.timer)
            m_executor.cancel(step.timer);
    m_retryTasks.clear();
    m_attempts->clear();
    m_watches.clear();
    m_ownerLookups.clear();
    m_checks.clear();
    if (m_watchTimer)
        m_executor.cancel(m_watchTimer);
    m_watchTimer = 0;

    std::vector<std::unique_ptr<Tunnel>> ending;
    for (auto& [id, tunnel] : m_processes)
        ending.push_back(std::move(tunnel));
    m_processes.clear();
    for (auto& [id, list] : m_retiring)
        for (auto& tunnel : list)
            ending.push_back(std::move(tunnel));
    m_retiring.clear();

    // All asked first, so their grace periods run side by side; each is reaped
    // before this returns (the application exits right after), and the exit
    // notices that were already posted find nothing left to change.
    for (auto& tunnel : ending)
        tunnel->process->terminate();
    ending.clear();
    if (m_childRecords)
        m_childRecords->clearOwn();
}

void TunnelDaemonManager::forgetTunnel(const Uuid& hostID)
{
    cancelPendingStep(hostID);
    stopWatching(hostID);
    m_checks.erase(hostID);
    m_attempts->cancel(hostID, TunnelAttemptQueue::Lane::check);
    // Its exit notice still comes, and finds the host unknown.
    retireProcess(hostID);
    m_ownerLookups.erase(hostID);
    m_states.erase(hostID);
    m_hostsByID.erase(hostID);
    m_resolvedHosts.erase(hostID);
    m_knownHosts.erase(hostID);
    m_seenConfigurations.erase(hostID);
    m_backOffSteps.erase(hostID);
    m_firstHops.erase(hostID);
}

// ---------------------------------------------------------------------------
// Attempts

void TunnelDaemonManager::scheduleConnectionAttempt(const SSHHostConfig& host, const std::string& configPath,
                                                    double delay)
{
    cancelPendingStep(host.id);
    PendingStep step;
    step.serial = m_nextSerial++;
    auto run = guarded([this, host, configPath, serial = step.serial] {
        runConnectionAttempt(host, configPath, serial);
    });
    if (delay > 0)
        step.timer = m_executor.postAfter(delay, std::move(run));
    else
        m_executor.post(std::move(run));
    m_retryTasks[host.id] = std::move(step);
}

void TunnelDaemonManager::runConnectionAttempt(const SSHHostConfig& requested, const std::string& configPath,
                                               std::uint64_t serial)
{
    if (!isPending(requested.id, serial) || !state(requested.id).isDesiredActive)
        return;
    m_retryTasks[requested.id].timer = 0; // it has fired; nothing left to cancel on the executor
    // A retry scheduled before the last edit goes with the record as it is now.
    auto latest = m_hostsByID.find(requested.id);
    const SSHHostConfig host = latest != m_hostsByID.end() ? latest->second : requested;
    // Nothing of it may reach a name look-up or a command line.
    if (!SSHCommandLine::isSafeDestination(host.primaryAlias())) {
        m_retryTasks.erase(host.id);
        refuseLaunch(host.id, "拒绝启动 ssh：主机别名为空、以 \"-\" 开头或含空白字符");
        return;
    }

    const bool queued = TunnelAttemptQueue::submit(m_attempts, host.id, [line = m_lifeline, probe = m_probe, this, host,
                                                                         configPath, serial,
                                                                         context = m_resolverContext] {
        AttemptPlan plan = planAttempt(host, configPath, context);
        if (!plan.failure && plan.target)
            plan.probe = probe(plan.target->host, plan.target->port, preflightTimeout(plan.host));
        line->post([line, this, hostID = host.id, configPath, serial, plan = std::move(plan)] {
            if (line->alive())
                handlePreflightResult(hostID, configPath, serial, plan);
        });
    });
    if (!queued)
        recordConnectionFailure(host, std::strerror(EAGAIN), configPath);
}

TunnelDaemonManager::AttemptPlan TunnelDaemonManager::planAttempt(const SSHHostConfig& host,
                                                                  const std::string& configPath,
                                                                  const SSHConfigResolver::Context& context)
{
    AttemptPlan plan;
    plan.host = host;
    int readError = 0;
    const std::optional<std::string> text = readRegularFile(configPath, &readError);
    if (!text) {
        // ssh would refuse it too, or, for a FIFO or a device in its place, hang on it.
        plan.failure = configPath + ": " + std::strerror(readError);
        return plan;
    }
    const SSHConfigResolver resolver = SSHConfigResolver::fromText(*text, configPath, context);
    plan.fingerprint = configurationFingerprint(resolver, *text);
    const SSHConfigResolver::Resolution resolution = resolver.resolve(host.primaryAlias());
    plan.host = SSHConfigResolver::applied(host, resolution);
    // The host keys the user's files hold, as ssh reads them for this host;
    // a key the tunnel accepts for a host they don't know goes to the program's own file.
    const KnownHostsLookup::Lookup knownHosts =
        KnownHostsLookup::lookUp(configPath, 22, host.primaryAlias(), TunnelConstants::resolveTimeoutSeconds);
    if (!knownHosts.files) {
        plan.failure = TunnelDaemonManager::exitMessage(knownHosts.run.standardError, knownHosts.run.exitCode);
        return plan;
    }
    plan.knownHosts = knownHosts.files;
    // That look-up was ssh -G for this host on this file: its reading of what the resolver can't decide.
    if (timingsAreUncertain(resolution))
        takeUncertainTimings(plan.host, resolution, SSHCommandLine::effectiveConfigValues(knownHosts.run.standardOutput));
    plan.target = preflightTarget(resolver, resolution, configPath);
    return plan;
}

TunnelDaemonManager::CheckResult TunnelDaemonManager::checkConfiguration(const SSHHostConfig& host,
                                                                        const std::string& configPath,
                                                                        const SSHConfigResolver::Context& context,
                                                                        const std::optional<std::uint64_t>& seen,
                                                                        const std::optional<LaunchedAs>& running,
                                                                        const std::string& copyBase)
{
    CheckResult result;
    const std::optional<std::string> text = readRegularFile(configPath);
    if (!text)
        return result;
    const SSHConfigResolver resolver = SSHConfigResolver::fromText(*text, configPath, context);
    result.fingerprint = configurationFingerprint(resolver, *text);
    if (!running || result.fingerprint == seen)
        return result;

    const std::string destination = host.primaryAlias();
    const SSHConfigResolver::Resolution resolution = resolver.resolve(destination);
    SSHHostConfig resolved = SSHConfigResolver::applied(host, resolution);
    if (timingsAreUncertain(resolution)) {
        const auto sshValues = TunnelCommandLine::resolvedOptions(configPath, {}, destination);
        if (!sshValues)
            return result; // a configuration ssh refuses now has nothing better to run
        takeUncertainTimings(resolved, resolution, *sshValues);
    }
    if (TunnelCommandLine::optionArguments(resolved, running->sshConfigPath) != running->options) {
        result.changed = true;
        return result;
    }
    // Everything else ssh takes for the host, from any line of any file: its
    // own word on the copy it runs with against a copy of the file as it is now.
    std::string error;
    const std::optional<std::string> directory = TunnelConfigCopies::makePrivateDirectory(copyBase, &error);
    if (!directory)
        return result; // can't tell: a live connection is not cut on a guess
    TunnelConfigCopies::ForwardFreeCopies writer(*directory, context.home);
    writer.setMainOriginal(configPath);
    std::optional<std::map<std::string, std::string>> now;
    if (writer.copyMain(*text, &error))
        now = TunnelCommandLine::resolvedOptions(*directory + "/" + TunnelConstants::privateConfigName, {},
                                                 destination);
    const auto before = TunnelCommandLine::resolvedOptions(running->sshConfigPath, {}, destination);
    TunnelConfigCopies::removePrivateCopy(*directory);
    // A configuration ssh refuses now has nothing better to run.
    result.changed = now && (!before || *before != *now);
    return result;
}

void TunnelDaemonManager::handlePreflightResult(const Uuid& hostID, const std::string& configPath,
                                                std::uint64_t serial, const AttemptPlan& plan)
{
    if (!isPending(hostID, serial) || !state(hostID).isDesiredActive)
        return;
    m_seenConfigurations[hostID] = plan.fingerprint;
    if (plan.failure) {
        m_retryTasks.erase(hostID);
        recordLaunchFailure(hostID, *plan.failure, configPath);
        return;
    }
    const SSHHostConfig& host = plan.host;
    m_resolvedHosts[hostID] = host;
    if (plan.knownHosts)
        m_knownHosts[hostID] = *plan.knownHosts;
    m_firstHops[hostID] = plan.target;
    const int probedPort = plan.target ? plan.target->port : static_cast<int>(host.port);
    if (!plan.probe || plan.probe->isOpen())
        launchWhenPreviousReaped(host, configPath, serial);
    else if (plan.probe->isRefused())
        recordConnectionFailure(host, "SSH " + std::to_string(probedPort) + " 端口拒绝连接", configPath);
    else
        recordConnectionFailure(host, plan.probe->asUnreachable()->reason, configPath);
}

void TunnelDaemonManager::launchWhenPreviousReaped(const SSHHostConfig& host, const std::string& configPath,
                                                   std::uint64_t serial)
{
    auto current = m_processes.find(host.id);
    if (current != m_processes.end()) {
        if (!current->second->process->hasExited()) {
            m_retryTasks.erase(host.id);
            return;
        }
        // Gone already, its notice on the way: that notice is for a replaced process now.
        retireProcess(host.id);
    }
    if (m_retiring.count(host.id)) {
        // Its ports are free only once it has been reaped; the exit notice resumes this step.
        PendingStep& step = m_retryTasks[host.id];
        step.serial = serial;
        step.awaitingReap = true;
        step.host = host;
        step.configPath = configPath;
        return;
    }
    m_retryTasks.erase(host.id);
    launchProcess(host, configPath);
}

void TunnelDaemonManager::recordConnectionFailure(const SSHHostConfig& host, const std::string& message,
                                                  const std::string& configPath)
{
    TunnelRuntimeState next = state(host.id);
    markNoProcess(next);
    // Its first port is watched from now on; the reason goes with the event.
    next.lastExitMessage = startWatching(host, configPath, true) ? std::string(waitingForHostText) : message;
    next.reconnectCount += 1;
    const double delay = retryDelay(nextBackOffStep(host.id, false));
    next.nextRetryAt = retryTime(delay);
    publish(next);
    logEvent(host.primaryAlias(), EventSeverity::warning,
             "目标不可达，" + wholeSeconds(delay) + "s 后重试 (#" + std::to_string(next.reconnectCount) + ")", message);
    scheduleConnectionAttempt(host, configPath, delay);
}

// ---------------------------------------------------------------------------
// The process

void TunnelDaemonManager::launchProcess(const SSHHostConfig& host, const std::string& configPath)
{
    const Uuid hostID = host.id;
    stopWatching(hostID);
    const std::string destination = host.primaryAlias();
    if (!SSHCommandLine::isSafeDestination(destination)) {
        refuseLaunch(hostID, "拒绝启动 ssh：主机别名为空、以 \"-\" 开头或含空白字符");
        return;
    }

    // ssh is pointed at copies of the configuration and its included files
    // without their forward lines, so the tunnel carries exactly the enabled
    // rules, each once, from the flags.
    std::string error;
    std::optional<TunnelConfigCopies::LaunchCopies> copies =
        TunnelConfigCopies::writeForLaunch(m_copyBase, m_resolverContext.home, configPath, &error);
    if (!copies) {
        recordLaunchFailure(hostID, error, configPath);
        return;
    }

    const std::uint64_t serial = m_nextSerial++;
    error.clear();
    std::unique_ptr<SupervisedProcess> process = startProcess(host, copies->sshReads, serial, &error);
    if (!process) {
        TunnelConfigCopies::removePrivateCopy(copies->directory);
        recordLaunchFailure(hostID, error, configPath);
        return;
    }
    const pid_t pid = process->pid();
    keepTunnel(host, configPath, serial, std::move(process), std::move(*copies));
    publishLaunched(hostID, pid);
}

std::unique_ptr<SupervisedProcess> TunnelDaemonManager::startProcess(const SSHHostConfig& host,
                                                                     const std::string& sshReads,
                                                                     std::uint64_t serial, std::string* error)
{
    ProcessSpec spec;
    spec.executable = SSHCommandLine::sshPath;
    const auto knownHosts = m_knownHosts.find(host.id);
    spec.arguments = tunnelArguments(host, sshReads,
                                     knownHosts == m_knownHosts.end() ? std::nullopt
                                                                      : std::optional(knownHosts->second));
    spec.captureStandardOutput = false;
    spec.captureStandardError = true;
    spec.endsWithParent = true;
    return SupervisedProcess::start(spec, exitNoticeHandler(host.id, serial), error,
                                    readinessHandler(host, serial));
}

SupervisedProcess::ExitHandler TunnelDaemonManager::exitNoticeHandler(const Uuid& hostID, std::uint64_t serial)
{
    return [line = m_lifeline, this, hostID, serial](const SupervisedProcess::Exit& exit) {
        const int status = exit.exitCode >= 0 ? exit.exitCode : exit.terminationSignal;
        // Undecodable bytes (a localised message in another code page) must not erase ssh's last word.
        std::string errorText(text::trim(text::sanitizeUTF8(exit.standardError)));
        line->post([line, this, hostID, serial, status, errorText = std::move(errorText)] {
            if (line->alive())
                handleExitNotice(hostID, serial, status, errorText);
        });
    };
}

SupervisedProcess::OutputHandler TunnelDaemonManager::readinessHandler(const SSHHostConfig& host,
                                                                       std::uint64_t serial)
{
    // Confirmed once ssh says it is logged in with its forwards in place; a
    // forward it cannot set up ends it first (ExitOnForwardFailure).
    const bool awaitsRemoteForwards =
        std::any_of(host.portForwards.begin(), host.portForwards.end(), [](const PortForwardRule& rule) {
            return rule.isEnabled && rule.kind == PortForwardKind::remote;
        });
    auto readiness = std::make_shared<TunnelCommandLine::SessionReadiness>(awaitsRemoteForwards);
    return [line = m_lifeline, this, host, serial, readiness](const char* data, std::size_t size) {
        if (!readiness->feed(std::string_view(data, size)))
            return;
        line->post([line, this, host, serial] {
            if (line->alive())
                confirmLaunch(host, serial);
        });
    };
}

void TunnelDaemonManager::keepTunnel(const SSHHostConfig& host, const std::string& configPath, std::uint64_t serial,
                                     std::unique_ptr<SupervisedProcess> process,
                                     TunnelConfigCopies::LaunchCopies launch)
{
    auto tunnel = std::make_unique<Tunnel>();
    tunnel->serial = serial;
    tunnel->process = std::move(process);
    tunnel->privateConfigDir = launch.directory;
    tunnel->configPath = configPath;
    tunnel->sshConfigPath = launch.sshConfigPath;
    tunnel->host = host;
    std::sort(launch.copies.begin(), launch.copies.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    tunnel->copies = std::move(launch.copies);
    const pid_t pid = tunnel->process->pid();
    m_processes[host.id] = std::move(tunnel);
    if (m_childRecords) {
        m_childRecords->add(pid);
        tellRecordsProblem(host.primaryAlias());
    }
}

void TunnelDaemonManager::publishLaunched(const Uuid& hostID, pid_t pid)
{
    TunnelRuntimeState next = state(hostID);
    next.isConnecting = true;
    next.isRunning = false;
    next.pid = static_cast<std::int32_t>(pid);
    next.connectedSince.reset();
    next.lastExitMessage.reset();
    next.nextRetryAt.reset();
    publish(next);
}

void TunnelDaemonManager::recordLaunchFailure(const Uuid& hostID, const std::string& message,
                                              const std::string& configPath)
{
    // Nothing is wrong with the host: no port to watch, the back-off alone, or
    // configurationChanged once the file reads again.
    stopWatching(hostID);
    TunnelRuntimeState next = state(hostID);
    markNoProcess(next);
    next.lastExitMessage = message;
    auto known = m_hostsByID.find(hostID);
    if (!next.isDesiredActive || known == m_hostsByID.end()) {
        publish(next);
        return;
    }
    next.reconnectCount += 1;
    const double delay = retryDelay(nextBackOffStep(hostID, false));
    next.nextRetryAt = retryTime(delay);
    publish(next);
    logEvent(known->second.primaryAlias(), EventSeverity::warning,
             "隧道无法启动，" + wholeSeconds(delay) + "s 后重试 (#" + std::to_string(next.reconnectCount) + ")", message);
    scheduleConnectionAttempt(known->second, configPath, delay);
}

void TunnelDaemonManager::refuseLaunch(const Uuid& hostID, const std::string& message)
{
    TunnelRuntimeState next = state(hostID);
    markNoProcess(next);
    next.lastExitMessage = message;
    publish(next);
}

const SSHHostConfig* TunnelDaemonManager::launchRecord(const Uuid& hostID) const
{
    if (auto resolved = m_resolvedHosts.find(hostID); resolved != m_resolvedHosts.end())
        return &resolved->second;
    auto latest = m_hostsByID.find(hostID);
    return latest != m_hostsByID.end() ? &latest->second : nullptr;
}

void TunnelDaemonManager::confirmLaunch(const SSHHostConfig& host, std::uint64_t serial)
{
    auto current = m_processes.find(host.id);
    if (current == m_processes.end() || current->second->serial != serial || current->second->process->hasExited())
        return;
    TunnelRuntimeState next = state(host.id);
    if (!next.isDesiredActive)
        return;
    next.isConnecting = false;
    next.isRunning = true;
    next.connectedSince = m_now();
    publish(next);

    const auto enabled = std::count_if(host.portForwards.begin(), host.portForwards.end(),
                                       [](const PortForwardRule& rule) { return rule.isEnabled; });
    std::string detail = enabled >= 1 ? std::to_string(enabled) + " 条端口映射隧道" : "纯保活守护隧道";
    detail += " · PID " + std::to_string(current->second->process->pid());
    logEvent(host.primaryAlias(), EventSeverity::success, "后台隧道连接已确认", std::move(detail));
}

void TunnelDaemonManager::retireProcess(const Uuid& hostID)
{
    auto current = m_processes.find(hostID);
    if (current == m_processes.end())
        return;
    if (!current->second->process->hasExited())
        current->second->process->terminate();
    m_retiring[hostID].push_back(std::move(current->second));
    m_processes.erase(current);
}

void TunnelDaemonManager::handleExitNotice(const Uuid& hostID, std::uint64_t serial, int status,
                                           const std::string& errorText)
{
    auto messageFor = [&](const Tunnel& tunnel) {
        std::string text = errorText;
        for (const auto& [copy, original] : tunnel.copies)
            replaceAll(text, copy, original);
        return exitMessage(text, status);
    };

    auto current = m_processes.find(hostID);
    if (current != m_processes.end() && current->second->serial == serial) {
        const std::string message = messageFor(*current->second);
        const std::string configPath = current->second->configPath;
        m_processes.erase(current);
        handleProcessExit(hostID, message, configPath, forwardFailure(errorText));
        return;
    }

    // Otherwise the notice is from a process that was stopped or replaced.
    auto retiring = m_retiring.find(hostID);
    if (retiring == m_retiring.end())
        return;
    auto& list = retiring->second;
    auto entry = std::find_if(list.begin(), list.end(), [&](const auto& tunnel) { return tunnel->serial == serial; });
    if (entry == list.end())
        return;
    std::unique_ptr<Tunnel> tunnel = std::move(*entry);
    list.erase(entry);
    if (list.empty())
        m_retiring.erase(retiring);
    const std::string message = messageFor(*tunnel);
    tunnel.reset();

    // A stopped tunnel keeps the last word of its process. Once the tunnel is
    // wanted again the notice is stale and must not touch the new attempt.
    // A forgotten host has no state left to keep it in.
    TunnelRuntimeState stopped = state(hostID);
    if (!stopped.isDesiredActive && !m_processes.count(hostID) && m_hostsByID.count(hostID)) {
        markNoProcess(stopped);
        stopped.lastExitMessage = message;
        publish(stopped);
    }

    auto pending = m_retryTasks.find(hostID);
    if (pending != m_retryTasks.end() && pending->second.awaitingReap && !m_retiring.count(hostID)) {
        const PendingStep step = pending->second;
        if (!state(hostID).isDesiredActive) {
            m_retryTasks.erase(pending);
            return;
        }
        launchWhenPreviousReaped(step.host, step.configPath, step.serial);
    }
}

void TunnelDaemonManager::handleProcessExit(const Uuid& hostID, const std::string& message,
                                            const std::string& configPath, const ForwardFailure& failure)
{
    TunnelRuntimeState next = state(hostID);
    const bool afterHealthyPeriod =
        next.isRunning && next.connectedSince &&
        std::chrono::duration<double>(m_now() - *next.connectedSince).count() >= healthyPeriodSeconds;
    markNoProcess(next);
    next.lastExitMessage = message;

    auto known = m_hostsByID.find(hostID);
    if (!next.isDesiredActive || known == m_hostsByID.end()) {
        publish(next);
        return;
    }
    // The server's ports are said at once; lsof names a local port's owner a moment later.
    ForwardFailure serverSide;
    serverSide.remotePorts = failure.remotePorts;
    if (const std::string holders = portHoldersText(serverSide, {}); !holders.empty())
        next.lastExitMessage = message + " · " + holders;
    next.reconnectCount += 1;
    const double delay = retryDelay(nextBackOffStep(hostID, afterHealthyPeriod));
    next.nextRetryAt = retryTime(delay);
    publish(next);
    logEvent(known->second.primaryAlias(), EventSeverity::warning,
             "隧道中断，" + wholeSeconds(delay) + "s 后自动重连 (#" + std::to_string(next.reconnectCount) + ")",
             *next.lastExitMessage);

    cancelPendingStep(hostID);
    PendingStep step;
    step.serial = m_nextSerial++;
    step.timer = m_executor.postAfter(delay, guarded([this, hostID, configPath, serial = step.serial] {
        if (!isPending(hostID, serial) || !state(hostID).isDesiredActive)
            return;
        auto latest = m_hostsByID.find(hostID);
        if (latest == m_hostsByID.end())
            return;
        scheduleConnectionAttempt(latest->second, configPath, 0);
    }));
    m_retryTasks[hostID] = std::move(step);
    lookUpPortHolders(hostID, message, *next.lastExitMessage, failure);

    // Whether the host went away is seen at once; until then ssh's word stands.
    if (startWatching(*launchRecord(hostID), configPath, false))
        scheduleWatchRound(0);
}

void TunnelDaemonManager::lookUpPortHolders(const Uuid& hostID, const std::string& sshMessage,
                                            const std::string& shown, const ForwardFailure& failure)
{
    m_ownerLookups.erase(hostID);
    // The ports ssh found in use, and where it named none, every local port
    // of the tunnel: of those, only one that something holds is named.
    std::vector<std::int64_t> ports;
    for (const ForwardFailure::LocalPort& local : failure.localPorts)
        if (local.inUse)
            ports.push_back(local.port);
    const std::size_t namedBySsh = ports.size();
    if (failure.unnamedLocal)
        if (const SSHHostConfig* record = launchRecord(hostID))
            for (const PortForwardRule& rule : record->portForwards)
                if (rule.isEnabled && rule.kind != PortForwardKind::remote &&
                    std::find(ports.begin(), ports.end(), rule.localPort) == ports.end())
                    ports.push_back(rule.localPort);
    if (ports.empty())
        return;
    const std::uint64_t serial = m_nextSerial++;
    m_ownerLookups[hostID] = serial;
    auto report = [this, hostID, serial, sshMessage, shown, failure, ports,
                   namedBySsh](const std::vector<std::optional<PortOwner>>& owners) {
        auto lookup = m_ownerLookups.find(hostID);
        if (lookup == m_ownerLookups.end() || lookup->second != serial)
            return;
        m_ownerLookups.erase(lookup);
        TunnelRuntimeState next = state(hostID);
        // Only the failure's own state takes it: a launch, a stop or the watch's word since replaced it.
        if (!next.isDesiredActive || next.pid || next.lastExitMessage != shown)
            return;
        ForwardFailure held;
        held.remotePorts = failure.remotePorts;
        std::map<std::int64_t, PortOwner> found;
        for (std::size_t i = 0; i < ports.size() && i < owners.size(); ++i) {
            if (owners[i])
                found.emplace(ports[i], *owners[i]);
            if (i < namedBySsh || owners[i])
                held.localPorts.push_back({ports[i], true});
        }
        const std::string holders = portHoldersText(held, found);
        if (holders.empty())
            return;
        next.lastExitMessage = sshMessage + " · " + holders;
        if (next.lastExitMessage == shown)
            return;
        publish(next);
    };
    const bool queued =
        TunnelAttemptQueue::submit(m_attempts, hostID, [line = m_lifeline, lookup = m_portOwner, ports, report] {
            std::vector<std::optional<PortOwner>> owners;
            for (const std::int64_t port : ports)
                owners.push_back(lookup(port));
            line->post([line, report, owners = std::move(owners)] {
                if (line->alive())
                    report(owners);
            });
        });
    if (!queued)
        m_ownerLookups.erase(hostID);
}

Date TunnelDaemonManager::retryTime(double delay) const
{
    return m_now() + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(delay));
}

std::int64_t TunnelDaemonManager::nextBackOffStep(const Uuid& hostID, bool afterHealthyPeriod)
{
    std::int64_t& step = m_backOffSteps[hostID];
    step = afterHealthyPeriod ? 1 : step + 1;
    return step;
}

// ---------------------------------------------------------------------------
// The first-port watch

bool TunnelDaemonManager::startWatching(const SSHHostConfig& host, const std::string& configPath, bool hostSilent)
{
    auto hop = m_firstHops.find(host.id);
    if (hop == m_firstHops.end() || !hop->second)
        return false;
    auto [entry, added] = m_watches.try_emplace(host.id);
    HostWatch& watch = entry->second;
    if (added || watch.checksRunning) {
        watch = HostWatch{};
        watch.serial = m_nextSerial++;
    }
    watch.target = *hop->second;
    watch.timeoutSeconds = preflightTimeout(host);
    watch.configPath = configPath;
    watch.hostSilent = watch.hostSilent || hostSilent;
    scheduleWatchRound(m_watchInterval);
    return true;
}

void TunnelDaemonManager::stopWatching(const Uuid& hostID)
{
    m_watches.erase(hostID);
    // Nothing left to watch: no timer wakes the loop for nothing.
    if (m_watches.empty() && m_watchTimer) {
        m_executor.cancel(m_watchTimer);
        m_watchTimer = 0;
    }
}

void TunnelDaemonManager::networkChanged()
{
    for (const auto& [hostID, tunnel] : m_processes) {
        auto hop = m_firstHops.find(hostID);
        const SSHHostConfig* known = launchRecord(hostID);
        if (hop == m_firstHops.end() || !hop->second || !known || !state(hostID).isDesiredActive)
            continue;
        auto watched = m_watches.find(hostID);
        if (watched != m_watches.end()) {
            // A check still in flight answers for the network before this change: its
            // answer is dropped and the check starts over.
            if (watched->second.checksRunning) {
                watched->second.serial = m_nextSerial++;
                watched->second.unreachableChecks = 0;
            }
            continue;
        }
        HostWatch check;
        check.serial = m_nextSerial++;
        check.target = *hop->second;
        check.timeoutSeconds = preflightTimeout(*known);
        check.configPath = tunnel->configPath;
        check.checksRunning = true;
        m_watches.emplace(hostID, std::move(check));
    }
    scheduleWatchRound(0);
}

// One round probes every watched port at once. Rounds follow each other
// m_watchInterval apart; an earlier round is only asked for after an exit or a
// network change, and one asked for while a round runs follows right after it.
void TunnelDaemonManager::scheduleWatchRound(double delay)
{
    if (m_watches.empty())
        return;
    if (m_watchRoundInFlight) {
        m_watchRoundAgain = m_watchRoundAgain || delay <= 0;
        return;
    }
    if (m_watchTimer) {
        if (delay > 0)
            return;
        m_executor.cancel(m_watchTimer);
    }
    m_watchTimer = m_executor.postAfter(delay, guarded([this] {
        m_watchTimer = 0;
        runWatchRound();
    }));
}

void TunnelDaemonManager::runWatchRound()
{
    if (m_watches.empty())
        return;
    // Tunnels behind one jump host share its probe.
    std::vector<TCPProbeTarget> targets;
    std::vector<std::vector<std::pair<Uuid, std::uint64_t>>> owners;
    std::map<std::tuple<std::string, int, double>, std::size_t> indexOf;
    for (const auto& [hostID, watch] : m_watches) {
        const auto key = std::make_tuple(watch.target.host, watch.target.port, watch.timeoutSeconds);
        auto [entry, added] = indexOf.try_emplace(key, targets.size());
        if (added) {
            targets.push_back({watch.target.host, watch.target.port, watch.timeoutSeconds});
            owners.emplace_back();
        }
        owners[entry->second].emplace_back(hostID, watch.serial);
    }
    try {
        if (!m_watchWorker)
            m_watchWorker = TunnelWatchWorker::start();
    } catch (const std::system_error&) {
        // No watch then: the back-off alone brings the tunnels back.
        return;
    }
    m_watchRoundInFlight = true;
    m_watchWorker->submit([line = m_lifeline, this, batch = m_probeBatch, targets = std::move(targets),
                           owners = std::move(owners)] {
        // A greeting may launch a tunnel and goes back at once; the rest (a
        // port still silent, a running tunnel's check) waits for the round's
        // end, so a round of many silent ports wakes the executor once.
        std::vector<std::pair<std::size_t, TCPProbeResult>> rest;
        batch(targets, [&](std::size_t index, TCPProbeResult result) {
            if (!greets(result)) {
                rest.emplace_back(index, std::move(result));
                return;
            }
            line->post([line, this, tunnels = owners[index], result = std::move(result)] {
                if (line->alive())
                    for (const auto& [hostID, serial] : tunnels)
                        handleWatchResult(hostID, serial, result);
            });
        });
        line->post([line, this, owners, rest = std::move(rest)] {
            if (!line->alive())
                return;
            for (const auto& [index, result] : rest)
                for (const auto& [hostID, serial] : owners[index])
                    handleWatchResult(hostID, serial, result);
            watchRoundFinished();
        });
    });
}

void TunnelDaemonManager::watchRoundFinished()
{
    m_watchRoundInFlight = false;
    scheduleWatchRound(std::exchange(m_watchRoundAgain, false) ? 0 : m_watchInterval);
}

void TunnelDaemonManager::handleWatchResult(const Uuid& hostID, std::uint64_t serial, const TCPProbeResult& result)
{
    auto found = m_watches.find(hostID);
    if (found == m_watches.end() || found->second.serial != serial)
        return;
    HostWatch& watch = found->second;

    if (watch.checksRunning) {
        // A port that answers or refuses has a live link to it; a running ssh is left alone.
        if (!result.isUnreachable() || !m_processes.count(hostID) || !state(hostID).isDesiredActive) {
            stopWatching(hostID);
            return;
        }
        // One miss right after a change can be the network settling; two are a dead link.
        if (++watch.unreachableChecks < 2)
            return;
        const std::string reason = result.asUnreachable()->reason;
        stopWatching(hostID);
        endDeadLink(hostID, reason);
        return;
    }

    if (!greets(result)) {
        if (!watch.hostSilent) {
            watch.hostSilent = true;
            TunnelRuntimeState next = state(hostID);
            next.lastExitMessage = waitingForHostText;
            publish(next);
        }
        return;
    }
    // A host that greeted all along waits out its back-off: it refused the launch, not the connection.
    if (!watch.hostSilent)
        return;
    const SSHHostConfig* record = launchRecord(hostID);
    if (!record || !state(hostID).isDesiredActive)
        return;
    const SSHHostConfig host = *record;
    const std::string configPath = watch.configPath;
    stopWatching(hostID);
    // The back-off wait or attempt gives way to a launch now.
    cancelPendingStep(hostID);
    PendingStep step;
    step.serial = m_nextSerial++;
    m_retryTasks[hostID] = step;
    launchWhenPreviousReaped(host, configPath, step.serial);
}

void TunnelDaemonManager::endDeadLink(const Uuid& hostID, const std::string& reason)
{
    auto current = m_processes.find(hostID);
    if (current == m_processes.end())
        return;
    const std::string configPath = current->second->configPath;
    retireProcess(hostID);
    handleProcessExit(hostID, reason, configPath, ForwardFailure());
    // Its host is known to be silent: its first answer brings the tunnel back.
    auto watch = m_watches.find(hostID);
    if (watch != m_watches.end() && !watch->second.hostSilent) {
        watch->second.hostSilent = true;
        TunnelRuntimeState next = state(hostID);
        next.lastExitMessage = waitingForHostText;
        publish(next);
    }
}

// ---------------------------------------------------------------------------
// Pure helpers

double TunnelDaemonManager::retryDelay(std::int64_t count) const
{
    return retryDelay(count, m_jitterUnit());
}

double TunnelDaemonManager::retryDelay(std::int64_t count, double jitterUnit)
{
    const int exponent = static_cast<int>(std::clamp<std::int64_t>(count, 0, 5));
    const double base = std::ldexp(2.0, exponent);
    const double jitterLimit = (base < 60 && 0.15 * base < 2) ? 0.15 * base : 2.0;
    const double unit = std::isnan(jitterUnit) ? 0.0 : std::clamp(jitterUnit, 0.0, 1.0);
    return std::min(base, 60.0) + unit * jitterLimit;
}

std::optional<TunnelDaemonManager::JumpHop> TunnelDaemonManager::firstJumpHop(std::string_view proxyJump)
{
    std::string_view hop = text::trim(proxyJump.substr(0, proxyJump.find(',')));
    const bool uri = hop.substr(0, 6) == "ssh://";
    if (uri) {
        hop.remove_prefix(6);
        if (!hop.empty() && hop.back() == '/')
            hop.remove_suffix(1);
    }
    JumpHop result;
    if (const std::size_t at = hop.rfind('@'); at != std::string_view::npos) {
        result.user = std::string(hop.substr(0, at));
        hop.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (!hop.empty() && hop.front() == '[') {
        const std::size_t close = hop.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view rest = hop.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
        }
        hop = hop.substr(1, close - 1);
    } else if (const std::size_t colon = hop.find(':'); colon != std::string_view::npos) {
        if (hop.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        portText = hop.substr(colon + 1);
        hop = hop.substr(0, colon);
    }
    if (hop.empty() || !SSHCommandLine::isSafeDestination(hop))
        return std::nullopt;
    result.host = std::string(hop);
    if (!portText.empty()) {
        int port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9' || port > 65535)
                return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return std::nullopt;
        result.port = port;
    }
    return result;
}

std::optional<TunnelDaemonManager::PreflightTarget>
TunnelDaemonManager::preflightTarget(const SSHConfigResolver& resolver, const SSHConfigResolver::Resolution& resolution,
                                     const std::string& configPath)
{
    // ssh refuses the configuration: nothing to probe, the launch reports why.
    if (!resolution.refusal.empty())
        return std::nullopt;
    const PreflightTarget own{resolution.hostName.text, static_cast<int>(resolution.portNumber())};
    if (whereIsUncertain(resolution))
        return preflightTargetFromSsh(resolution.destination, configPath, own);
    if (isNone(resolution.proxyJump))
        return isNone(resolution.proxyCommand) ? std::optional<PreflightTarget>(own) : std::nullopt;
    // The connection starts at the first hop, which its own configuration may send on again.
    std::string jump = resolution.proxyJump.text;
    for (int depth = 0; depth < jumpDepthLimit; ++depth) {
        const std::optional<JumpHop> hop = firstJumpHop(jump);
        if (!hop)
            return std::nullopt;
        const SSHConfigResolver::Resolution next = resolver.resolve(hop->host);
        if (whereIsUncertain(next) || !next.refusal.empty())
            return preflightTargetFromSsh(resolution.destination, configPath, own);
        if (!isNone(next.proxyJump)) {
            jump = next.proxyJump.text;
            continue;
        }
        if (!isNone(next.proxyCommand))
            return std::nullopt; // where a command connects is unknown
        return PreflightTarget{next.hostName.text, hop->port > 0 ? hop->port : static_cast<int>(next.portNumber())};
    }
    return std::nullopt;
}

std::optional<TunnelDaemonManager::PreflightTarget>
TunnelDaemonManager::preflightTargetFromSsh(const std::string& destination, const std::string& configPath,
                                            const PreflightTarget& own)
{
    const auto options = TunnelCommandLine::resolvedOptions(configPath, {}, destination);
    if (!options)
        return own; // ssh will name the problem when it runs
    if (valueOf(*options, "proxycommand") && !valueOf(*options, "proxyjump"))
        return std::nullopt; // where a command connects is unknown
    std::optional<std::string> jump = valueOf(*options, "proxyjump");
    if (!jump) {
        const std::optional<std::string> name = valueOf(*options, "hostname");
        const std::optional<std::string> port = valueOf(*options, "port");
        try {
            return name && port ? PreflightTarget{*name, std::stoi(*port)} : own;
        } catch (const std::exception&) {
            return own;
        }
    }
    for (int depth = 0; depth < jumpDepthLimit; ++depth) {
        const std::optional<JumpHop> hop = firstJumpHop(*jump);
        if (!hop)
            return std::nullopt;
        std::vector<std::string> extra;
        if (hop->port > 0)
            extra = {"-p", std::to_string(hop->port)};
        const auto hopOptions = TunnelCommandLine::resolvedOptions(configPath, extra, hop->host);
        if (!hopOptions)
            return std::nullopt;
        jump = valueOf(*hopOptions, "proxyjump");
        if (jump)
            continue;
        if (valueOf(*hopOptions, "proxycommand"))
            return std::nullopt;
        const std::optional<std::string> name = valueOf(*hopOptions, "hostname");
        const std::optional<std::string> port = valueOf(*hopOptions, "port");
        if (!name || !port)
            return std::nullopt;
        try {
            return PreflightTarget{*name, std::stoi(*port)};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace tw
