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

// ssh's last word, with each private copy it names called by the user's file it stands for.
std::string exitMessageOf(const std::vector<std::pair<std::string, std::string>>& copies, std::string errorText,
                          int status)
{
    for (const auto& [copy, original] : copies)
        replaceAll(errorText, copy, original);
    return TunnelCommandLine::exitMessage(errorText, status);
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
    for (const auto& [id, tunnel] : m_records)
        if (tunnel.pending && tunnel.pending->timer)
            m_executor.cancel(tunnel.pending->timer);
    // Ask every process to end first, so their grace periods run side by side.
    for (auto& [id, tunnel] : m_records)
        if (tunnel.process)
            tunnel.process->process->terminate();
    m_records.clear();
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
    const TunnelRecord* found = findRecord(hostID);
    if (found && found->published)
        return *found->published;
    TunnelRuntimeState fresh;
    fresh.hostID = hostID;
    return fresh;
}

std::map<Uuid, TunnelRuntimeState> TunnelDaemonManager::states() const
{
    std::map<Uuid, TunnelRuntimeState> published;
    for (const auto& [hostID, tunnel] : m_records)
        if (tunnel.published)
            published.emplace_hint(published.end(), hostID, *tunnel.published);
    return published;
}

bool TunnelDaemonManager::isCheckingTunnels() const
{
    return std::any_of(m_records.begin(), m_records.end(), [](const auto& entry) { return entry.second.check; });
}

TunnelDaemonManager::TunnelRecord* TunnelDaemonManager::findRecord(const Uuid& hostID)
{
    auto found = m_records.find(hostID);
    return found != m_records.end() ? &found->second : nullptr;
}

const TunnelDaemonManager::TunnelRecord* TunnelDaemonManager::findRecord(const Uuid& hostID) const
{
    auto found = m_records.find(hostID);
    return found != m_records.end() ? &found->second : nullptr;
}

TunnelDaemonManager::TunnelRecord& TunnelDaemonManager::record(const Uuid& hostID)
{
    return m_records[hostID];
}

TunnelDaemonManager::Tunnel* TunnelDaemonManager::currentProcess(const Uuid& hostID)
{
    TunnelRecord* found = findRecord(hostID);
    return found ? found->process.get() : nullptr;
}

bool TunnelDaemonManager::hasRetiringProcess(const Uuid& hostID) const
{
    return std::any_of(m_retiring.begin(), m_retiring.end(),
                       [&](const auto& entry) { return entry.second->hostID == hostID; });
}

void TunnelDaemonManager::publish(const TunnelRuntimeState& state)
{
    record(state.hostID).published = state;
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
    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || !tunnel->pending)
        return;
    if (tunnel->pending->timer)
        m_executor.cancel(tunnel->pending->timer);
    tunnel->pending.reset();
    m_attempts->cancel(hostID);
}

bool TunnelDaemonManager::isPending(const Uuid& hostID, std::uint64_t serial) const
{
    const TunnelRecord* tunnel = findRecord(hostID);
    return tunnel && tunnel->pending && tunnel->pending->serial == serial;
}

// ---------------------------------------------------------------------------
// Public operations

void TunnelDaemonManager::startTunnel(const SSHHostConfig& host, const std::string& configPath)
{
    TunnelRecord& tunnel = record(host.id);
    tunnel.latest = host;
    cancelPendingStep(host.id);
    stopWatching(host.id);
    tunnel.ownerLookup.reset();
    // Its attempt reads the configuration as it is now.
    tunnel.check.reset();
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
    if (TunnelRecord* tunnel = findRecord(hostID)) {
        tunnel->ownerLookup.reset();
        tunnel->check.reset();
    }
    m_attempts->cancel(hostID, TunnelAttemptQueue::Lane::check);
    retireProcess(hostID);
    TunnelRuntimeState next = state(hostID);
    next.isDesiredActive = false;
    markNoProcess(next);
    publish(next);
    if (const TunnelRecord* tunnel = findRecord(hostID); tunnel && tunnel->latest)
        logEvent(tunnel->latest->primaryAlias(), EventSeverity::info, "保活隧道已手动停止",
                 "已关闭背景 ssh -N 常驻守护进程");
}

void TunnelDaemonManager::restartTunnelIfActive(const SSHHostConfig& host, const std::string& configPath)
{
    record(host.id).latest = host;
    if (!state(host.id).isDesiredActive)
        return;
    const Tunnel* current = currentProcess(host.id);
    if (current && !current->process->hasExited() && sameTunnelRecord(current->host, host)) {
        // Its forwards stay: whether anything else it runs changed is the check's to say.
        checkTunnel(host, configPath);
        return;
    }
    restartTunnel(host, configPath);
}

void TunnelDaemonManager::configurationChanged(const std::vector<SSHHostConfig>& hosts, const std::string& configPath)
{
    for (const SSHHostConfig& host : hosts) {
        TunnelRecord& tunnel = record(host.id);
        const bool recordChanged = tunnel.latest && !sameTunnelRecord(*tunnel.latest, host);
        tunnel.latest = host;
        if (state(host.id).isDesiredActive)
            reconsiderTunnel(host, configPath, recordChanged);
    }
}

void TunnelDaemonManager::reconsiderTunnel(const SSHHostConfig& host, const std::string& configPath,
                                           bool recordChanged)
{
    if (const Tunnel* current = currentProcess(host.id)) {
        // One that has exited is its exit notice's to handle.
        if (current->process->hasExited())
            return;
        if (!sameTunnelRecord(current->host, host))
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
    TunnelRecord& tunnel = record(host.id);
    tunnel.check = serial;
    std::optional<LaunchedAs> running;
    std::optional<std::uint64_t> tunnelSerial;
    if (const Tunnel* current = tunnel.process.get()) {
        running = LaunchedAs{TunnelCommandLine::optionArguments(current->host, current->sshConfigPath),
                             current->sshConfigPath};
        tunnelSerial = current->serial;
    }
    const std::optional<std::uint64_t> seen = tunnel.seenConfiguration;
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
        tunnel.check.reset();
}

void TunnelDaemonManager::handleCheckResult(const Uuid& hostID, std::uint64_t serial, const std::string& configPath,
                                            const std::optional<std::uint64_t>& tunnelSerial,
                                            const CheckResult& result)
{
    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || tunnel->check != serial)
        return;
    tunnel->check.reset();
    // A configuration that can't be read has nothing better to run; its next read tells again.
    if (!state(hostID).isDesiredActive || !tunnel->latest || !result.fingerprint)
        return;
    const SSHHostConfig host = *tunnel->latest;
    const Tunnel* current = tunnel->process.get();
    if (tunnelSerial) {
        // Gone or replaced since: the answer was about another process.
        if (!current || current->serial != *tunnelSerial || current->process->hasExited())
            return;
        if (result.changed)
            restartTunnel(host, configPath);
        else
            tunnel->seenConfiguration = result.fingerprint;
        return;
    }
    if (current)
        return; // launched while the check ran, from the configuration as it was then or later
    if (tunnel->seenConfiguration != result.fingerprint)
        retryNow(host, configPath);
}

void TunnelDaemonManager::terminateAll()
{
    std::vector<std::unique_ptr<Tunnel>> ending;
    for (auto& [id, tunnel] : m_records) {
        if (tunnel.pending && tunnel.pending->timer)
            m_executor.cancel(tunnel.pending->timer);
        tunnel.pending.reset();
        tunnel.watch.reset();
        tunnel.ownerLookup.reset();
        tunnel.check.reset();
        if (tunnel.process)
            ending.push_back(std::move(tunnel.process));
    }
    m_attempts->clear();
    if (m_watchTimer)
        m_executor.cancel(m_watchTimer);
    m_watchTimer = 0;
    for (auto& [serial, tunnel] : m_retiring)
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
    m_attempts->cancel(hostID, TunnelAttemptQueue::Lane::check);
    // Its exit notice still comes, and finds the host unknown.
    retireProcess(hostID);
    m_records.erase(hostID);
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
    record(host.id).pending = std::move(step);
}

void TunnelDaemonManager::runConnectionAttempt(const SSHHostConfig& requested, const std::string& configPath,
                                               std::uint64_t serial)
{
    if (!isPending(requested.id, serial) || !state(requested.id).isDesiredActive)
        return;
    TunnelRecord& tunnel = record(requested.id);
    tunnel.pending->timer = 0; // it has fired; nothing left to cancel on the executor
    // A retry scheduled before the last edit goes with the record as it is now.
    const SSHHostConfig host = tunnel.latest ? *tunnel.latest : requested;
    // Nothing of it may reach a name look-up or a command line.
    if (!SSHCommandLine::isSafeDestination(host.primaryAlias())) {
        tunnel.pending.reset();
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
    TunnelRecord& tunnel = record(hostID);
    tunnel.seenConfiguration = plan.fingerprint;
    if (plan.failure) {
        tunnel.pending.reset();
        handleProcessExit(hostID, Ending{*plan.failure, configPath, false, {}});
        return;
    }
    const SSHHostConfig& host = plan.host;
    tunnel.resolved = host;
    if (plan.knownHosts)
        tunnel.knownHosts = *plan.knownHosts;
    tunnel.firstHop = plan.target;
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
    TunnelRecord& tunnel = record(host.id);
    if (tunnel.process) {
        if (!tunnel.process->process->hasExited()) {
            tunnel.pending.reset();
            return;
        }
        // Gone already, its notice on the way: that notice is for a replaced process now.
        retireProcess(host.id);
    }
    if (hasRetiringProcess(host.id)) {
        // Its ports are free only once it has been reaped; the exit notice resumes this step.
        // Assigned, not emplaced: clang can't default-construct a nested
        // record with member initializers inside its own class's optional.
        if (!tunnel.pending)
            tunnel.pending = PendingStep{};
        PendingStep& step = *tunnel.pending;
        step.serial = serial;
        step.awaitingReap = true;
        step.host = host;
        step.configPath = configPath;
        return;
    }
    tunnel.pending.reset();
    launchProcess(host, configPath);
}

void TunnelDaemonManager::recordConnectionFailure(const SSHHostConfig& host, const std::string& message,
                                                  const std::string& configPath)
{
    TunnelRuntimeState next = state(host.id);
    markNoProcess(next);
    // Its first port is watched from now on; the reason goes with the event.
    next.lastExitMessage = startWatching(host, configPath, true) ? std::string(waitingForHostText) : message;
    const double delay = backOff(next, host.primaryAlias(), false, "目标不可达，", "s 后重试", message);
    scheduleConnectionAttempt(host, configPath, delay);
}

double TunnelDaemonManager::backOff(TunnelRuntimeState next, const std::string& alias, bool afterHealthyPeriod,
                                    const char* what, const char* then, const std::string& detail)
{
    next.reconnectCount += 1;
    const double delay = retryDelay(nextBackOffStep(next.hostID, afterHealthyPeriod));
    next.nextRetryAt = retryTime(delay);
    publish(next);
    logEvent(alias, EventSeverity::warning,
             what + wholeSeconds(delay) + then + " (#" + std::to_string(next.reconnectCount) + ")", detail);
    return delay;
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
        handleProcessExit(hostID, Ending{error, configPath, false, {}});
        return;
    }

    const std::uint64_t serial = m_nextSerial++;
    error.clear();
    std::unique_ptr<SupervisedProcess> process = startProcess(host, copies->sshReads, serial, &error);
    if (!process) {
        TunnelConfigCopies::removePrivateCopy(copies->directory);
        handleProcessExit(hostID, Ending{error, configPath, false, {}});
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
    const TunnelRecord* tunnel = findRecord(host.id);
    spec.arguments = tunnelArguments(host, sshReads, tunnel ? tunnel->knownHosts : std::nullopt);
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
    tunnel->hostID = host.id;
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
    record(host.id).process = std::move(tunnel);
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

void TunnelDaemonManager::refuseLaunch(const Uuid& hostID, const std::string& message)
{
    TunnelRuntimeState next = state(hostID);
    markNoProcess(next);
    next.lastExitMessage = message;
    publish(next);
}

const SSHHostConfig* TunnelDaemonManager::launchRecord(const Uuid& hostID) const
{
    const TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel)
        return nullptr;
    if (tunnel->resolved)
        return &*tunnel->resolved;
    return tunnel->latest ? &*tunnel->latest : nullptr;
}

void TunnelDaemonManager::confirmLaunch(const SSHHostConfig& host, std::uint64_t serial)
{
    const Tunnel* current = currentProcess(host.id);
    if (!current || current->serial != serial || current->process->hasExited())
        return;
    const pid_t pid = current->process->pid();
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
    detail += " · PID " + std::to_string(pid);
    logEvent(host.primaryAlias(), EventSeverity::success, "后台隧道连接已确认", std::move(detail));
}

void TunnelDaemonManager::retireProcess(const Uuid& hostID)
{
    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || !tunnel->process)
        return;
    if (!tunnel->process->process->hasExited())
        tunnel->process->process->terminate();
    const std::uint64_t serial = tunnel->process->serial;
    m_retiring[serial] = std::move(tunnel->process);
}

void TunnelDaemonManager::handleExitNotice(const Uuid& hostID, std::uint64_t serial, int status,
                                           const std::string& errorText)
{
    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || !tunnel->process || tunnel->process->serial != serial) {
        handleRetiredExit(hostID, serial, status, errorText);
        return;
    }
    const std::string message = exitMessageOf(tunnel->process->copies, errorText, status);
    const std::string configPath = tunnel->process->configPath;
    tunnel->process.reset();
    handleProcessExit(hostID, Ending{message, configPath, true, forwardFailure(errorText)});
}

void TunnelDaemonManager::handleRetiredExit(const Uuid& hostID, std::uint64_t serial, int status,
                                            const std::string& errorText)
{
    auto retired = m_retiring.find(serial);
    if (retired == m_retiring.end() || retired->second->hostID != hostID)
        return;
    const std::string message = exitMessageOf(retired->second->copies, errorText, status);
    m_retiring.erase(retired);

    // A stopped tunnel keeps the last word of its process. Once the tunnel is
    // wanted again the notice is stale and must not touch the new attempt.
    // A forgotten host has no state left to keep it in.
    if (const TunnelRecord* tunnel = findRecord(hostID); tunnel && !tunnel->process && tunnel->latest) {
        TunnelRuntimeState stopped = state(hostID);
        if (!stopped.isDesiredActive) {
            markNoProcess(stopped);
            stopped.lastExitMessage = message;
            publish(stopped);
        }
    }

    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || !tunnel->pending || !tunnel->pending->awaitingReap || hasRetiringProcess(hostID))
        return;
    const PendingStep step = *tunnel->pending;
    if (!state(hostID).isDesiredActive) {
        tunnel->pending.reset();
        return;
    }
    launchWhenPreviousReaped(step.host, step.configPath, step.serial);
}

void TunnelDaemonManager::handleProcessExit(const Uuid& hostID, const Ending& ending)
{
    // Nothing is wrong with the host when ssh never ran: no port to watch, the
    // back-off alone, or configurationChanged once the file reads again.
    if (!ending.sshRan)
        stopWatching(hostID);
    TunnelRuntimeState next = state(hostID);
    const bool afterHealthyPeriod =
        ending.sshRan && next.isRunning && next.connectedSince &&
        std::chrono::duration<double>(m_now() - *next.connectedSince).count() >= healthyPeriodSeconds;
    markNoProcess(next);
    next.lastExitMessage = ending.message;

    const TunnelRecord* tunnel = findRecord(hostID);
    if (!next.isDesiredActive || !tunnel || !tunnel->latest) {
        publish(next);
        return;
    }
    const SSHHostConfig latest = *tunnel->latest;
    if (!ending.sshRan) {
        const double delay = backOff(next, latest.primaryAlias(), false, "隧道无法启动，", "s 后重试", ending.message);
        scheduleConnectionAttempt(latest, ending.configPath, delay);
        return;
    }
    // The server's ports are said at once; lsof names a local port's owner a moment later.
    ForwardFailure serverSide;
    serverSide.remotePorts = ending.failure.remotePorts;
    if (const std::string holders = portHoldersText(serverSide, {}); !holders.empty())
        next.lastExitMessage = ending.message + " · " + holders;
    const double delay =
        backOff(next, latest.primaryAlias(), afterHealthyPeriod, "隧道中断，", "s 后自动重连", *next.lastExitMessage);
    waitBeforeRetry(hostID, ending.configPath, delay);
    lookUpPortHolders(hostID, ending.message, *next.lastExitMessage, ending.failure);

    // Whether the host went away is seen at once; until then ssh's word stands.
    if (startWatching(*launchRecord(hostID), ending.configPath, false))
        scheduleWatchRound(0);
}

void TunnelDaemonManager::waitBeforeRetry(const Uuid& hostID, const std::string& configPath, double delay)
{
    cancelPendingStep(hostID);
    PendingStep step;
    step.serial = m_nextSerial++;
    step.timer = m_executor.postAfter(delay, guarded([this, hostID, configPath, serial = step.serial] {
        if (!isPending(hostID, serial) || !state(hostID).isDesiredActive)
            return;
        if (const TunnelRecord* tunnel = findRecord(hostID); tunnel && tunnel->latest)
            scheduleConnectionAttempt(*tunnel->latest, configPath, 0);
    }));
    record(hostID).pending = std::move(step);
}

void TunnelDaemonManager::lookUpPortHolders(const Uuid& hostID, const std::string& sshMessage,
                                            const std::string& shown, const ForwardFailure& failure)
{
    record(hostID).ownerLookup.reset();
    // The ports ssh found in use, and where it named none, every local port
    // of the tunnel: of those, only one that something holds is named.
    PortLookup lookup{sshMessage, shown, failure, {}, 0};
    for (const ForwardFailure::LocalPort& local : failure.localPorts)
        if (local.inUse)
            lookup.ports.push_back(local.port);
    lookup.namedBySsh = lookup.ports.size();
    if (failure.unnamedLocal)
        if (const SSHHostConfig* launched = launchRecord(hostID))
            for (const PortForwardRule& rule : launched->portForwards)
                if (rule.isEnabled && rule.kind != PortForwardKind::remote &&
                    std::find(lookup.ports.begin(), lookup.ports.end(), rule.localPort) == lookup.ports.end())
                    lookup.ports.push_back(rule.localPort);
    if (lookup.ports.empty())
        return;
    const std::uint64_t serial = m_nextSerial++;
    record(hostID).ownerLookup = serial;
    const bool queued = TunnelAttemptQueue::submit(
        m_attempts, hostID, [line = m_lifeline, this, owner = m_portOwner, hostID, serial, lookup] {
            std::vector<std::optional<PortOwner>> owners;
            for (const std::int64_t port : lookup.ports)
                owners.push_back(owner(port));
            line->post([line, this, hostID, serial, lookup, owners = std::move(owners)] {
                if (line->alive())
                    handlePortOwners(hostID, serial, lookup, owners);
            });
        });
    if (!queued)
        record(hostID).ownerLookup.reset();
}

void TunnelDaemonManager::handlePortOwners(const Uuid& hostID, std::uint64_t serial, const PortLookup& lookup,
                                           const std::vector<std::optional<PortOwner>>& owners)
{
    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || tunnel->ownerLookup != serial)
        return;
    tunnel->ownerLookup.reset();
    TunnelRuntimeState next = state(hostID);
    // Only the failure's own state takes it: a launch, a stop or the watch's word since replaced it.
    if (!next.isDesiredActive || next.pid || next.lastExitMessage != lookup.shown)
        return;
    ForwardFailure held;
    held.remotePorts = lookup.failure.remotePorts;
    std::map<std::int64_t, PortOwner> found;
    for (std::size_t i = 0; i < lookup.ports.size() && i < owners.size(); ++i) {
        if (owners[i])
            found.emplace(lookup.ports[i], *owners[i]);
        if (i < lookup.namedBySsh || owners[i])
            held.localPorts.push_back({lookup.ports[i], true});
    }
    const std::string holders = portHoldersText(held, found);
    if (holders.empty())
        return;
    next.lastExitMessage = lookup.sshMessage + " · " + holders;
    if (next.lastExitMessage == lookup.shown)
        return;
    publish(next);
}

Date TunnelDaemonManager::retryTime(double delay) const
{
    return m_now() + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(delay));
}

std::int64_t TunnelDaemonManager::nextBackOffStep(const Uuid& hostID, bool afterHealthyPeriod)
{
    std::int64_t& step = record(hostID).backOffStep;
    step = afterHealthyPeriod ? 1 : step + 1;
    return step;
}

// ---------------------------------------------------------------------------
// The first-port watch

bool TunnelDaemonManager::startWatching(const SSHHostConfig& host, const std::string& configPath, bool hostSilent)
{
    TunnelRecord* tunnel = findRecord(host.id);
    if (!tunnel || !tunnel->firstHop)
        return false;
    if (!tunnel->watch || tunnel->watch->checksRunning) {
        tunnel->watch = HostWatch{};
        tunnel->watch->serial = m_nextSerial++;
    }
    HostWatch& watch = *tunnel->watch;
    watch.target = *tunnel->firstHop;
    watch.timeoutSeconds = preflightTimeout(host);
    watch.configPath = configPath;
    watch.hostSilent = watch.hostSilent || hostSilent;
    scheduleWatchRound(m_watchInterval);
    return true;
}

bool TunnelDaemonManager::isWatching() const
{
    return std::any_of(m_records.begin(), m_records.end(), [](const auto& entry) { return entry.second.watch; });
}

void TunnelDaemonManager::stopWatching(const Uuid& hostID)
{
    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || !tunnel->watch)
        return;
    tunnel->watch.reset();
    // Nothing left to watch: no timer wakes the loop for nothing.
    if (m_watchTimer && !isWatching()) {
        m_executor.cancel(m_watchTimer);
        m_watchTimer = 0;
    }
}

void TunnelDaemonManager::networkChanged()
{
    for (auto& [hostID, tunnel] : m_records) {
        const SSHHostConfig* known = launchRecord(hostID);
        if (!tunnel.process || !tunnel.firstHop || !known || !state(hostID).isDesiredActive)
            continue;
        if (tunnel.watch) {
            // A check still in flight answers for the network before this change: its
            // answer is dropped and the check starts over.
            if (tunnel.watch->checksRunning) {
                tunnel.watch->serial = m_nextSerial++;
                tunnel.watch->unreachableChecks = 0;
            }
            continue;
        }
        HostWatch check;
        check.serial = m_nextSerial++;
        check.target = *tunnel.firstHop;
        check.timeoutSeconds = preflightTimeout(*known);
        check.configPath = tunnel.process->configPath;
        check.checksRunning = true;
        tunnel.watch = std::move(check);
    }
    scheduleWatchRound(0);
}

// One round probes every watched port at once. Rounds follow each other
// m_watchInterval apart; an earlier round is only asked for after an exit or a
// network change, and one asked for while a round runs follows right after it.
void TunnelDaemonManager::scheduleWatchRound(double delay)
{
    if (!isWatching())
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

TunnelDaemonManager::WatchRound TunnelDaemonManager::watchRound() const
{
    // Tunnels behind one jump host share its probe.
    WatchRound round;
    std::map<std::tuple<std::string, int, double>, std::size_t> indexOf;
    for (const auto& [hostID, tunnel] : m_records) {
        if (!tunnel.watch)
            continue;
        const HostWatch& watch = *tunnel.watch;
        const auto key = std::make_tuple(watch.target.host, watch.target.port, watch.timeoutSeconds);
        auto [entry, added] = indexOf.try_emplace(key, round.targets.size());
        if (added) {
            round.targets.push_back({watch.target.host, watch.target.port, watch.timeoutSeconds});
            round.owners.emplace_back();
        }
        round.owners[entry->second].emplace_back(hostID, watch.serial);
    }
    return round;
}

void TunnelDaemonManager::runWatchRound()
{
    WatchRound round = watchRound();
    if (round.targets.empty())
        return;
    try {
        if (!m_watchWorker)
            m_watchWorker = TunnelWatchWorker::start();
    } catch (const std::system_error&) {
        // No watch then: the back-off alone brings the tunnels back.
        return;
    }
    m_watchRoundInFlight = true;
    m_watchWorker->submit([line = m_lifeline, this, batch = m_probeBatch, targets = std::move(round.targets),
                           owners = std::move(round.owners)] {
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
    TunnelRecord* tunnel = findRecord(hostID);
    if (!tunnel || !tunnel->watch || tunnel->watch->serial != serial)
        return;
    HostWatch& watch = *tunnel->watch;

    if (watch.checksRunning) {
        // A port that answers or refuses has a live link to it; a running ssh is left alone.
        if (!result.isUnreachable() || !tunnel->process || !state(hostID).isDesiredActive) {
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
    const SSHHostConfig* launched = launchRecord(hostID);
    if (!launched || !state(hostID).isDesiredActive)
        return;
    const SSHHostConfig host = *launched;
    const std::string configPath = watch.configPath;
    stopWatching(hostID);
    // The back-off wait or attempt gives way to a launch now.
    cancelPendingStep(hostID);
    PendingStep step;
    step.serial = m_nextSerial++;
    tunnel->pending = step;
    launchWhenPreviousReaped(host, configPath, step.serial);
}

void TunnelDaemonManager::endDeadLink(const Uuid& hostID, const std::string& reason)
{
    const Tunnel* current = currentProcess(hostID);
    if (!current)
        return;
    const std::string configPath = current->configPath;
    retireProcess(hostID);
    handleProcessExit(hostID, Ending{reason, configPath, true, ForwardFailure()});
    // Its host is known to be silent: its first answer brings the tunnel back.
    TunnelRecord* tunnel = findRecord(hostID);
    if (tunnel && tunnel->watch && !tunnel->watch->hostSilent) {
        tunnel->watch->hostSilent = true;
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
