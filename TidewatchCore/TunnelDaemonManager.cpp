/*
 * Supervises one background `ssh -N` process per host from the executor's thread, while blocking
 * probes run on detached threads that post their results back through a shared Lifeline. Starting
 * a tunnel publishes a connecting state and schedules an attempt: a TCP pre-flight, then a launch
 * once any earlier process of the host has been reaped, then a confirmation after a short delay.
 * Every pending step and every process carries a serial, so stale timers, probe results and exit
 * notices are recognised and ignored. Failures and unexpected exits reschedule with exponential
 * backoff plus jitter. Stopped or replaced processes wait in a retiring list until their exit
 * notice arrives. ssh reads a private copy of the configuration with its forward lines commented
 * out.
 */
#include "TidewatchCore/TunnelDaemonManager.h"

#include "TidewatchCore/SSHCommandLine.h"
#include "TidewatchCore/TextUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace tw {

// Posting back from background threads must stop once the supervisor is gone;
// tasks already queued check the same flag before they touch it.
struct TunnelDaemonManager::Lifeline {
    std::mutex mutex;
    // Not owned. close nulls it, and from then on post drops each task and alive reports false.
    Executor* executor = nullptr;

    void post(Executor::Task task)
    {
        std::lock_guard lock(mutex);
        // The executor is used while the mutex is held, so once close has returned no thread can
        // still be posting to it.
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

// Seconds a new ssh process must stay up before it is reported as running.
constexpr double confirmationDelaySeconds = 0.8;
constexpr const char* privateConfigName = "config";

// The keyword of one configuration line as ssh reads it: leading blanks and at
// most one "=" skipped, a quoted keyword unquoted, compared without case.
std::string configKeyword(std::string_view line)
{
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
    };
    skipBlanks();
    if (i < line.size() && line[i] == '=') {
        ++i;
        skipBlanks();
    }
    std::string keyword;
    if (i < line.size() && line[i] == '"') {
        // An unclosed quote takes the rest of the line as the keyword.
        const std::size_t close = line.find('"', i + 1);
        keyword = std::string(line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    } else {
        // Example: "\tRemoteForward=9000 host:22" stops at "=", giving "remoteforward".
        const std::size_t end = line.find_first_of(" \t\r=\"", i);
        keyword = std::string(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    }
    return text::toLowerASCII(keyword);
}

bool isForwardKeyword(const std::string& keyword)
{
    return keyword == "localforward" || keyword == "remoteforward" || keyword == "dynamicforward";
}

std::optional<std::string> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // Only a read error fails; an empty file gives an empty string.
    if (in.bad())
        return std::nullopt;
    return content.str();
}

bool isWritableDirectory(const char* path)
{
    struct stat info{};
    // A null or empty value fails before stat is called.
    return path && *path && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

// The per-user runtime folder where there is one (memory-backed, private), else the temporary folder.
std::string privateCopyBase()
{
    // The runtime folder is tried first, then TMPDIR, and "/tmp" is the fallback when neither is a
    // writable directory.
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (isWritableDirectory(value))
            return value;
    }
    return "/tmp";
}

void removePrivateCopy(const std::string& directory)
{
    // An empty folder name means no private copy was made, so there is nothing to remove.
    if (directory.empty())
        return;
    ::unlink((directory + "/" + privateConfigName).c_str());
    ::rmdir(directory.c_str());
}

// Writes text into a fresh 0700 folder as a 0600 file; returns the folder, or
// none with error set.
std::optional<std::string> writePrivateCopy(const std::string& text, std::string* error)
{
    std::string pattern = privateCopyBase() + "/tidewatch-tunnel-XXXXXX";
    // mkdtemp rewrites the XXXXXX suffix in place and creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data())) {
        *error = "mkdtemp: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    const std::string directory = pattern;
    const std::string file = directory + "/" + privateConfigName;
    // O_EXCL makes the open fail if the name already exists, instead of writing through whatever
    // is there.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = file + ": " + std::strerror(errno);
        ::rmdir(directory.c_str());
        return std::nullopt;
    }
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        // A write interrupted by a signal is simply retried.
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
        if (written <= 0) {
            *error = file + ": " + std::strerror(errno);
            ::close(fd);
            removePrivateCopy(directory);
            return std::nullopt;
        }
        offset += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) {
        *error = file + ": " + std::strerror(errno);
        removePrivateCopy(directory);
        return std::nullopt;
    }
    return directory;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not matched again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::function<double()> defaultJitterSource()
{
    // One engine, seeded once, is shared by every copy of the returned function.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

std::string wholeSeconds(double seconds)
{
    // Truncates toward zero: 4.9 seconds gives "4".
    return std::to_string(static_cast<std::int64_t>(seconds));
}

} // namespace

// ---------------------------------------------------------------------------

TunnelDaemonManager::Tunnel::~Tunnel()
{
    // The process is released before its private configuration folder is removed.
    process.reset();
    removePrivateCopy(privateConfigDir);
}

TunnelDaemonManager::TunnelDaemonManager(Executor& executor, Dependencies dependencies)
    : m_executor(executor),
      m_now(dependencies.now ? std::move(dependencies.now) : [] { return std::chrono::system_clock::now(); }),
      m_jitterUnit(dependencies.jitterUnit ? std::move(dependencies.jitterUnit) : defaultJitterSource()),
      m_probe(dependencies.probe ? std::move(dependencies.probe) : PreflightProbe(ConnectionProbeService::syncProbeTCP)),
      m_lifeline(std::make_shared<Lifeline>())
{
    m_lifeline->executor = &m_executor;
}

TunnelDaemonManager::~TunnelDaemonManager()
{
    // Closed first, so tasks already queued and posts from probe threads do nothing once members
    // are destroyed.
    m_lifeline->close();
    for (const auto& [id, step] : m_retryTasks)
        if (step.timer)
            m_executor.cancel(step.timer);
    m_retryTasks.clear();
    // Ask every process to end first, so their grace periods run side by side.
    for (auto& [id, tunnel] : m_processes)
        tunnel->process->terminate();
    // Destroying each Tunnel also removes its private configuration copy.
    m_processes.clear();
    m_retiring.clear();
}

TunnelRuntimeState TunnelDaemonManager::state(const Uuid& hostID) const
{
    auto found = m_states.find(hostID);
    if (found != m_states.end())
        return found->second;
    // An unknown host gets a default state carrying only its id, which is not stored.
    TunnelRuntimeState fresh;
    fresh.hostID = hostID;
    return fresh;
}

void TunnelDaemonManager::publish(const TunnelRuntimeState& state)
{
    // Stored before the callback runs, so a call to state() from inside the callback sees the new
    // value.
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
    // The lifeline is shared, so the check stays valid even after the manager is gone.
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
    // A zero timer means the step was posted without delay or has already fired.
    if (found->second.timer)
        m_executor.cancel(found->second.timer);
    m_retryTasks.erase(found);
}

bool TunnelDaemonManager::isPending(const Uuid& hostID, std::uint64_t serial) const
{
    auto found = m_retryTasks.find(hostID);
    // A serial mismatch means the step was cancelled or replaced after this task was posted.
    return found != m_retryTasks.end() && found->second.serial == serial;
}

// ---------------------------------------------------------------------------
// Public operations

void TunnelDaemonManager::startTunnel(const SSHHostConfig& host, const std::string& configPath)
{
    // Kept so that later reconnects use the latest host settings.
    m_hostsByID[host.id] = host;
    // Dropping any earlier step leaves only this attempt's serial pending.
    cancelPendingStep(host.id);
    TunnelRuntimeState next = state(host.id);
    next.isDesiredActive = true;
    next.isConnecting = true;
    next.isRunning = false;
    next.pid.reset();
    next.connectedSince.reset();
    next.lastExitMessage.reset();
    publish(next);
    scheduleConnectionAttempt(host, configPath, 0);
}

void TunnelDaemonManager::stopTunnel(const Uuid& hostID)
{
    cancelPendingStep(hostID);
    // The process moves to the retiring list; its exit notice, when it comes, records its last
    // message.
    retireProcess(hostID);
    TunnelRuntimeState next = state(hostID);
    next.isDesiredActive = false;
    next.isConnecting = false;
    next.isRunning = false;
    next.pid.reset();
    next.connectedSince.reset();
    publish(next);
    auto known = m_hostsByID.find(hostID);
    if (known != m_hostsByID.end())
        logEvent(known->second.primaryAlias(), EventSeverity::info, "保活隧道已手动停止", "已关闭背景 ssh -N 常驻守护进程");
}

void TunnelDaemonManager::restartTunnelIfActive(const SSHHostConfig& host, const std::string& configPath)
{
    m_hostsByID[host.id] = host;
    // For a tunnel that is not wanted, only the stored host is updated.
    if (!state(host.id).isDesiredActive)
        return;
    // Retired here so the new attempt waits for this process to be reaped before it launches.
    retireProcess(host.id);
    startTunnel(host, configPath);
}

void TunnelDaemonManager::terminateAll()
{
    for (const auto& [id, step] : m_retryTasks)
        if (step.timer)
            m_executor.cancel(step.timer);
    m_retryTasks.clear();

    // Everything is gathered first, so every terminate call happens before any Tunnel is
    // destroyed.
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
}

// ---------------------------------------------------------------------------
// Attempts

void TunnelDaemonManager::scheduleConnectionAttempt(const SSHHostConfig& host, const std::string& configPath,
                                                    double delay)
{
    // At most one pending step per host; the new serial makes the old task's isPending check fail.
    cancelPendingStep(host.id);
    PendingStep step;
    // One counter serves steps and processes across all hosts, so serials never repeat.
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

void TunnelDaemonManager::runConnectionAttempt(const SSHHostConfig& host, const std::string& configPath,
                                               std::uint64_t serial)
{
    if (!isPending(host.id, serial) || !state(host.id).isDesiredActive)
        return;
    // Cleared so that a later cancelPendingStep does not cancel a timer that has already fired.
    m_retryTasks[host.id].timer = 0; // it has fired; nothing left to cancel on the executor

    // Example: a connect timeout of 10 gives 4.5 seconds, and 1 gives 2.0.
    const double timeout = std::clamp(static_cast<double>(host.connectTimeout), 2.0, 4.5);
    const std::string target = host.effectiveTargetHost();
    const int port = static_cast<int>(host.port);
    try {
        // The probe runs off the executor thread. `this` is only used in the posted task, after
        // alive() confirms the manager still exists.
        std::thread([line = m_lifeline, probe = m_probe, target, port, timeout, this, host, configPath, serial] {
            TCPProbeResult result = probe(target, port, timeout);
            line->post([line, this, host, configPath, serial, result = std::move(result)] {
                if (line->alive())
                    handlePreflightResult(host, configPath, serial, result);
            });
        }).detach();
    } catch (const std::system_error& error) {
        // When no thread can be started, the attempt counts as a failure and is retried with
        // backoff.
        recordConnectionFailure(host, error.what(), configPath);
    }
}

void TunnelDaemonManager::handlePreflightResult(const SSHHostConfig& host, const std::string& configPath,
                                                std::uint64_t serial, const TCPProbeResult& result)
{
    if (!isPending(host.id, serial) || !state(host.id).isDesiredActive)
        return;
    // Open leads to launch, refused gets its own message, and anything else is reported as
    // unreachable with the probe's reason.
    if (result.isOpen())
        launchWhenPreviousReaped(host, configPath, serial);
    else if (result.isRefused())
        recordConnectionFailure(host, "SSH " + std::to_string(host.port) + " 端口拒绝连接", configPath);
    else
        recordConnectionFailure(host, result.asUnreachable()->reason, configPath);
}

void TunnelDaemonManager::launchWhenPreviousReaped(const SSHHostConfig& host, const std::string& configPath,
                                                   std::uint64_t serial)
{
    auto current = m_processes.find(host.id);
    if (current != m_processes.end()) {
        // A live current process means the tunnel is already up, so the attempt ends without
        // launching and its step is removed.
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
    next.isConnecting = false;
    next.isRunning = false;
    next.pid.reset();
    next.connectedSince.reset();
    next.lastExitMessage = message;
    // Each failure raises the count, and with it the backoff delay, until a process exits and its
    // exit is handled.
    next.reconnectCount += 1;
    publish(next);
    const double delay = retryDelay(next.reconnectCount);
    logEvent(host.primaryAlias(), EventSeverity::warning,
             "目标不可达，" + wholeSeconds(delay) + "s 后重试 (#" + std::to_string(next.reconnectCount) + ")", message);
    scheduleConnectionAttempt(host, configPath, delay);
}

// ---------------------------------------------------------------------------
// The process

void TunnelDaemonManager::launchProcess(const SSHHostConfig& host, const std::string& configPath)
{
    const Uuid hostID = host.id;
    const std::string destination = host.primaryAlias();
    // A destination beginning with "-" would be read by ssh as an option.
    if (!SSHCommandLine::isSafeDestination(destination)) {
        recordLaunchFailure(hostID, "拒绝启动 ssh：主机别名为空、以 \"-\" 开头或含空白字符");
        return;
    }

    // ssh is pointed at a copy of the configuration without its forward lines,
    // so the tunnel carries exactly the enabled rules, each once, from the flags.
    std::string privateDir;
    std::string sshConfigPath = configPath;
    // Only a readable configuration gets a private copy; writing that copy may still fail and stop
    // the launch.
    if (std::optional<std::string> text = readWholeFile(configPath)) {
        std::string error;
        std::optional<std::string> directory = writePrivateCopy(withoutForwardDirectives(*text), &error);
        if (!directory) {
            recordLaunchFailure(hostID, error);
            return;
        }
        privateDir = *directory;
        // ssh is given the copy's path; the copy's folder is kept with the Tunnel for cleanup and
        // for rewriting messages.
        sshConfigPath = privateDir + "/" + privateConfigName;
    }
    // An unreadable file goes to ssh as it is, which then names the problem itself.

    ProcessSpec spec;
    spec.executable = SSHCommandLine::sshPath;
    spec.arguments = tunnelArguments(host, sshConfigPath);
    spec.captureStandardOutput = false;
    // Only standard error is captured; its last line becomes the exit message.
    spec.captureStandardError = true;

    // The process gets its own serial, distinct from the attempt step's, which exit notices and
    // confirmations match against.
    const std::uint64_t serial = m_nextSerial++;
    auto onExit = [line = m_lifeline, this, hostID, serial](const SupervisedProcess::Exit& exit) {
        // A negative exit code means the process died by a signal, so the signal number is
        // reported instead.
        const int status = exit.exitCode >= 0 ? exit.exitCode : exit.terminationSignal;
        // Undecodable bytes (a localised message in another code page) must not erase ssh's last word.
        std::string errorText(text::trim(text::sanitizeUTF8(exit.standardError)));
        // The exit callback can fire on another thread, so handling is posted back through the
        // lifeline.
        line->post([line, this, hostID, serial, status, errorText = std::move(errorText)] {
            if (line->alive())
                handleExitNotice(hostID, serial, status, errorText);
        });
    };

    std::string error;
    std::unique_ptr<SupervisedProcess> process = SupervisedProcess::start(spec, std::move(onExit), &error);
    if (!process) {
        // The private copy is removed here because no Tunnel owns it yet.
        removePrivateCopy(privateDir);
        recordLaunchFailure(hostID, error);
        return;
    }

    auto tunnel = std::make_unique<Tunnel>();
    tunnel->serial = serial;
    tunnel->process = std::move(process);
    tunnel->privateConfigDir = privateDir;
    tunnel->configPath = configPath;
    const pid_t pid = tunnel->process->pid();
    m_processes[hostID] = std::move(tunnel);

    TunnelRuntimeState next = state(hostID);
    next.isConnecting = true;
    next.isRunning = false;
    next.pid = static_cast<std::int32_t>(pid);
    next.connectedSince.reset();
    next.lastExitMessage.reset();
    publish(next);

    // This timer is not kept for cancelling; confirmLaunch checks the serial and the exit itself.
    m_executor.postAfter(confirmationDelaySeconds, guarded([this, host, serial] { confirmLaunch(host, serial); }));
}

void TunnelDaemonManager::recordLaunchFailure(const Uuid& hostID, const std::string& message)
{
    TunnelRuntimeState next = state(hostID);
    next.isConnecting = false;
    next.isRunning = false;
    next.pid.reset();
    next.lastExitMessage = message;
    publish(next);
}

void TunnelDaemonManager::confirmLaunch(const SSHHostConfig& host, std::uint64_t serial)
{
    auto current = m_processes.find(host.id);
    // Nothing is confirmed if the process was replaced, removed or has already exited within the
    // delay.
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
    // Example: two enabled rules give "2 条端口映射隧道"; none gives the keep-alive-only text.
    std::string detail = enabled >= 1 ? std::to_string(enabled) + " 条端口映射隧道" : "纯保活守护隧道";
    detail += " · PID " + std::to_string(current->second->process->pid());
    logEvent(host.primaryAlias(), EventSeverity::success, "后台隧道连接已确认", std::move(detail));
}

void TunnelDaemonManager::retireProcess(const Uuid& hostID)
{
    auto current = m_processes.find(hostID);
    if (current == m_processes.end())
        return;
    // A process that has already exited is not signalled again.
    if (!current->second->process->hasExited())
        current->second->process->terminate();
    // Kept until its exit notice arrives, so a new launch can wait for its ports to be freed.
    m_retiring[hostID].push_back(std::move(current->second));
    m_processes.erase(current);
}

void TunnelDaemonManager::handleExitNotice(const Uuid& hostID, std::uint64_t serial, int status,
                                           const std::string& errorText)
{
    // Messages from ssh name the private copy; the user's own configuration path is put back in
    // its place.
    auto messageFor = [&](const Tunnel& tunnel) {
        std::string text = errorText;
        if (!tunnel.privateConfigDir.empty())
            replaceAll(text, tunnel.privateConfigDir + "/" + privateConfigName, tunnel.configPath);
        return exitMessage(text, status);
    };

    auto current = m_processes.find(hostID);
    // The notice belongs to the current process, so this is an unexpected exit.
    if (current != m_processes.end() && current->second->serial == serial) {
        const std::string message = messageFor(*current->second);
        const std::string configPath = current->second->configPath;
        // Removed before handleProcessExit, so the host has no current process while the retry is
        // set up.
        m_processes.erase(current);
        handleProcessExit(hostID, message, configPath);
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
    // Destroying the Tunnel removes its private configuration folder.
    tunnel.reset();

    // A stopped tunnel keeps the last word of its process. Once the tunnel is
    // wanted again the notice is stale and must not touch the new attempt.
    TunnelRuntimeState stopped = state(hostID);
    if (!stopped.isDesiredActive && !m_processes.count(hostID)) {
        stopped.isConnecting = false;
        stopped.isRunning = false;
        stopped.pid.reset();
        stopped.connectedSince.reset();
        stopped.lastExitMessage = message;
        publish(stopped);
    }

    auto pending = m_retryTasks.find(hostID);
    // A launch waiting for a reap resumes only once every retiring process of the host is gone.
    if (pending != m_retryTasks.end() && pending->second.awaitingReap && !m_retiring.count(hostID)) {
        // Copied, because launchWhenPreviousReaped erases or rewrites this entry.
        const PendingStep step = pending->second;
        if (!state(hostID).isDesiredActive) {
            m_retryTasks.erase(pending);
            return;
        }
        launchWhenPreviousReaped(step.host, step.configPath, step.serial);
    }
}

void TunnelDaemonManager::handleProcessExit(const Uuid& hostID, const std::string& message,
                                            const std::string& configPath)
{
    TunnelRuntimeState next = state(hostID);
    next.isConnecting = false;
    next.isRunning = false;
    next.pid.reset();
    next.connectedSince.reset();
    next.lastExitMessage = message;

    auto known = m_hostsByID.find(hostID);
    // A stopped tunnel, or one whose host is no longer known, gets no retry.
    if (!next.isDesiredActive || known == m_hostsByID.end()) {
        publish(next);
        return;
    }
    next.reconnectCount += 1;
    const double delay = retryDelay(next.reconnectCount);
    publish(next);
    logEvent(known->second.primaryAlias(), EventSeverity::warning,
             "隧道中断，" + wholeSeconds(delay) + "s 后自动重连 (#" + std::to_string(next.reconnectCount) + ")",
             message);

    cancelPendingStep(hostID);
    PendingStep step;
    step.serial = m_nextSerial++;
    // When the timer fires the host is looked up again, so edits made since the exit apply, and
    // the attempt starts with a fresh pre-flight.
    step.timer = m_executor.postAfter(delay, guarded([this, hostID, configPath, serial = step.serial] {
        if (!isPending(hostID, serial) || !state(hostID).isDesiredActive)
            return;
        auto latest = m_hostsByID.find(hostID);
        if (latest == m_hostsByID.end())
            return;
        scheduleConnectionAttempt(latest->second, configPath, 0);
    }));
    m_retryTasks[hostID] = std::move(step);
}

// ---------------------------------------------------------------------------
// Pure helpers

double TunnelDaemonManager::retryDelay(std::int64_t count) const
{
    return retryDelay(count, m_jitterUnit());
}

double TunnelDaemonManager::retryDelay(std::int64_t count, double jitterUnit)
{
    // Counts 0 to 5 give bases 2, 4, 8, 16, 32 and 64, capped at 60. The jitter limit is 0.15 ×
    // base below 2 (count 1: 4 plus up to 0.6), otherwise 2.
    const int exponent = static_cast<int>(std::clamp<std::int64_t>(count, 0, 5));
    const double base = std::ldexp(2.0, exponent);
    const double jitterLimit = (base < 60 && 0.15 * base < 2) ? 0.15 * base : 2.0;
    // A NaN jitter counts as zero; other values are clamped into 0 to 1.
    const double unit = std::isnan(jitterUnit) ? 0.0 : std::clamp(jitterUnit, 0.0, 1.0);
    return std::min(base, 60.0) + unit * jitterLimit;
}

std::vector<std::string> TunnelDaemonManager::tunnelArguments(const SSHHostConfig& host,
                                                              const std::string& configPath)
{
    // -N runs no remote command; the process only holds the forwards.
    std::vector<std::string> arguments{"-N"};
    const std::vector<std::string> common = SSHCommandLine::backgroundOptions(configPath, SSHCommandLine::Forwardings::keep);
    arguments.insert(arguments.end(), common.begin(), common.end());
    SSHCommandLine::appendOption(arguments, "ExitOnForwardFailure=yes");
    // Below-minimum settings are raised: an interval under 10 becomes 10, and a count under 2
    // becomes 2.
    SSHCommandLine::appendOption(arguments, "ServerAliveInterval=" + std::to_string(std::max<std::int64_t>(host.serverAliveInterval, 10)));
    SSHCommandLine::appendOption(arguments, "ServerAliveCountMax=" + std::to_string(std::max<std::int64_t>(host.serverAliveCountMax, 2)));
    SSHCommandLine::appendOption(arguments, "TCPKeepAlive=yes");
    SSHCommandLine::appendOption(arguments, SSHCommandLine::connectTimeoutOption(host.connectTimeout, 4));
    SSHCommandLine::appendOption(arguments, "ControlMaster=no");
    // A live shared master would otherwise take the tunnel in as its client,
    // and the forwards would belong to the master.
    SSHCommandLine::appendOption(arguments, "ControlPath=none");
    // The forwards come from the flags alone (the file ssh reads has none), and
    // a ClearAllForwardings line in the user's file must not drop them.
    SSHCommandLine::appendOption(arguments, "ClearAllForwardings=no");
    SSHCommandLine::appendPort(arguments, host.port);
    // Only enabled rules become flags, each once.
    for (const PortForwardRule& rule : host.portForwards) {
        if (!rule.isEnabled)
            continue;
        const auto pair = rule.sshFlagPair();
        arguments.insert(arguments.end(), pair.begin(), pair.end());
    }
    // The destination goes last, after every option.
    SSHCommandLine::appendDestination(arguments, host.primaryAlias());
    return arguments;
}

std::string TunnelDaemonManager::withoutForwardDirectives(std::string_view configText)
{
    std::string result;
    result.reserve(configText.size() + 64);
    std::size_t start = 0;
    // The loop condition `<=` lets empty text produce one empty line. The last line, with no
    // newline after it, ends the loop through the break.
    while (start <= configText.size()) {
        const std::size_t end = configText.find('\n', start);
        const std::string_view line =
            configText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (isForwardKeyword(configKeyword(line)))
            result += '#';
        result.append(line);
        if (end == std::string_view::npos)
            break;
        result += '\n';
        start = end + 1;
    }
    return result;
}

std::string TunnelDaemonManager::exitMessage(std::string_view errorText, int status)
{
    // The last non-empty line of standard error is kept; with none, the message names the exit
    // status.
    const std::vector<std::string> pieces = text::split(text::trim(errorText), '\n');
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
        if (!piece->empty())
            return text::boundedMessage(*piece);
    return "退出码 " + std::to_string(status);
}

} // namespace tw
