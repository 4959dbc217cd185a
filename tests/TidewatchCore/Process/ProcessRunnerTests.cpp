/*
 * Covers two ways of running a child. runProcess blocks until the child ends or its time-out (the
 * first field of RunOptions) passes, then returns a ProcessResult with both streams, exit code,
 * signal and truncation flags. SupervisedProcess starts a child and calls an exit handler off the
 * caller's thread, while the caller may poll standard error, terminate or wait. The tests check
 * argument passing, time-outs that reach the whole group, stream limits, standard input,
 * environment, inherited descriptors, and that no descriptor or zombie is left.
 */
#include "TidewatchCore/Process/ProcessRunner.h"

#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace tw;
using namespace std::chrono_literals;

namespace {

ProcessSpec shell(const std::string& script)
{
    return ProcessSpec{"/bin/sh", {"-c", script}};
}

// WNOWAIT peeks without reaping and WNOHANG returns at once. With living children waitid leaves
// si_pid at 0, and with no children it fails, so the result is true only when an ended child is
// still waiting to be reaped.
bool hasUnreapedChildren()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(ProcessRunnerTest, CollectsStreamsAndExitStatus)
{
    // {5.0} sets only the time-out. Exit 3 counts as launched but not succeeded, and the two
    // streams are kept apart.
    const ProcessResult result = runProcess(shell("echo out; echo err >&2; exit 3"), {5.0});
    EXPECT_TRUE(result.launched);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.terminationSignal, 0);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
    EXPECT_FALSE(result.succeeded());
}

TEST(ProcessRunnerTest, ArgumentsAreNeverInterpretedByAShell)
{
    // printf repeats the %s| format for each argument, so every argument comes back followed by a
    // bar, with nothing expanded or run.
    const ProcessResult result =
        runProcess(ProcessSpec{"/usr/bin/printf", {"%s|", "$(touch /tmp/tidewatch-never)", "a b", "'\""}});
    EXPECT_EQ(result.standardOutput, "$(touch /tmp/tidewatch-never)|a b|'\"|");
}

TEST(ProcessRunnerTest, InstantExitIsNotATimeout)
{
    const auto start = std::chrono::steady_clock::now();
    // The bound below holds only if runProcess returns when the child ends rather than at the 30 s
    // deadline.
    const ProcessResult result = runProcess(ProcessSpec{"/bin/true", {}}, {30.0});
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.timedOut);
    EXPECT_LT(secondsSince(start), 25.0); // well short of the time-out, however busy the machine
}

TEST(ProcessRunnerTest, LaunchFailureIsReported)
{
    const ProcessResult result = runProcess(ProcessSpec{"/nonexistent/tool", {}}, {1.0});
    EXPECT_FALSE(result.launched);
    EXPECT_NE(result.launchError.find("/nonexistent/tool"), std::string::npos);
    EXPECT_FALSE(result.succeeded());
}

TEST(ProcessRunnerTest, TimeOutEndsTheWholeGroup)
{
    struct Case {
        const char* name;
        std::string script;
        int expectedSignal;
    };
    // The second case ignores TERM, and that carries into the sleeps it starts, so only the KILL
    // after killGraceSeconds ends it. In the third case the background sleep keeps the output pipe
    // open, so reading ends only if the whole group is signalled.
    const Case cases[] = {
        {"plain sleep", "sleep 30", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", SIGKILL},
        {"grandchild holds the pipe", "sleep 30 & sleep 30", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // Long enough for a busy machine to start sh and set its trap before the deadline.
        RunOptions options{2.0};
        options.killGraceSeconds = 0.3;
        const ProcessResult result = runProcess(shell(c.script), options);
        EXPECT_TRUE(result.timedOut);
        // A timed-out child reports exitCode -1, and the whole run lasts about 2.0 + 0.3 s.
        EXPECT_EQ(result.exitCode, -1);
        EXPECT_EQ(result.terminationSignal, c.expectedSignal);
        EXPECT_LT(secondsSince(start), 25.0); // returns after time-out + grace, never after the sleep
    }
    EXPECT_FALSE(hasUnreapedChildren());
}

TEST(ProcessRunnerTest, GrandchildKeepingPipesOpenAfterExitCannotHangTheCaller)
{
    const auto start = std::chrono::steady_clock::now();
    RunOptions options{20.0};
    // After the shell exits, reading goes on for at most 0.2 s more. The background sleep still
    // holds stdout, and without this cap the call would wait for it or for the 20 s time-out.
    options.drainAfterExitSeconds = 0.2;
    const ProcessResult result = runProcess(shell("sleep 30 & echo started"), options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "started\n");
    EXPECT_LT(secondsSince(start), 25.0); // never waits for the grandchild's sleep
}

TEST(ProcessRunnerTest, DrainsLargeOutputOnBothPipes)
{
    // The script writes 2,500,000 bytes to stderr between its two stdout parts. If stderr went
    // unread, the shell would block there and never write the c's. The stderr limit is raised so
    // those bytes stay whole, and stdout must hold all 3,000,000 + 1,500,000 = 4,500,000.
    const ProcessResult result =
        runProcess(shell("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2500000 /dev/zero | tr '\\0' b >&2; "
                         "head -c 1500000 /dev/zero | tr '\\0' c"),
                   RunOptions{.timeoutSeconds = 30.0, .standardErrorLimit = 4'000'000});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput.size(), 4'500'000u);
    EXPECT_EQ(result.standardError.size(), 2'500'000u);
    EXPECT_EQ(result.standardOutput.find('b'), std::string::npos);
}

// A child that floods both pipes is read to its end while what is kept stays
// at the limits: the head of stdout, the tail of stderr.
TEST(ProcessRunnerTest, FloodingChildKeepsOnlyTheLimitsOfEachStream)
{
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // 200 MB are written in all. stdout keeps its first defaultStandardOutputLimit bytes and
    // stderr its last defaultStandardErrorLimit, so the closing "last words" survive.
    const ProcessResult result =
        runProcess(shell("head -c 100000000 /dev/zero; head -c 100000000 /dev/zero >&2; printf 'last words' >&2"),
                   {120.0});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.standardOutput.size(), RunOptions::defaultStandardOutputLimit);
    EXPECT_TRUE(result.standardOutputTruncated);
    EXPECT_EQ(result.standardError.size(), RunOptions::defaultStandardErrorLimit);
    EXPECT_TRUE(result.standardErrorTruncated);
    EXPECT_EQ(result.standardError.substr(result.standardError.size() - 10), "last words");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The kept 16 MiB (and a string's growth) against 200 MB written.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 80 * 1024) << "peak resident size grew by that many KiB";

    const ProcessResult small = runProcess(shell("echo out; echo err >&2"), {30.0});
    EXPECT_FALSE(small.standardOutputTruncated);
    EXPECT_FALSE(small.standardErrorTruncated);
}

TEST(ProcessRunnerTest, PerCallLimitsCutOnUtf8Boundaries)
{
    // "中\n" is four bytes: neither limit falls between two of them.
    RunOptions options{.timeoutSeconds = 30.0, .standardOutputLimit = 10, .standardErrorLimit = 10};
    // Each stream is 400,000 bytes, which is 100,000 whole units. A head limit of 10 would end two
    // bytes into the third character, so stdout keeps 8. The last 10 bytes begin with two trailing
    // bytes of a character; these are dropped, leaving the 9 bytes "\n中\n中\n".
    const ProcessResult result = runProcess(shell("yes 中 | head -c 400000; yes 中 | head -c 400000 >&2"), options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "中\n中\n");
    EXPECT_EQ(result.standardError, "\n中\n中\n");
    EXPECT_TRUE(result.standardOutputTruncated);
    EXPECT_TRUE(result.standardErrorTruncated);

    // A limit of zero keeps nothing and still lets the child finish.
    const ProcessResult none =
        runProcess(shell("head -c 1000000 /dev/zero; exit 4"),
                   RunOptions{.timeoutSeconds = 30.0, .standardOutputLimit = 0, .standardErrorLimit = 0});
    EXPECT_EQ(none.exitCode, 4);
    EXPECT_EQ(none.standardOutput, "");
    // The flag is set because there was output, even though the kept string is empty.
    EXPECT_TRUE(none.standardOutputTruncated);
}

TEST(ProcessRunnerTest, FeedsStandardInput)
{
    ProcessSpec spec{"/bin/cat", {}};
    spec.standardInput = std::string(3'000'000, 'x') + "end";
    // cat echoes as it reads, so all 3,000,003 bytes come back only if input is written while
    // output is drained. Writing all the input first would leave both sides blocked on full pipes.
    const ProcessResult result = runProcess(spec, {30.0});
    EXPECT_EQ(result.standardOutput, *spec.standardInput);

    // A reader that leaves early must not take this process down with SIGPIPE.
    ProcessSpec early{"/bin/sh", {"-c", "head -c 10 >/dev/null"}};
    early.standardInput = std::string(5'000'000, 'y');
    // head stops after 10 bytes, so most of the 5,000,000 cannot be written; the shell still exits
    // 0.
    EXPECT_EQ(runProcess(early, {30.0}).exitCode, 0);
}

TEST(ProcessRunnerTest, StandardInputIsDevNullByDefault)
{
    // With /dev/null, cat meets end-of-file at once, so "done" follows with no cat output.
    const ProcessResult result = runProcess(shell("cat; echo done"), {5.0});
    EXPECT_EQ(result.standardOutput, "done\n");
}

TEST(ProcessRunnerTest, ChildGetsTheCleanEnvironment)
{
    const ProcessResult result = runProcess(shell("echo \"$TERM|$LANG|$HOME\""), {5.0});
    // With no environment given, the child gets the cleaned one: a fixed TERM, the child locale
    // and the account's home.
    EXPECT_EQ(result.standardOutput, "xterm-256color|" + SubprocessEnv::childLocale() + "|" + accountHomeDirectory() + "\n");

    ProcessSpec custom = shell("echo \"${ONLY:-none}|${PATH:-nopath}\"");
    custom.environment = Environment{{"ONLY", "this"}, {"PATH", "/bin"}};
    // A given environment is passed as it is: PATH stays /bin and no fixed prefix is added.
    EXPECT_EQ(runProcess(custom, {5.0}).standardOutput, "this|/bin\n");
}

TEST(ProcessRunnerTest, ChildInheritsOnlyItsStandardStreams)
{
    // Whatever this test process itself leaves inheritable (a CI runner may) is not ours to judge.
    std::set<int> inheritable;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        // The listing's own directory descriptor is left out, since it exists only for this loop.
        if (fd > 2 && fd != dirfd(dir) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            inheritable.insert(fd);
    }
    closedir(dir);

    // Keep a second child's pipes open at the same time: they must not leak into the first.
    std::thread other([] { runProcess(ProcessSpec{"/bin/sleep", {"0.3"}}, {5.0}); });
    // The 50 ms pause lets the other thread's sleep child start, so its pipes are open while ls is
    // spawned.
    std::this_thread::sleep_for(50ms);
    const ProcessResult result = runProcess(ProcessSpec{"/bin/ls", {"-1", "/proc/self/fd"}}, {5.0});
    other.join();
    std::set<int> extra;
    const std::string& out = result.standardOutput;
    // Each line from ls is one descriptor number. Those above 2 that this process did not already
    // leave inheritable count as leaks.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const int fd = std::atoi(out.substr(start, end - start).c_str());
        if (fd > 2 && !inheritable.count(fd))
            extra.insert(fd);
    }
    // Only the descriptor ls opened for the listing itself.
    EXPECT_LE(extra.size(), 1u) << out;
}

TEST(ProcessRunnerTest, TwoHundredChildrenLeaveNoDescriptorsOrZombies)
{
    const int before = test::openDescriptorCount();
    std::vector<std::thread> threads;
    std::atomic<int> timedOut{0};
    std::atomic<int> succeeded{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &timedOut, &succeeded] {
            for (int i = 0; i < 25; ++i) {
                // A run is slow when i % 5 equals t % 5. That is five of each thread's 25 runs, so
                // 8 × 5 = 40 time-outs out of 200. Each slow run sleeps 5 s against a 0.1 s
                // time-out.
                const bool slow = (i % 5) == t % 5;
                RunOptions options{slow ? 0.1 : 10.0};
                options.killGraceSeconds = 0.1;
                const ProcessResult result = runProcess(slow ? shell("sleep 5") : shell("echo $$"), options);
                if (result.timedOut)
                    ++timedOut;
                else if (result.succeeded())
                    ++succeeded;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(timedOut + succeeded, 200);
    EXPECT_EQ(timedOut, 40);
    EXPECT_EQ(test::openDescriptorCount(), before);
    EXPECT_FALSE(hasUnreapedChildren());
}

TEST(SupervisedProcessTest, ReportsExitAndStandardError)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<SupervisedProcess::Exit> exit;
    std::string error;
    auto process = SupervisedProcess::start(
        shell("echo 'first line' >&2; echo 'last line' >&2; exit 255"),
        [&](const SupervisedProcess::Exit& e) {
            std::lock_guard lock(mutex);
            exit = e;
            changed.notify_all();
        },
        &error);
    ASSERT_TRUE(process) << error;
    EXPECT_GT(process->pid(), 0);
    process->waitForExit();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exitCode, 255);
    EXPECT_EQ(exit->standardError, "first line\nlast line\n");
    EXPECT_TRUE(process->hasExited());
}

TEST(SupervisedProcessTest, TerminateReachesAStubbornGroup)
{
    std::atomic<int> signal{0};
    std::string error;
    auto process = SupervisedProcess::start(
        shell("trap '' TERM; echo ready >&2; sleep 30 & while :; do sleep 1; done"),
        [&](const SupervisedProcess::Exit& e) { signal = e.terminationSignal; }, &error);
    ASSERT_TRUE(process) << error;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waiting for "ready" ensures the trap is set before terminate, so the TERM really is ignored.
    while (process->standardErrorSoFar().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process->standardErrorSoFar(), "ready\n");
    // TERM goes first, then KILL after 0.2 s; the handler must see SIGKILL.
    process->terminate(0.2);
    process->waitForExit();
    EXPECT_EQ(signal.load(), SIGKILL);
    EXPECT_FALSE(hasUnreapedChildren());
}

TEST(SupervisedProcessTest, DestructionStopsAndReaps)
{
    const int before = test::openDescriptorCount();
    std::atomic<bool> handled{false};
    {
        std::string error;
        auto process = SupervisedProcess::start(shell("sleep 30"), [&](const SupervisedProcess::Exit&) { handled = true; },
                                                &error);
        ASSERT_TRUE(process) << error;
    }
    // Leaving the scope destroyed the process while sleep 30 was running. By the time the
    // destructor returned, the handler had been called, the child reaped and its descriptors
    // closed.
    EXPECT_TRUE(handled);
    EXPECT_FALSE(hasUnreapedChildren());
    EXPECT_EQ(test::openDescriptorCount(), before);
}

TEST(SupervisedProcessTest, ExitHandlerMayDestroyTheProcess)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::unique_ptr<SupervisedProcess> process;
    std::string error;
    {
        // Holding the mutex while start returns keeps the handler, which takes the same mutex,
        // from resetting process before it has been assigned.
        std::lock_guard lock(mutex);
        process = SupervisedProcess::start(
            shell("exit 0"),
            [&](const SupervisedProcess::Exit&) {
                std::lock_guard handlerLock(mutex);
                // The process is destroyed from inside its own exit handler; the test passes only
                // if that neither hangs nor crashes.
                process.reset();
                done = true;
                changed.notify_all();
            },
            &error);
        ASSERT_TRUE(process) << error;
    }
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return done; }));
    EXPECT_FALSE(process);
}

TEST(SupervisedProcessTest, StartFailureGivesAnError)
{
    std::string error;
    // A null exit handler is accepted.
    auto process = SupervisedProcess::start(ProcessSpec{"/nonexistent/ssh", {}}, nullptr, &error);
    EXPECT_FALSE(process);
    EXPECT_NE(error.find("/nonexistent/ssh"), std::string::npos);
}

TEST(SupervisedProcessTest, KeepsOnlyTheTailOfALongStandardError)
{
    std::string last;
    std::size_t size = 0;
    std::string error;
    // The 4,000,000 x's go to stderr, the bare echo goes to stdout, and "final words\n" (12 bytes)
    // ends stderr. Both the handler's copy and standardErrorSoFar must stay within 256 KiB.
    auto process = SupervisedProcess::start(
        shell("head -c 4000000 /dev/zero | tr '\\0' x >&2; echo; echo 'final words' >&2"),
        [&](const SupervisedProcess::Exit& e) {
            size = e.standardError.size();
            last = e.standardError.substr(e.standardError.size() - 12);
        },
        &error);
    ASSERT_TRUE(process) << error;
    process->waitForExit();
    EXPECT_EQ(last, "final words\n");
    EXPECT_LE(size, 256u * 1024);
    EXPECT_LE(process->standardErrorSoFar().size(), 256u * 1024);
}
