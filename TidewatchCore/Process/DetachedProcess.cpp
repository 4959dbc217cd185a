/*
 * Starts a child in a session of its own and learns how its start went. launch builds the exec
 * vectors and forks through spawn::forkExec. start then watches the child until the grace ends and
 * hands a child still running to a detached thread that reaps it, while run simply waits in
 * reapBlocking. tryReap and reapBlocking fill the same Outcome fields from the wait status.
 * findExecutable stands apart: it looks an executable up along a search path.
 */
#include "TidewatchCore/Process/DetachedProcess.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Process/SpawnSupport.h"

#include "TidewatchCore/Model/TextUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tw::DetachedProcess {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Collects the exit without blocking; true once the child has been reaped.
bool tryReap(pid_t pid, Outcome& outcome)
{
    // WNOHANG gives 0 while the child runs; that, or an error other than EINTR, leaves outcome
    // untouched.
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != pid)
        return false;
    outcome.stillRunning = false;
    // An exit sets exitCode; a signal leaves it at -1 and sets terminationSignal.
    if (WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.terminationSignal = WTERMSIG(status);
    return true;
}

void reapBlocking(pid_t pid, Outcome& outcome)
{
    int status = 0;
    // Retries only on EINTR; any other error returns with outcome unchanged, stillRunning
    // included.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return;
    }
    outcome.stillRunning = false;
    if (WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.terminationSignal = WTERMSIG(status);
}

// Waits for the exit until the deadline; pidfd when the kernel has it, else
// a short poll of waitpid.
void watchUntil(pid_t pid, SteadyClock::time_point deadline, Outcome& outcome)
{
    // Negative where the kernel has no pidfd; the loop then falls back to sleeping.
    const int pidfd = spawn::openPidfd(pid);
    for (;;) {
        // Reaping is tried before the deadline is checked, so a grace of 0 still catches a child
        // that has already ended.
        if (tryReap(pid, outcome))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            break;
        if (pidfd >= 0) {
            // The pidfd becomes readable when the child ends. Each wait is capped at 60 s, and its
            // result is ignored because tryReap decides on the next round.
            pollfd fd{pidfd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        } else {
            // Looks again every 10 ms, or sooner when less of the grace is left.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
}

Outcome launch(const Spec& spec, pid_t& pid)
{
    Outcome outcome;

    spawn::ExecVectors exec(spec.executable, spec.arguments, spec.environment);
    spawn::ChildLaunch launch;
    launch.executable = spec.executable.c_str();
    launch.argv = exec.argv();
    launch.envp = exec.envp();
    // Output and error are always ours; only standard input is chosen by the spec.
    launch.streams.standardInput =
        spec.inheritStandardInput ? spawn::ChildStreams::ours : spawn::ChildStreams::nullDevice;
    launch.streams.standardOutput = spawn::ChildStreams::ours;
    launch.streams.standardError = spawn::ChildStreams::ours;
    // A session of its own: closing our terminal or our process group must
    // not take the program the user asked for with it.
    launch.grouping = spawn::ChildLaunch::Grouping::ownSession;

    const int result = spawn::forkExec(launch, pid);
    // forkExec returns an errno value; 0 means the child started.
    if (result != 0) {
        outcome.launchError = spec.executable + ": " + std::strerror(result);
        return outcome;
    }
    outcome.launched = true;
    outcome.pid = pid;
    outcome.stillRunning = true;
    return outcome;
}

} // namespace

Outcome start(const Spec& spec, double graceSeconds)
{
    pid_t pid = -1;
    Outcome outcome = launch(spec, pid);
    if (!outcome.launched)
        return outcome;

    // A negative grace counts as 0; 1.5 becomes one and a half seconds in the clock's own units.
    const auto grace = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::max(graceSeconds, 0.0)));
    watchUntil(pid, SteadyClock::now() + grace, outcome);
    if (outcome.stillRunning) {
        // Nobody waits for it any more, but its exit status must still be
        // collected or it stays behind as a zombie.
        std::thread([pid] {
            Outcome ignored;
            reapBlocking(pid, ignored);
        }).detach();
    }
    return outcome;
}

Outcome run(const Spec& spec)
{
    pid_t pid = -1;
    Outcome outcome = launch(spec, pid);
    // Without a launch there is no pid to wait for.
    if (outcome.launched)
        reapBlocking(pid, outcome);
    return outcome;
}

std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath)
{
    if (name.empty())
        return std::nullopt;
    // Example: "./tool" or "/usr/bin/tool" is only checked as given, never searched for.
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name))
            return name;
        return std::nullopt;
    }
    for (const std::string& folder : text::split(searchPath, ':')) {
        // Example: "/usr/bin::bin" tries only /usr/bin; the empty entry and the relative one are
        // skipped.
        if (folder.empty() || folder.front() != '/')
            continue;
        std::string candidate = folder;
        // A trailing slash is not doubled: "/opt/" and "/opt" both give "/opt/name".
        if (candidate.back() != '/')
            candidate.push_back('/');
        candidate += name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace tw::DetachedProcess
