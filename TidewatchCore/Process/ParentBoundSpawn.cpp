#include "TidewatchCore/Process/ParentBoundSpawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tw::spawn {

namespace {

// Never destroyed: the thread must outlive every static destructor, since a
// child it forked ends the moment it does.
struct SpawningThread {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;

    SpawningThread()
    {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [this] { return !jobs.empty(); });
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                job();
            }
        }).detach();
    }
};

SpawningThread& spawningThread()
{
    static SpawningThread* thread = new SpawningThread;
    return *thread;
}

// From the clone to the exec the child runs on this process's memory (and
// the spawning thread's errno): only system calls, made directly, so that no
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

struct ChildStart {
    const char* executable;
    char* const* argv;
    char* const* envp;
    BoundChildStreams streams;
    const char* workingDirectory; // null: keep ours
    pid_t parent;
    int reportFd;
};

TIDEWATCH_CHILD_CODE int startChild(void* argument)
{
    const ChildStart& start = *static_cast<const ChildStart*>(argument);
    // No handler of the program's may run here: every signal has its default.
    KernelSigaction byDefault{};
    byDefault.handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            childCall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&byDefault), 0, kernelSigsetSize);
    }
    childCall(SYS_setpgid, 0, 0);
    if (childCall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM) != 0)
        failChild(start.reportFd, errno);
    // The parent may have gone before the request was made; then nobody would send it.
    if (childCall(SYS_getppid) != start.parent)
        failChild(start.reportFd, ECHILD);
    if (!placeStream(start.streams.standardInput, STDIN_FILENO, "/dev/null", O_RDONLY)
        || !placeStream(start.streams.standardOutput, STDOUT_FILENO, "/dev/null", O_WRONLY)
        || !placeStream(start.streams.standardError, STDERR_FILENO, "/dev/null", O_WRONLY))
        failChild(start.reportFd, errno);
    if (start.workingDirectory && childCall(SYS_chdir, reinterpret_cast<long>(start.workingDirectory)) != 0)
        failChild(start.reportFd, errno);
    const unsigned long none = 0;
    childCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kernelSigsetSize);
    childCall(SYS_execve, reinterpret_cast<long>(start.executable), reinterpret_cast<long>(start.argv),
              reinterpret_cast<long>(start.envp));
    failChild(start.reportFd, errno);
}

#undef TIDEWATCH_CHILD_CODE

} // namespace

void runOnSpawningThread(const std::function<void()>& job)
{
    SpawningThread& thread = spawningThread();
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    {
        std::lock_guard lock(thread.mutex);
        thread.jobs.emplace_back([&] {
            job();
            std::lock_guard doneLock(doneMutex);
            done = true;
            doneWake.notify_one();
        });
    }
    thread.wake.notify_one();
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

int forkExecBoundToParent(const std::string& executable, char* const* argv, char* const* envp,
                          const BoundChildStreams& streams, const std::string& workingDirectory, pid_t& pid)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;

    // The child borrows this process's memory until its exec, as posix_spawn
    // does, rather than copying it: a fork of a large program costs it a
    // copy-on-write fault on every page it touches afterwards. Only this
    // thread ever uses the stack, and it waits while the child runs on it.
    alignas(64) static char childStack[64 * 1024];
    ChildStart start{executable.c_str(), argv, envp, streams,
                     workingDirectory.empty() ? nullptr : workingDirectory.c_str(), ::getpid(), report[1]};

    // No handler of ours may run in the child before its exec.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::clone(startChild, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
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

} // namespace tw::spawn
