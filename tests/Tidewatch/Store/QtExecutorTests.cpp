// The core's Executor on the Qt event loop, and the background hand-back.

#include "Common/BackgroundWork.h"
#include "Store/QtExecutor.h"
#include "StoreTestSupport.h"

#include "support/SshdFixture.h"
#include "support/TestCommand.h"

#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include <unistd.h>

namespace tw::test {
namespace {

class QtExecutorTest : public ::testing::Test {
protected:
    // The fixture's constructor calls application() so the Qt application exists before any
    // executor, channel or spin helper in the test body is used.
    QtExecutorTest() { application(); }
};

TEST_F(QtExecutorTest, PostsFromAnyThreadRunOnTheMainThreadInOrder)
{
    QtExecutor executor;
    QThread* const mainThread = QThread::currentThread();
    std::vector<int> order;
    bool allOnMain = true;
    std::vector<std::thread> threads;
    // Eight threads each post fifty tasks, 400 in all. Each task records t * 1000 + i, so thread
    // 3's seventh task (i = 7) records 3007, and both numbers can be read back later.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                executor.post([&, t, i] {
                    // The check runs inside the task, so it tests the thread the executor ran it
                    // on, not the thread that posted it.
                    allOnMain = allOnMain && QThread::currentThread() == mainThread;
                    order.push_back(t * 1000 + i);
                });
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Every producer has joined, but the main thread has not yet turned its event loop, so an
    // empty list shows that post only queues.
    EXPECT_TRUE(order.empty()); // nothing runs inside post
    // 400 is 8 threads times 50 tasks; the assertion fails if they never all arrive.
    ASSERT_TRUE(spinUntil([&] { return order.size() == 400; }));
    EXPECT_TRUE(allOnMain);
    // Each thread's tasks keep the order they were posted in.
    for (int t = 0; t < 8; ++t) {
        // last starts at -1 so each thread's first index, 0, passes the EXPECT_GT.
        int last = -1;
        for (const int value : order) {
            // value / 1000 gives back the thread and value % 1000 the index. Tasks from different
            // threads may interleave; only each thread's own order is checked.
            if (value / 1000 != t)
                continue;
            EXPECT_GT(value % 1000, last);
            last = value % 1000;
        }
    }
}

TEST_F(QtExecutorTest, DelayedTasksRunByTheirTimesAndCancelledOnesNever)
{
    QtExecutor executor;
    std::vector<std::string> ran;
    // The tasks are posted out of time order on purpose, so the expected list shows that they run
    // by delay: -1, then 0.02, 0.08 and 0.15, with the cancelled 0.05 task absent.
    executor.postAfter(0.15, [&] { ran.push_back("late"); });
    const Executor::TimerId dropped = executor.postAfter(0.05, [&] { ran.push_back("dropped"); });
    executor.postAfter(0.02, [&] { ran.push_back("early"); });
    // A negative delay comes first in the expected list, ahead of the 0.02 task, so it counts as
    // due at once.
    executor.postAfter(-1, [&] { ran.push_back("at once"); });
    // self is declared before postAfter so the lambda can capture it by reference and read the id
    // assigned once postAfter returns.
    Executor::TimerId self = 0;
    self = executor.postAfter(0.08, [&] {
        executor.cancel(self); // a running task may cancel its own id
        ran.push_back("self");
    });
    executor.cancel(dropped);
    // A second cancel of the same id, and a cancel of an id never handed out, must leave every
    // other timer running.
    executor.cancel(dropped);
    executor.cancel(987654);
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 4; }));
    // Extra spinning after four entries have arrived gives a wrongly kept "dropped" or a repeated
    // "self" time to show up in the comparison.
    spinFor(100);
    EXPECT_EQ(ran, (std::vector<std::string>{"at once", "early", "self", "late"}));
    // self starts at 0, so a non-zero id is told apart from that starting value.
    EXPECT_NE(dropped, 0u);
}

TEST_F(QtExecutorTest, DestroyingTheExecutorDropsWhatItHasNotRun)
{
    bool ran = false;
    {
        QtExecutor executor;
        executor.post([&] { ran = true; });
        executor.postAfter(0.01, [&] { ran = true; });
    }
    // Within 100 ms both the plain post and the 10 ms timer would have come due, so ran staying
    // false shows that the executor's destruction discarded both.
    spinFor(100);
    EXPECT_FALSE(ran);
}

TEST_F(QtExecutorTest, TenBlockingJobsRunAtOnceWhateverTheCoreCount)
{
    QObject receiver;
    // Replies go through a channel bound to receiver. runInBackground runs the first callable off
    // the main thread and hands its return value to the second.
    auto channel = std::make_shared<ReplyChannel>(&receiver);
    std::mutex mutex;
    std::condition_variable allStarted;
    int started = 0;
    std::vector<int> results;
    QThread* const mainThread = QThread::currentThread();
    bool onMain = true;
    for (int i = 0; i < 10; ++i) {
        runInBackground(
            channel,
            [&, i] {
                // Each job waits until all ten are running: a pool smaller than ten never gets there.
                std::unique_lock lock(mutex);
                ++started;
                allStarted.notify_all();
                // Each job returns its own index only if all ten were inside their work at once
                // within five seconds. Otherwise it returns -1, so a pool smaller than ten shows
                // up as a wrong result rather than a hang.
                const bool together =
                    allStarted.wait_for(lock, std::chrono::seconds(5), [&] { return started == 10; });
                return together ? i : -1;
            },
            [&](int result) {
                onMain = onMain && QThread::currentThread() == mainThread;
                results.push_back(result);
            });
    }
    ASSERT_TRUE(spinUntil([&] { return results.size() == 10; }));
    // The extra wait after ten results would let a duplicate delivery raise the count past ten.
    spinFor(50);
    EXPECT_EQ(results.size(), 10u); // each exactly once
    EXPECT_TRUE(onMain);
    // Background jobs finish in no fixed order, so the results are sorted before they are
    // compared.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(QtExecutorTest, AResultForAReceiverThatIsGoneIsDropped)
{
    bool delivered = false;
    std::atomic<bool> workDone{false};
    {
        auto receiver = std::make_unique<QObject>();
        auto channel = std::make_shared<ReplyChannel>(receiver.get());
        runInBackground(
            channel,
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                workDone = true;
                return 1;
            },
            [&](int) { delivered = true; });
        // The owner closes its channel before it dies.
        channel->close();
    }
    // workDone is atomic because the worker thread writes it and the main thread reads it here.
    ASSERT_TRUE(spinUntil([&] { return workDone.load(); }));
    spinFor(100);
    // The work finished after the channel was closed and the receiver destroyed, so its reply
    // never ran.
    EXPECT_FALSE(delivered);

    // Queued but not yet run when the receiver dies: Qt drops it too.
    auto receiver = std::make_unique<QObject>();
    auto channel = std::make_shared<ReplyChannel>(receiver.get());
    std::atomic<bool> posted{false};
    runInBackground(
        channel, [] { return 2; },
        [&](int) { delivered = true; });
    runInBackground(
        channel, [&] { posted = true; return 3; }, [&](int) {});
    while (!posted)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pause gives the first job, which returns at once, time to finish and have its reply
    // queued before the channel closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel->close();
    // The receiver is destroyed right after the close and before the loop spins, while the queued
    // reply is still waiting.
    receiver.reset();
    spinFor(50);
    EXPECT_FALSE(delivered);
}

// Run only as the child of the next test: leaves a job blocked for good and ends.
TEST_F(QtExecutorTest, QuitHelperLeavesAnUntimedJobRunning)
{
    if (!std::getenv("TIDEWATCH_QUIT_HELPER"))
        GTEST_SKIP() << "runs only as the child of AnUntimedJobDoesNotHoldUpTheQuit";
    QObject receiver;
    auto channel = std::make_shared<ReplyChannel>(&receiver);
    auto never = std::make_shared<std::promise<void>>();
    std::atomic<bool> running{false};
    runInBackground(
        channel,
        // The job holds the promise itself, so nothing ever fulfils or breaks it.
        [never, future = never->get_future().share(), &running] {
            running = true;
            future.wait(); // like `tailscale up` waiting without a time-out
            return 0;
        },
        [](int) {});
    // The helper waits until the job is blocked inside future.wait(), then closes the channel and
    // returns. The child process must then exit with that worker still blocked.
    while (!running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    channel->close();
}

TEST_F(QtExecutorTest, AnUntimedJobDoesNotHoldUpTheQuit)
{
    char self[4096] = {};
    // readlink gives the path of the running test binary and adds no terminator. sizeof self - 1
    // keeps the last byte of the zero-filled buffer as the terminator.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    CommandOptions options;
    options.extraEnvironment = {{"TIDEWATCH_QUIT_HELPER", "1"}};
    // The 30 s limit turns a hang at exit into timedOut instead of stalling the suite.
    options.timeoutSeconds = 30;
    const CommandResult result =
        runCommand({self, "--gtest_filter=QtExecutorTest.QuitHelperLeavesAnUntimedJobRunning"}, options);
    EXPECT_FALSE(result.timedOut) << result.describe();
    EXPECT_TRUE(result.succeeded()) << result.describe();
    // The helper really ran its body rather than skipping it.
    EXPECT_NE(result.standardOutput.find("[       OK ] QtExecutorTest.QuitHelperLeavesAnUntimedJobRunning"),
              std::string::npos)
        << result.describe();
}

TEST_F(QtExecutorTest, TheStoresTunnelSupervisorRunsOnTheEventLoop)
{
    TempHome home;
    StoreRig rig(home);
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    // The config gives the alias box the fixture's sshd, so the first parsed host is that server.
    ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("box")));
    AppStore store(false, rig.environment);
    const SSHHostConfig box = store.hosts().at(0);

    AppStoreTestAccess::tunnelManager(store).startTunnel(box, rig.environment.paths.sshConfigPath);
    ASSERT_TRUE(spinUntil([&] {
        const auto found = store.tunnelsByHostID().find(box.id);
        return found != store.tunnelsByHostID().end() && found->second.isRunning;
    }, 20000)) << sshd.log();
    ASSERT_FALSE(store.events().empty());
    // events() is read newest first: after the stop below, front() holds the stop's title instead
    // of the confirmation.
    EXPECT_EQ(store.events().front().title, "后台隧道连接已确认");
    EXPECT_EQ(store.events().front().hostAlias, "box");
    EXPECT_EQ(store.selectedTunnelState().hostID, box.id);
    EXPECT_TRUE(store.selectedTunnelState().isRunning);

    AppStoreTestAccess::tunnelManager(store).stopTunnel(box.id);
    // stopTunnel clears isDesiredActive at once, with no spinning of the loop.
    EXPECT_FALSE(store.tunnelsByHostID().at(box.id).isDesiredActive);
    EXPECT_EQ(store.events().front().title, "保活隧道已手动停止");
}

} // namespace
} // namespace tw::test
