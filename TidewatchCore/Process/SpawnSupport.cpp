#include "TidewatchCore/Process/SpawnSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace tw::spawn {

ExecVectors::ExecVectors(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<Environment>& environment)
{
    m_argStrings.reserve(arguments.size() + 1);
    m_argStrings.push_back(executable);
    m_argStrings.insert(m_argStrings.end(), arguments.begin(), arguments.end());
    for (std::string& argument : m_argStrings)
        m_argv.push_back(argument.data());
    m_argv.push_back(nullptr);

    const Environment env = environment ? *environment : SubprocessEnv::cleanEnvironment(currentEnvironment());
    m_envStrings.reserve(env.size());
    for (const auto& [key, value] : env)
        m_envStrings.push_back(key + "=" + value);
    for (std::string& entry : m_envStrings)
        m_envp.push_back(entry.data());
    m_envp.push_back(nullptr);
}

namespace {

// The soft open-file limit this process was started with, once raised.
std::atomic<bool> limitRaised{false};
std::atomic<rlim_t> startingSoftLimit{0};

// From the clone to the exec the child runs on this process's memory (and
// the calling thread's errno): only system calls, made directly, so that no
// library code (a sanitizer's interceptor included) runs in it.
#define TIDEWATCH_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

// The kernel's struct sigaction (x86-64 and arm64 alike) and signal set.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr unsigned long kernelSigsetSize = sizeof(unsigned long);

struct ChildStart {
    const ChildLaunch* launch;
    const char* workingDirectory; // null: keep ours
    pid_t parent;
    int reportFd;
    int highestFd;          // where closing one by one stops, without close_range
    bool restoreLimit;
    struct rlimit limit;
};

TIDEWATCH_CHILD_CODE long childCall(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return ::syscall(number, a, b, c, d);
}

[[noreturn]] TIDEWATCH_CHILD_CODE void failChild(int reportFd, int error)
{
    while (childCall(SYS_write, reportFd, reinterpret_cast<long>(&error), sizeof error) < 0 && errno == EINTR) {
    }
    for (;;)
        childCall(SYS_exit_group, 127);
}

TIDEWATCH_CHILD_CODE bool placeStream(int from, int to, const char* nullDevice, int flags)
{
    if (from == ChildStreams::ours)
        return true;
    long fd = from;
    if (fd < 0) {
        fd = childCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(nullDevice), flags | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    if (fd == to)
        return childCall(SYS_fcntl, to, F_SETFD, 0) == 0;
    return childCall(SYS_dup3, fd, to, 0) >= 0;
}

// Closes every descriptor from first to last (inclusive).
TIDEWATCH_CHILD_CODE void closeRange(unsigned first, unsigned last, int highestFd)
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (childCall(SYS_close_range, first, last, 0) == 0)
        return;
#endif
    // A kernel before 5.9: one by one, up to the highest descriptor this process may hold.
    for (long fd = first; fd <= static_cast<long>(last) && fd <= highestFd; ++fd)
        childCall(SYS_close, fd);
}

TIDEWATCH_CHILD_CODE int startChild(void* argument)
{
    const ChildStart& start = *static_cast<const ChildStart*>(argument);
    const ChildLaunch& launch = *start.launch;
    // No handler of the program's may run here: every signal has its default.
    KernelSigaction byDefault{};
    byDefault.handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            childCall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&byDefault), 0, kernelSigsetSize);
    }
    if (launch.grouping == ChildLaunch::Grouping::ownSession) {
        if (childCall(SYS_setsid) < 0)
            failChild(start.reportFd, errno);
    } else {
        childCall(SYS_setpgid, 0, 0);
    }
    if (launch.endsWithParent) {
        if (childCall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM) != 0)
            failChild(start.reportFd, errno);
        // The parent may have gone before the request was made; then nobody would send it.
        if (childCall(SYS_getppid) != start.parent)
            failChild(start.reportFd, ECHILD);
    }
    if (!placeStream(launch.streams.standardInput, STDIN_FILENO, "/dev/null", O_RDONLY)
        || !placeStream(launch.streams.standardOutput, STDOUT_FILENO, "/dev/null", O_WRONLY)
        || !placeStream(launch.streams.standardError, STDERR_FILENO, "/dev/null", O_WRONLY))
        failChild(start.reportFd, errno);
    // Nothing this program holds (nor what its launcher left open) is the
    // child's business; the report pipe closes at the exec by itself.
    if (start.reportFd > STDERR_FILENO) {
        closeRange(STDERR_FILENO + 1, static_cast<unsigned>(start.reportFd) - 1, start.highestFd);
        closeRange(static_cast<unsigned>(start.reportFd) + 1, ~0U, start.highestFd);
    } else {
        closeRange(STDERR_FILENO + 1, ~0U, start.highestFd);
    }
    // Best effort: a limit the child can't have back leaves it ours.
    if (start.restoreLimit)
        childCall(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&start.limit), 0);
    if (start.workingDirectory && childCall(SYS_chdir, reinterpret_cast<long>(start.workingDirectory)) != 0)
        failChild(start.reportFd, errno);
    const unsigned long none = 0;
    childCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kernelSigsetSize);
    childCall(SYS_execve, reinterpret_cast<long>(launch.executable), reinterpret_cast<long>(launch.argv),
              reinterpret_cast<long>(launch.envp));
    failChild(start.reportFd, errno);
}

#undef TIDEWATCH_CHILD_CODE

} // namespace

int forkExec(const ChildLaunch& launch, pid_t& pid)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;

    ChildStart start{&launch, launch.workingDirectory.empty() ? nullptr : launch.workingDirectory.c_str(),
                     ::getpid(), report[1], 0, false, {}};
    struct rlimit current {};
    if (::getrlimit(RLIMIT_NOFILE, &current) == 0) {
        start.highestFd = current.rlim_cur == RLIM_INFINITY || current.rlim_cur > 1u << 30
                              ? 1 << 30
                              : static_cast<int>(current.rlim_cur) - 1;
        if (limitRaised.load()) {
            const rlim_t soft = startingSoftLimit.load();
            start.restoreLimit = true;
            start.limit.rlim_cur = soft < current.rlim_max ? soft : current.rlim_max;
            start.limit.rlim_max = current.rlim_max;
        }
    } else {
        start.highestFd = 1023;
    }

    // The child borrows this process's memory until its exec, as posix_spawn
    // does, rather than copying it: a fork of a large program costs it a
    // copy-on-write fault on every page it touches afterwards. The child runs
    // on a stack of its own while this thread waits.
    constexpr std::size_t stackSize = 64 * 1024;
    const std::unique_ptr<char[]> stack(new char[stackSize]);

    // No handler of ours may run in the child before its exec.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::clone(startChild, stack.get() + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return cloneError;
    }

    // The report pipe closed at the exec; bytes before that are the child's errno.
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return childError != 0 ? childError : EIO;
    }
    pid = child;
    return 0;
}

void raiseOpenFileLimit()
{
    struct rlimit limit {};
    if (limitRaised.load() || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    startingSoftLimit.store(limit.rlim_cur);
    limitRaised.store(true);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace tw::spawn
