/*
 * Runs child programs for tests directly through posix_spawn. runCommand merges the environment
 * and resolves argv[0] against the child's own PATH. It connects stdin, stdout and stderr to
 * pipes, drives them with a poll loop until both outputs close, then reaps the child, killing its
 * process group at the deadline. BackgroundCommand spawns the same way but sends output to files
 * in a private TempDir, leaving reaping to hasExited or its destructor. Both put the child in its
 * own process group so signals and kills reach its descendants too. The remaining helpers poll
 * conditions, count descriptors, parse ssh -G output and spread jobs over threads.
 */
#include "support/TestCommand.h"

#include "support/TempHome.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace tw::test {

namespace {

using Clock = std::chrono::steady_clock;

struct SpawnEnvironment {
    // storage owns the NAME=value strings and pointers aims into them. Pointers are taken only
    // after storage is complete, because a later push_back could reallocate and move short
    // strings.
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    // The merged PATH, if any, so the program is looked up where the child would look.
    std::optional<std::string> path;
};

SpawnEnvironment buildEnvironment(const CommandOptions& options)
{
    // A std::map makes names unique and hands them to the child sorted by name.
    std::map<std::string, std::string> values;
    if (options.environment) {
        values = *options.environment;
    } else {
        for (char** entry = environ; entry && *entry; ++entry) {
            // Entries with no '=' are dropped. The name ends at the first '=', so a value may
            // itself contain '='.
            const char* eq = std::strchr(*entry, '=');
            if (eq)
                values[std::string(*entry, static_cast<size_t>(eq - *entry))] = eq + 1;
        }
    }
    // Extra entries go in last so they override both sources.
    for (const auto& [name, value] : options.extraEnvironment)
        values[name] = value;
    SpawnEnvironment env;
    if (const auto found = values.find("PATH"); found != values.end())
        env.path = found->second;
    for (const auto& [name, value] : values)
        env.storage.push_back(name + "=" + value);
    for (auto& entry : env.storage)
        env.pointers.push_back(entry.data());
    env.pointers.push_back(nullptr);
    return env;
}

// Takes a non-const vector because the spawn call wants char*. Callers pass a copy of their
// arguments, which must outlive the returned pointers.
std::vector<char*> argvPointers(std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (auto& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Signals a test process may ignore or block that a child must not inherit.
void resetSignals(posix_spawnattr_t* attr)
{
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    // SETSIGDEF restores these signals' default actions in the child, and the empty SETSIGMASK
    // unblocks everything the spawning thread had blocked.
    posix_spawnattr_setsigdefault(attr, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(attr, &empty);
    // Process group 0 makes the child lead a new group whose ID equals its pid, which is what
    // kill(-pid, ...) relies on.
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void decodeStatus(int status, int& exitCode, int& signal)
{
    // A status that is neither an exit nor a signal leaves both outputs as they were.
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
        signal = 0;
    } else if (WIFSIGNALED(status)) {
        exitCode = -1;
        signal = WTERMSIG(status);
    }
}

// Writes to a pipe whose reader may be gone without SIGPIPE killing the test.
ssize_t writeNoSignal(int fd, const char* data, size_t size)
{
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // Blocking SIGPIPE only in this thread turns a write to a closed pipe into an EPIPE error
    // instead of a fatal signal.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const ssize_t n = ::write(fd, data, size);
    const int savedErrno = errno;
    if (n < 0 && errno == EPIPE) {
        const timespec zero{};
        // The blocked SIGPIPE stays pending; a zero-timeout sigtimedwait consumes it so it isn't
        // delivered when the old mask comes back.
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // errno is restored because the calls in between may overwrite it, and callers inspect it.
    errno = savedErrno;
    return n;
}

} // namespace

std::string CommandResult::describe() const
{
    std::ostringstream out;
    // Only the first matching state is reported, in this order: launch failure, time-out, signal,
    // exit code.
    if (!launched)
        out << "not launched: " << launchError << "\n";
    else if (timedOut)
        out << "timed out\n";
    else if (terminationSignal)
        out << "killed by signal " << terminationSignal << "\n";
    else
        out << "exit code " << exitCode << "\n";
    out << "--- stdout ---\n" << standardOutput << "\n--- stderr ---\n" << standardError << "\n---";
    return out.str();
}

std::optional<std::string> findExecutable(const std::string& program, const std::optional<std::string>& searchPath)
{
    if (program.empty())
        return std::nullopt;
    // A name holding '/' is checked only for execute permission, while PATH matches must also be
    // regular files.
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0 ? std::optional<std::string>(program) : std::nullopt;
    const char* path = std::getenv("PATH");
    // An explicit searchPath wins over this process's PATH, which wins over the built-in list.
    // Empty components, as in "a::b", are skipped rather than read as the current folder.
    std::string dirs = searchPath ? *searchPath : path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

CommandResult runCommand(const std::vector<std::string>& argvIn, const CommandOptions& options)
{
    CommandResult result;
    if (argvIn.empty()) {
        result.launchError = "empty command";
        return result;
    }
    auto env = buildEnvironment(options);
    // Uses the child's PATH from the merged environment, falling back to /usr/bin:/bin when that
    // environment has none.
    const auto executable = findExecutable(argvIn[0], env.path ? env.path : std::optional<std::string>("/usr/bin:/bin"));
    if (!executable) {
        result.launchError = "not found: " + argvIn[0];
        return result;
    }
    std::vector<std::string> argv = argvIn;
    auto argvPtrs = argvPointers(argv);

    // inPipe starts at -1 so the closing code can tell whether it was opened; it is opened only
    // when standardInput is set.
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    // O_CLOEXEC keeps every pipe end out of the child except the ends dup2'd onto 0, 1 and 2,
    // which lose the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.launchError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.launchError = std::string("pipe: ") + std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    if (options.standardInput && ::pipe2(inPipe, O_CLOEXEC) != 0) {
        result.launchError = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            ::close(fd);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without input the child reads /dev/null and sees end of file at once.
    if (options.standardInput)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child changes folder before exec; an empty string keeps the current one.
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    resetSignals(&attr);

    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, executable->c_str(), &actions, &attr, argvPtrs.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Together with the two closes above, this leaves the parent holding only its own ends, so end
    // of file arrives once the child and its descendants close theirs.
    if (inPipe[0] >= 0)
        ::close(inPipe[0]);
    if (spawnError != 0) {
        result.launchError = std::string("posix_spawn: ") + std::strerror(spawnError);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        if (inPipe[1] >= 0)
            ::close(inPipe[1]);
        return result;
    }
    result.launched = true;

    int inFd = inPipe[1];
    size_t inDone = 0;
    const std::string input = options.standardInput.value_or("");
    if (inFd >= 0) {
        ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
        // For empty input the write end is closed at once so the child sees end of file
        // immediately.
        if (input.empty()) {
            ::close(inFd);
            inFd = -1;
        }
    }

    const auto start = Clock::now();
    std::optional<Clock::time_point> exitedAt;
    bool reaped = false;
    int status = 0;
    int outFd = outPipe[0], errFd = errPipe[0];
    bool killed = false;
    std::optional<Clock::time_point> killedAt;
    // The loop runs while either output is still open; input is served alongside but doesn't keep
    // the loop alive.
    while (outFd >= 0 || errFd >= 0) {
        // Reaping is polled each round so that the exit grace period below can start.
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            exitedAt = Clock::now();
        }
        // A grandchild still holding the pipes must not keep us here.
        if (exitedAt && secondsSince(*exitedAt) > 1.0)
            break;
        // After a kill, two seconds are allowed for the pipes to close before the loop gives up on
        // them. With timeoutSeconds 30, a child that exits at 0.2 s while a grandchild keeps
        // stdout open ends the loop near 1.2 s through the check above.
        if (killedAt && secondsSince(*killedAt) > 2.0)
            break;
        // At the deadline the whole group gets SIGKILL, only once; the negative pid addresses the
        // group set up by resetSignals.
        if (!killed && secondsSince(start) > options.timeoutSeconds) {
            ::kill(-pid, SIGKILL);
            killed = true;
            killedAt = Clock::now();
            result.timedOut = true;
        }
        pollfd fds[3];
        int count = 0;
        if (outFd >= 0)
            fds[count++] = {outFd, POLLIN, 0};
        if (errFd >= 0)
            fds[count++] = {errFd, POLLIN, 0};
        if (inFd >= 0)
            fds[count++] = {inFd, POLLOUT, 0};
        // The 50 ms poll timeout makes the exit and deadline checks above run at least that often,
        // even when no descriptor is ready.
        const int ready = ::poll(fds, static_cast<nfds_t>(count), 50);
        if (ready <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            // A closed reader shows as POLLERR, which makes this write fail with EPIPE and closes
            // the input; EAGAIN and EINTR just retry on a later round.
            if (fds[i].fd == inFd) {
                const ssize_t n = writeNoSignal(inFd, input.data() + inDone, input.size() - inDone);
                if (n > 0)
                    inDone += static_cast<size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || inDone >= input.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buffer[65536];
            // POLLHUP also sets revents; the read then returns 0, which closes that output.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fds[i].fd == outFd ? result.standardOutput : result.standardError).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Zero means end of file; any error other than EINTR and EAGAIN also ends that
                // stream.
                if (fds[i].fd == outFd) {
                    ::close(outFd);
                    outFd = -1;
                } else {
                    ::close(errFd);
                    errFd = -1;
                }
            }
        }
    }
    // Descriptors still open here are the ones the grace or kill timers abandoned.
    for (int fd : {outFd, errFd, inFd})
        if (fd >= 0)
            ::close(fd);
    if (!reaped) {
        // The loop may have ended on the grace timer before the deadline, so the child is killed
        // only if the deadline has actually passed.
        if (!killed && secondsSince(start) > options.timeoutSeconds) {
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
        }
        // The pipes are closed; whatever is left finishes or is killed now.
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            // Any waitpid error other than EINTR ends the wait, leaving status as it was.
            if (r == pid || (r < 0 && errno != EINTR))
                break;
            // Past the deadline the group is killed, and the blocking waitpid then reaps the child
            // that SIGKILL ends.
            if (secondsSince(start) > options.timeoutSeconds) {
                ::kill(-pid, SIGKILL);
                result.timedOut = true;
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    decodeStatus(status, result.exitCode, result.terminationSignal);
    return result;
}

BackgroundCommand::BackgroundCommand(const std::vector<std::string>& argvIn, const CommandOptions& options)
{
    if (argvIn.empty()) {
        m_launchError = "empty command";
        return;
    }
    auto env = buildEnvironment(options);
    const auto executable = findExecutable(argvIn[0], env.path ? env.path : std::optional<std::string>("/usr/bin:/bin"));
    if (!executable) {
        m_launchError = "not found: " + argvIn[0];
        return;
    }
    // The folder is made only once the executable is known. The stdout and stderr files inside it
    // are created by the child's own opens, truncated and with mode 0600.
    m_dir = std::make_unique<TempDir>("tidewatch-bg");
    std::vector<std::string> argv = argvIn;
    auto argvPtrs = argvPointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_dir->file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, m_dir->file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    resetSignals(&attr);
    const int spawnError = posix_spawn(&m_pid, executable->c_str(), &actions, &attr, argvPtrs.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawnError != 0) {
        // -1 makes launched() false and keeps hasExited, signalGroup and the destructor from
        // touching any process.
        m_pid = -1;
        m_launchError = std::string("posix_spawn: ") + std::strerror(spawnError);
    }
}

BackgroundCommand::~BackgroundCommand()
{
    // The kill and the blocking wait run before the members are destroyed, so the child is gone
    // before m_dir deletes its output files.
    if (m_pid > 0 && !m_reaped) {
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        // Retried only on EINTR; any other error ends the wait.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool BackgroundCommand::hasExited()
{
    // An unlaunched command counts as exited, so waits on it return at once.
    if (m_pid <= 0)
        return true;
    if (m_reaped)
        return true;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_reaped = true;
        decodeStatus(status, m_exitCode, m_signal);
    }
    return m_reaped;
}

bool BackgroundCommand::waitForExit(double timeoutSeconds)
{
    // The timeout is truncated to whole milliseconds. hasExited runs every 10 ms, and at least
    // once even with a zero timeout.
    return waitUntil([this] { return hasExited(); },
                     std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000)),
                     std::chrono::milliseconds(10));
}

void BackgroundCommand::signalGroup(int signal)
{
    // Nothing is sent once the child is reaped, since its pid and group ID may then belong to
    // another process.
    if (m_pid > 0 && !m_reaped)
        ::kill(-m_pid, signal);
}

std::string BackgroundCommand::standardOutput() const
{
    // Reads whatever the child has written so far; empty when the file is missing or no folder was
    // made.
    return m_dir ? readFile(m_dir->file("stdout")).value_or("") : std::string();
}

std::string BackgroundCommand::standardError() const
{
    return m_dir ? readFile(m_dir->file("stderr")).value_or("") : std::string();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so it gets a first chance even when timeout
        // is zero and one last test after each sleep.
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
}

int openDescriptorCount()
{
    int count = 0;
    // Counts through the Linux /proc listing; -1 when it can't be opened.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; descriptor names are digits, so no real entry starts with a dot.
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1; // the listing's own descriptor
}

SshEffectiveConfig sshEffectiveConfig(const std::string& configPath, const std::string& destination)
{
    // ssh is called by absolute path, so PATH plays no part. The default options give it a
    // 30-second time-out and /dev/null as input.
    const CommandResult result = runCommand({"/usr/bin/ssh", "-G", "-F", configPath, "--", destination});
    SshEffectiveConfig config;
    config.ok = result.succeeded();
    if (!config.ok)
        config.failure = result.describe();
    // Output is parsed even on failure. Each line splits at its first space into key and value,
    // and lines without a space are dropped.
    std::istringstream lines(result.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos)
            config.options.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return config;
}

std::string SshEffectiveConfig::first(const std::string& key) const
{
    const auto found = options.find(key);
    // An absent key yields an empty string, the same as a key whose value is empty.
    return found == options.end() ? std::string() : found->second;
}

void runFewAtATime(std::size_t count, const std::function<void(std::size_t)>& job, int threads)
{
    // Each fetch-and-increment hands out one index, so every index below count runs exactly once
    // across the threads; with threads zero or less nothing runs.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&] {
            // Workers capture by reference; all of them are joined before return, so next, count
            // and job outlive them.
            for (std::size_t i = next++; i < count; i = next++)
                job(i);
        });
    for (std::thread& worker : workers)
        worker.join();
}

} // namespace tw::test
