#include "TidewatchCore/Process/ProcessRunner.h"

#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/ChildGuardian.h"
#include "TidewatchCore/Process/ParentBoundSpawn.h"
#include "TidewatchCore/Process/SpawnSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

bool makePipe(Pipe& pipe, std::string* error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

// --- Live child groups -------------------------------------------------------
//
// A signal handler must find every child group without locks or allocation:
// a fixed table of atomics, a group id in each used slot. Each child leads
// its own group, so its pid is the group id; it stays ours until the child
// is reaped, which is why a slot is cleared before the reap and why nothing
// is reaped once the groups are being ended (two sequentially consistent
// store-then-load pairs: either the handler sees the cleared slot, or the
// reaper sees the flag and leaves the zombie be).

constexpr std::size_t liveGroupSlots = 1024;
std::atomic<pid_t> liveGroups[liveGroupSlots];
std::atomic<int> spawnsInFlight{0};
std::atomic<bool> endingGroups{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

void registerGroup(pid_t group)
{
    ChildGuardian::groupStarted(group);
    for (std::atomic<pid_t>& slot : liveGroups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group))
            return;
    }
    // More live children than slots: this one is only ended by its own
    // deadline, and at the program's end by the guardian and its death signal.
}

// False once the groups are being ended: the caller must then not reap.
bool unregisterGroup(pid_t group)
{
    for (std::atomic<pid_t>& slot : liveGroups) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0))
            break;
    }
    ChildGuardian::groupEnded(group);
    return !endingGroups.load();
}

// Blocks the signals that end the process while a child is being started and
// entered in the table, so a handler never runs between the two on this
// thread; a handler on another thread waits for spawnsInFlight to drop.
class SpawnWindow {
public:
    SpawnWindow()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&ending, signal);
        pthread_sigmask(SIG_BLOCK, &ending, &m_previous);
        spawnsInFlight.fetch_add(1);
    }
    ~SpawnWindow()
    {
        spawnsInFlight.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SpawnWindow(const SpawnWindow&) = delete;
    SpawnWindow& operator=(const SpawnWindow&) = delete;

    bool refused() const { return endingGroups.load(); }

private:
    sigset_t m_previous;
};

void sleepMilliseconds(long milliseconds)
{
    timespec pause{0, milliseconds * 1'000'000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Looks at a child's exit without reaping it, so its pid cannot be reused while
// we still signal its group. waitid is async-signal-safe, which the shutdown
// path needs. When waitid itself fails the answer is `whenUnknown`.
bool hasExitedWithoutReaping(pid_t pid, bool whenUnknown)
{
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return whenUnknown;
    return info.si_pid == pid;
}

// The parent's end of a child's standard streams and its exit notification.
struct Child {
    pid_t pid = -1;
    FileDescriptor pidfd;
    FileDescriptor stdinWrite;
    FileDescriptor stdoutRead;
    FileDescriptor stderrRead;
};

bool spawnChild(const ProcessSpec& spec, Child& child, std::string* error)
{
    Pipe in, out, err;
    if (spec.standardInput && !makePipe(in, error))
        return false;
    if (spec.captureStandardOutput && !makePipe(out, error))
        return false;
    if (spec.captureStandardError && !makePipe(err, error))
        return false;

    spawn::ExecVectors exec(spec.executable, spec.arguments, spec.environment);
    spawn::ChildLaunch launch;
    launch.executable = spec.executable.c_str();
    launch.argv = exec.argv();
    launch.envp = exec.envp();
    launch.streams.standardInput = spec.standardInput ? in.read.get() : spawn::ChildStreams::nullDevice;
    launch.streams.standardOutput = spec.captureStandardOutput ? out.write.get() : spawn::ChildStreams::nullDevice;
    launch.streams.standardError = spec.captureStandardError ? err.write.get() : spawn::ChildStreams::nullDevice;
    launch.workingDirectory = spec.workingDirectory;
    // Its own process group, so a time-out can reach grandchildren too.
    launch.grouping = spawn::ChildLaunch::Grouping::ownGroup;

    pid_t pid = -1;
    int result = ECANCELED;
    const auto startAndRegister = [&](auto&& start) {
        SpawnWindow window;
        if (!window.refused()) {
            result = start(launch, pid);
            if (result == 0)
                registerGroup(pid);
        }
    };
    if (spec.endsWithParent)
        spawn::runOnSpawningThread([&] { startAndRegister(spawn::forkExecBoundToParent); });
    else
        startAndRegister(spawn::forkExec);
    if (result != 0) {
        if (error)
            *error = spec.executable + ": " + std::strerror(result);
        return false;
    }

    child.pid = pid;
    child.pidfd.reset(spawn::openPidfd(pid));
    child.stdinWrite = std::move(in.write);
    child.stdoutRead = std::move(out.read);
    child.stderrRead = std::move(err.read);
    if (child.stdinWrite.valid())
        ::fcntl(child.stdinWrite.get(), F_SETFL, ::fcntl(child.stdinWrite.get(), F_GETFL) | O_NONBLOCK);
    return true;
}

// Writes to a pipe without letting a closed reader raise SIGPIPE in this process.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipeSet, previous;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    const ssize_t written = ::write(fd, data, size);
    const int savedErrno = errno;
    if (written < 0 && savedErrno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return written;
}

struct ExitStatus {
    int exitCode = -1;
    int terminationSignal = 0;
};

ExitStatus reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ExitStatus exit;
    if (WIFEXITED(status))
        exit.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit.terminationSignal = WTERMSIG(status);
    return exit;
}

int millisecondsUntil(Clock::time_point deadline)
{
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return remaining <= 0 ? 0 : static_cast<int>(std::min<long long>(remaining, 60'000));
}

Clock::duration seconds(double value)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// Drives one child: feeds stdin, drains both pipes, notices the exit, applies
// the deadline and terminate requests, and reaps it. Every exit path reaps.
struct Supervision {
    std::optional<Clock::time_point> deadline;
    double killGraceSeconds = 0.5;
    const std::atomic<double>* killGrace = nullptr; // overrides killGraceSeconds when set
    double drainAfterExitSeconds = 0.5;
    int wakeFd = -1;                      // readable when terminate was requested
    const std::atomic<bool>* terminateRequested = nullptr;
    std::function<void(const char*, std::size_t)> onStderr; // called as stderr arrives
    std::size_t stdoutHeadLimit = RunOptions::defaultStandardOutputLimit; // the first bytes kept
    std::size_t stderrTailLimit = RunOptions::defaultStandardErrorLimit;  // the last bytes kept
};

// Bytes kept past a limit so that the final cut can find a UTF-8 boundary.
constexpr std::size_t utf8Lookahead = 4;

// Keeps the tail of a stream bounded while it grows; trims in large steps so
// a flood costs one extra copy of what it wrote, not one per read.
bool keepTail(std::string& text, std::size_t limit)
{
    if (limit >= SIZE_MAX / 4 || text.size() <= 2 * limit + utf8Lookahead)
        return false;
    text.erase(0, text::utf8TailStart(text, limit));
    return true;
}

// The final cut of a tail: at most limit bytes, starting on a UTF-8 boundary.
bool cutTail(std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return false;
    text.erase(0, text::utf8TailStart(text, limit));
    return true;
}

struct SupervisionResult {
    ExitStatus exit;
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;
    bool standardOutputTruncated = false;
    bool standardErrorTruncated = false;
};

// One child under supervision: what the loop keeps from one poll to the
// next, and each step of the loop.
class Supervisor {
public:
    Supervisor(Child& child, const std::string* input, const Supervision& how)
        : m_child(child), m_input(input), m_how(how)
    {
        if (m_child.stdinWrite.valid() && (!m_input || m_input->empty()))
            m_child.stdinWrite.reset();
    }

    // Until the child has exited and both pipes are closed, or a grandchild
    // that keeps them open has been ended, or poll fails.
    void run()
    {
        while (true) {
            if (m_exited && !m_child.stdoutRead.valid() && !m_child.stderrRead.valid())
                break;
            if (!actOnTheClock())
                break;
            PollSet set = descriptorsToWatch();
            const int ready = ::poll(set.fds, static_cast<nfds_t>(set.count), pollTimeout());
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0)
                serveReadyDescriptors(set);
            noteExit(set, ready);
        }
    }

    // Every exit path of run() ends here: nothing of the child stays open or unreaped.
    void closeAndReap()
    {
        m_child.stdoutRead.reset();
        m_child.stderrRead.reset();
        m_child.stdinWrite.reset();
        if (unregisterGroup(m_child.pid))
            m_result.exit = reap(m_child.pid);
        m_child.pidfd.reset();
    }

    SupervisionResult takeResult()
    {
        if (cutTail(m_result.standardError, m_how.stderrTailLimit))
            m_result.standardErrorTruncated = true;
        if (m_result.standardOutput.size() > m_how.stdoutHeadLimit) {
            m_result.standardOutput.resize(text::utf8HeadLength(m_result.standardOutput, m_how.stdoutHeadLimit));
            m_result.standardOutputTruncated = true;
        }
        return std::move(m_result);
    }

private:
    // What one poll waits for, and where each descriptor stands in fds (-1: not watched).
    struct PollSet {
        pollfd fds[5] = {};
        int count = 0;
        int stdoutIndex = -1, stderrIndex = -1, stdinIndex = -1, pidIndex = -1, wakeIndex = -1;
    };

    void signalGroup(int signal)
    {
        // Only while the leader is unreaped: its pid is then still ours.
        ::killpg(m_child.pid, signal);
    }

    void beginTermination()
    {
        if (m_terminating)
            return;
        m_terminating = true;
        signalGroup(SIGTERM);
        m_killAt = Clock::now() + seconds(m_how.killGrace ? m_how.killGrace->load() : m_how.killGraceSeconds);
    }

    // The deadline, a terminate request, the kill after the grace and the
    // end of the drain, as they stand now. False: stop reading.
    bool actOnTheClock()
    {
        const auto now = Clock::now();
        if (!m_exited && !m_terminating && m_how.deadline && now >= *m_how.deadline) {
            m_result.timedOut = true;
            beginTermination();
        }
        if (!m_exited && !m_terminating && m_how.terminateRequested && m_how.terminateRequested->load())
            beginTermination();
        if (m_killAt && !m_killed && now >= *m_killAt) {
            signalGroup(SIGKILL);
            m_killed = true;
        }
        if (m_exited && m_drainUntil && now >= *m_drainUntil) {
            // A grandchild still holds the pipes: end the rest of the group and stop reading.
            signalGroup(SIGKILL);
            return false;
        }
        return true;
    }

    PollSet descriptorsToWatch() const
    {
        PollSet set;
        if (m_child.stdoutRead.valid()) {
            set.stdoutIndex = set.count;
            set.fds[set.count++] = {m_child.stdoutRead.get(), POLLIN, 0};
        }
        if (m_child.stderrRead.valid()) {
            set.stderrIndex = set.count;
            set.fds[set.count++] = {m_child.stderrRead.get(), POLLIN, 0};
        }
        if (m_child.stdinWrite.valid()) {
            set.stdinIndex = set.count;
            set.fds[set.count++] = {m_child.stdinWrite.get(), POLLOUT, 0};
        }
        if (!m_exited && m_child.pidfd.valid()) {
            set.pidIndex = set.count;
            set.fds[set.count++] = {m_child.pidfd.get(), POLLIN, 0};
        }
        if (!m_exited && !m_terminating && m_how.wakeFd >= 0) {
            set.wakeIndex = set.count;
            set.fds[set.count++] = {m_how.wakeFd, POLLIN, 0};
        }
        return set;
    }

    // Until the nearest moment actOnTheClock waits for; -1: none.
    int pollTimeout() const
    {
        int timeout = -1;
        auto consider = [&](std::optional<Clock::time_point> point) {
            if (!point)
                return;
            const int ms = millisecondsUntil(*point);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        if (!m_exited && !m_terminating)
            consider(m_how.deadline);
        if (!m_killed)
            consider(m_killAt);
        if (m_exited)
            consider(m_drainUntil);
        if (!m_exited && !m_child.pidfd.valid())
            timeout = timeout < 0 ? 20 : std::min(timeout, 20); // no pidfd: check the exit now and then
        return timeout;
    }

    void serveReadyDescriptors(const PollSet& set)
    {
        drain(set, set.stdoutIndex, m_child.stdoutRead, m_result.standardOutput, false);
        drain(set, set.stderrIndex, m_child.stderrRead, m_result.standardError, true);
        if (set.stdinIndex >= 0 && (set.fds[set.stdinIndex].revents & (POLLOUT | POLLERR | POLLHUP)))
            feedInput();
        if (set.wakeIndex >= 0 && (set.fds[set.wakeIndex].revents & POLLIN))
            beginTermination();
    }

    void drain(const PollSet& set, int index, FileDescriptor& fd, std::string& sink, bool isStderr)
    {
        if (index < 0 || !(set.fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        const ssize_t n = ::read(fd.get(), m_buffer, sizeof m_buffer);
        if (n > 0) {
            const auto size = static_cast<std::size_t>(n);
            if (isStderr)
                keepStandardError(sink, size);
            else
                keepStandardOutput(sink, size);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
    }

    void keepStandardError(std::string& sink, std::size_t size)
    {
        sink.append(m_buffer, size);
        if (keepTail(sink, m_how.stderrTailLimit))
            m_result.standardErrorTruncated = true;
        if (m_how.onStderr)
            m_how.onStderr(m_buffer, size);
    }

    void keepStandardOutput(std::string& sink, std::size_t size)
    {
        // Past the head, bytes are read only to keep the pipe flowing. The
        // few kept beyond the limit show where the final cut may fall.
        const std::size_t keep = m_how.stdoutHeadLimit + std::min<std::size_t>(
            utf8Lookahead, SIZE_MAX - m_how.stdoutHeadLimit);
        const std::size_t room = keep - std::min(sink.size(), keep);
        sink.append(m_buffer, std::min(size, room));
        if (size > room)
            m_result.standardOutputTruncated = true;
    }

    void feedInput()
    {
        const ssize_t n = writeNoSigpipe(m_child.stdinWrite.get(), m_input->data() + m_inputOffset,
                                         m_input->size() - m_inputOffset);
        if (n > 0)
            m_inputOffset += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || m_inputOffset >= m_input->size())
            m_child.stdinWrite.reset();
    }

    // From the exit on, the pipes get a last while to drain, never past the deadline.
    void noteExit(const PollSet& set, int ready)
    {
        const bool pidReady = set.pidIndex >= 0 && ready > 0 && (set.fds[set.pidIndex].revents & POLLIN);
        if (!m_exited && (pidReady || (!m_child.pidfd.valid() && hasExitedWithoutReaping(m_child.pid, false)))) {
            m_exited = true;
            m_child.stdinWrite.reset();
            auto limit = Clock::now() + seconds(m_how.drainAfterExitSeconds);
            if (m_how.deadline && !m_result.timedOut)
                limit = std::min(limit, std::max(*m_how.deadline, Clock::now()));
            m_drainUntil = limit;
        }
    }

    Child& m_child;
    const std::string* m_input;
    const Supervision& m_how;
    SupervisionResult m_result;
    std::size_t m_inputOffset = 0;
    bool m_exited = false;
    bool m_terminating = false;
    std::optional<Clock::time_point> m_killAt;
    std::optional<Clock::time_point> m_drainUntil;
    bool m_killed = false;
    char m_buffer[65536];
};

SupervisionResult supervise(Child& child, const std::string* input, const Supervision& how)
{
    Supervisor supervisor(child, input, how);
    supervisor.run();
    supervisor.closeAndReap();
    return supervisor.takeResult();
}

} // namespace

ProcessResult runProcess(const ProcessSpec& spec, const RunOptions& options)
{
    ProcessResult result;
    const auto started = Clock::now();
    Child child;
    if (!spawnChild(spec, child, &result.launchError)) {
        result.durationMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        return result;
    }
    result.launched = true;

    Supervision how;
    if (options.timeoutSeconds)
        how.deadline = started + seconds(std::max(0.0, *options.timeoutSeconds));
    how.killGraceSeconds = options.killGraceSeconds;
    how.drainAfterExitSeconds = options.drainAfterExitSeconds;
    how.stdoutHeadLimit = options.standardOutputLimit;
    how.stderrTailLimit = options.standardErrorLimit;
    SupervisionResult outcome = supervise(child, spec.standardInput ? &*spec.standardInput : nullptr, how);

    result.exitCode = outcome.exit.exitCode;
    result.terminationSignal = outcome.exit.terminationSignal;
    result.timedOut = outcome.timedOut;
    result.standardOutput = std::move(outcome.standardOutput);
    result.standardError = std::move(outcome.standardError);
    result.standardOutputTruncated = outcome.standardOutputTruncated;
    result.standardErrorTruncated = outcome.standardErrorTruncated;
    result.durationMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return result;
}

void endLiveChildGroups()
{
    endingGroups.store(true);
    // A child being started on another thread is entered in the table first.
    for (int waited = 0; spawnsInFlight.load() > 0 && waited < 2000; ++waited)
        sleepMilliseconds(1);

    // From here on no leader is reaped, so each of these ids stays ours,
    // even once its slot is cleared by the thread that watched it.
    pid_t ending[liveGroupSlots];
    std::size_t count = 0;
    for (std::atomic<pid_t>& slot : liveGroups)
        if (const pid_t group = slot.load(); group > 0)
            ending[count++] = group;
    for (std::size_t i = 0; i < count; ++i)
        ::killpg(ending[i], SIGTERM);
    // The leaders are our children, so their exit is seen without reaping them;
    // a leader waitid cannot ask about (already reaped) counts as gone.
    for (int waited = 0; waited < 100; ++waited) {
        bool allExited = true;
        for (std::size_t i = 0; i < count; ++i)
            if (!hasExitedWithoutReaping(ending[i], true))
                allExited = false;
        if (allExited)
            break;
        sleepMilliseconds(10);
    }
    // Whatever is left, grandchildren included: a hop outlives an ssh that a
    // signal ended while it was still connecting.
    for (std::size_t i = 0; i < count; ++i)
        ::killpg(ending[i], SIGKILL);
}

// ---------------------------------------------------------------------------

// A tunnel can run for weeks; only the end of what it says matters.
constexpr std::size_t stderrTailBytes = 64 * 1024;

struct SupervisedProcess::State {
    Child child;
    pid_t pid = -1;
    FileDescriptor wake;
    std::atomic<bool> terminateRequested{false};
    std::atomic<double> killGrace{0.5};
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::string stderrSoFar;
};

SupervisedProcess::SupervisedProcess(std::shared_ptr<State> state) : m_state(std::move(state)) {}

std::unique_ptr<SupervisedProcess> SupervisedProcess::start(const ProcessSpec& spec, ExitHandler onExit,
                                                            std::string* error, OutputHandler onStandardError)
{
    auto state = std::make_shared<State>();
    state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake.valid()) {
        if (error)
            *error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    if (!spawnChild(spec, state->child, error))
        return nullptr;
    state->pid = state->child.pid;

    const std::optional<std::string> input = spec.standardInput;
    // The thread keeps the state alive, so the handler may destroy the object.
    state->thread = std::thread([state, input, onExit = std::move(onExit), onStandardError = std::move(onStandardError)] {
        Supervision how;
        how.wakeFd = state->wake.get();
        how.terminateRequested = &state->terminateRequested;
        how.killGrace = &state->killGrace;
        how.stderrTailLimit = stderrTailBytes;
        how.stdoutHeadLimit = 0; // nobody reads a supervised child's stdout
        how.onStderr = [&state, &onStandardError](const char* data, std::size_t size) {
            {
                std::lock_guard lock(state->mutex);
                state->stderrSoFar.append(data, size);
                keepTail(state->stderrSoFar, stderrTailBytes);
            }
            if (onStandardError)
                onStandardError(data, size);
        };
        SupervisionResult outcome = supervise(state->child, input ? &*input : nullptr, how);
        Exit exit{outcome.exit.exitCode, outcome.exit.terminationSignal, std::move(outcome.standardError)};
        if (onExit)
            onExit(exit);
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->finished.notify_all();
    });
    return std::unique_ptr<SupervisedProcess>(new SupervisedProcess(std::move(state)));
}

SupervisedProcess::~SupervisedProcess()
{
    terminate(m_state->killGrace.load());
    if (m_state->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own exit handler: the thread ends by itself right after.
        m_state->thread.detach();
        return;
    }
    if (m_state->thread.joinable())
        m_state->thread.join();
}

pid_t SupervisedProcess::pid() const
{
    return m_state->pid;
}

bool SupervisedProcess::hasExited() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->done;
}

std::string SupervisedProcess::standardErrorSoFar() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->stderrSoFar;
}

void SupervisedProcess::terminate(double killGraceSeconds)
{
    m_state->killGrace.store(killGraceSeconds);
    if (m_state->terminateRequested.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_state->wake.get(), &one, sizeof one);
}

void SupervisedProcess::waitForExit()
{
    if (m_state->thread.get_id() == std::this_thread::get_id())
        return;
    std::unique_lock lock(m_state->mutex);
    m_state->finished.wait(lock, [this] { return m_state->done; });
}

} // namespace tw
