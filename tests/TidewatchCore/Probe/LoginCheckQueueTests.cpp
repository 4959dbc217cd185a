// The login-check queue with real ssh children. Each host reaches its server
// through a ProxyCommand that greets like an SSH server and then says nothing
// until the test opens the host's gate, so a check stalls exactly as long as
// the test wants and no time-out decides anything. The tries with short
// deadlines run on tries the test answers itself, in place of ssh: whether
// a try ran out is the test's answer, not the clock's.

#include "TidewatchCore/Probe/LoginCheckQueue.h"

#include "support/ProcessTable.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace tw;
using namespace std::chrono_literals;

namespace {

// Generous: only a broken queue ever waits this long.
constexpr auto patience = 120s;
// A check that nothing but its gate ends.
constexpr double noTimeOut = 3600;

// Sends an SSH banner (past it, ssh waits without a time-out of its own) and
// holds until the file $1 appears. It also gives up once its folder or its
// ssh is gone, or after five minutes, so a test that fails leaves nothing behind.
constexpr const char* gateScript =
    "#!/bin/sh\n"
    "printf 'SSH-2.0-OpenSSH_9.9 gate\\r\\n'\n"
    "i=0\n"
    "while [ ! -e \"$1\" ] && [ -d \"${1%/*}\" ] && kill -0 $PPID 2>/dev/null && [ $i -lt 6000 ]; do\n"
    "  sleep 0.05; i=$((i + 1))\n"
    "done\n";

SSHHostConfig hostNamed(const std::string& alias)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {alias};
    host.hostName = "127.0.0.1";
    host.port = 22;
    return host;
}

// Hosts whose ssh waits at a gate of their own; opening the gate ends the
// proxy, and ssh fails at once with its own message.
class GatedHosts {
public:
    GatedHosts()
    {
        EXPECT_TRUE(m_dir.write("gate", gateScript, 0755));
    }

    SSHHostConfig add(const std::string& alias)
    {
        m_config += "Host " + alias + "\n    HostName 127.0.0.1\n    ProxyCommand " + m_dir.file("gate") + " "
                    + gatePath(alias) + "\n    UserKnownHostsFile /dev/null\n\n";
        EXPECT_TRUE(m_dir.write("config", m_config));
        return hostNamed(alias);
    }

    void open(const std::string& alias) { EXPECT_TRUE(m_dir.write("open-" + alias, "")); }
    std::string configPath() const { return m_dir.file("config"); }

    LoginCheckQueue::Check check(const SSHHostConfig& host) const
    {
        return {host.id, host, configPath(), noTimeOut};
    }

    // The ssh children of this process that are checking alias now.
    static std::size_t checksRunning(const std::string& alias)
    {
        std::size_t count = 0;
        for (const test::ProcessInfo& child : test::childrenOf(::getpid())) {
            if (child.name != "ssh" || child.isZombie())
                continue;
            const auto argv = test::processCommandLine(child.pid);
            if (argv && argv->size() >= 2 && (*argv)[argv->size() - 2] == alias)
                ++count;
        }
        return count;
    }

private:
    std::string gatePath(const std::string& alias) const { return m_dir.file("open-" + alias); }

    test::TempDir m_dir;
    std::string m_config;
};

// The verdicts a queue handed on, as they came.
class Verdicts {
public:
    LoginCheckQueue::VerdictHandler handler()
    {
        return [this](const Uuid& key, SSHAuthResult verdict) {
            std::lock_guard lock(m_mutex);
            m_byKey.emplace(key, std::move(verdict));
            m_changed.notify_all();
        };
    }

    bool waitFor(const Uuid& key)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return m_byKey.count(key) > 0; });
    }

    std::optional<SSHAuthResult> of(const Uuid& key)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_byKey.find(key);
        return found == m_byKey.end() ? std::nullopt : std::optional<SSHAuthResult>(found->second);
    }

    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_byKey.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<Uuid, SSHAuthResult> m_byKey;
};

// Tries that the test ends: each waits until the test answers it, so what
// the queue starts next follows from the answers alone.
class ScriptedTries {
public:
    struct Started {
        std::string alias;
        double deadlineSeconds = 0;
        bool operator==(const Started&) const = default;
    };

    ScriptedTries() = default;
    ScriptedTries(const ScriptedTries&) = delete;
    ScriptedTries& operator=(const ScriptedTries&) = delete;
    // Ends every try still waiting, so no thread of the queue waits on after the test.
    ~ScriptedTries()
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
        m_shared->changed.notify_all();
    }

    LoginCheckQueue::TryRunner runner() const
    {
        return [shared = m_shared](const LoginCheckQueue::Check& check, double deadlineSeconds) {
            std::unique_lock lock(shared->mutex);
            const std::size_t index = shared->started.size();
            shared->started.push_back({check.host.primaryAlias(), deadlineSeconds});
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->closed || shared->answers.count(index) > 0; });
            return shared->closed ? ranOut() : shared->answers.at(index);
        };
    }

    // The index-th try to start, once it has started.
    std::optional<Started> started(std::size_t index) const
    {
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->changed.wait_for(lock, patience, [&] { return m_shared->started.size() > index; }))
            return std::nullopt;
        return m_shared->started[index];
    }
    std::size_t startedCount() const
    {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->started.size();
    }

    void answer(std::size_t index, SSHAuthResult result)
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->answers.emplace(index, std::move(result));
        m_shared->changed.notify_all();
    }
    void runOut(std::size_t index) { answer(index, ranOut()); }

    static SSHAuthResult ranOut() { return {false, "SSH 握手超时", std::nullopt, true}; }
    static SSHAuthResult loggedIn() { return {true, "Ed25519 免密认证通过", "box\\me"}; }
    static SSHAuthResult refused() { return {false, "Permission denied (publickey).", std::nullopt}; }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Started> started;
        std::map<std::size_t, SSHAuthResult> answers;
        bool closed = false;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// A check whose whole time-out is 8 s and whose first try gets firstTry.
LoginCheckQueue::Check checkOf(const SSHHostConfig& host, std::optional<double> firstTry,
                               LoginCheckQueue::Urgency urgency = LoginCheckQueue::Urgency::due)
{
    LoginCheckQueue::Check check{host.id, host, "/nonexistent/config", 8.0, urgency};
    check.firstTrySeconds = firstTry;
    return check;
}

class LoginCheckQueueTest : public testing::Test {
protected:
    test::TempHome home;
    GatedHosts hosts;
    Verdicts verdicts;
};

TEST_F(LoginCheckQueueTest, AHostHasOneCheckAtATime)
{
    const SSHHostConfig box = hosts.add("box");
    LoginCheckQueue queue(verdicts.handler());

    ASSERT_TRUE(queue.enqueue(hosts.check(box)));
    ASSERT_TRUE(test::waitUntil([] { return GatedHosts::checksRunning("box") == 1; }, patience));
    // Asked for again while it runs: refused, and no second ssh.
    EXPECT_FALSE(queue.enqueue(hosts.check(box)));
    EXPECT_TRUE(queue.isPending(box.id));
    EXPECT_EQ(GatedHosts::checksRunning("box"), 1u);

    hosts.open("box");
    ASSERT_TRUE(verdicts.waitFor(box.id));
    const auto verdict = verdicts.of(box.id);
    EXPECT_FALSE(verdict->verified);
    EXPECT_FALSE(verdict->message.empty());
    EXPECT_FALSE(queue.isPending(box.id));

    // Free again once its verdict is out.
    ASSERT_TRUE(queue.enqueue(hosts.check(box)));
    queue.waitUntilIdle();
    EXPECT_EQ(verdicts.count(), 2u);
    EXPECT_FALSE(queue.isPending(box.id));
}

TEST_F(LoginCheckQueueTest, AStalledCheckHoldsUpOnlyTheChecksBehindIt)
{
    const SSHHostConfig stalled = hosts.add("stalled");
    const SSHHostConfig waiting = hosts.add("waiting");
    const SSHHostConfig quick = hosts.add("quick");
    hosts.open("quick");
    hosts.open("waiting");
    LoginCheckQueue queue(verdicts.handler(), 2);

    ASSERT_TRUE(queue.enqueue(hosts.check(stalled)));
    ASSERT_TRUE(queue.enqueue(hosts.check(quick)));
    ASSERT_TRUE(queue.enqueue(hosts.check(waiting)));
    // The second child takes the checks behind the stalled one, one after the other.
    ASSERT_TRUE(verdicts.waitFor(quick.id));
    ASSERT_TRUE(verdicts.waitFor(waiting.id));
    EXPECT_TRUE(queue.isPending(stalled.id));
    EXPECT_FALSE(verdicts.of(stalled.id));
    EXPECT_EQ(GatedHosts::checksRunning("stalled"), 1u);

    hosts.open("stalled");
    ASSERT_TRUE(verdicts.waitFor(stalled.id));
    EXPECT_FALSE(queue.isPending(stalled.id));
}

TEST_F(LoginCheckQueueTest, NoMoreChecksRunThanItsBound)
{
    std::vector<SSHHostConfig> boxes;
    LoginCheckQueue queue(verdicts.handler(), 2);
    for (int i = 0; i < 5; ++i) {
        boxes.push_back(hosts.add("box" + std::to_string(i)));
        ASSERT_TRUE(queue.enqueue(hosts.check(boxes.back())));
    }
    std::size_t peak = 0;
    const auto running = [&] {
        std::size_t count = 0;
        for (const SSHHostConfig& box : boxes)
            count += GatedHosts::checksRunning(box.primaryAlias());
        peak = std::max(peak, count);
        return count;
    };
    ASSERT_TRUE(test::waitUntil([&] { return running() == 2; }, patience));
    // First come, first served.
    EXPECT_FALSE(queue.isWaiting(boxes[0].id));
    EXPECT_FALSE(queue.isWaiting(boxes[1].id));
    EXPECT_TRUE(queue.isWaiting(boxes[4].id));
    EXPECT_TRUE(queue.isPending(boxes[4].id));
    // Each gate opened lets the next check in, never more than two at once.
    for (const SSHHostConfig& box : boxes) {
        ASSERT_TRUE(test::waitUntil([&] { return GatedHosts::checksRunning(box.primaryAlias()) == 1; }, patience))
            << box.primaryAlias();
        running();
        hosts.open(box.primaryAlias());
        ASSERT_TRUE(verdicts.waitFor(box.id)) << box.primaryAlias();
        running();
    }
    queue.waitUntilIdle();
    EXPECT_EQ(verdicts.count(), boxes.size());
    EXPECT_EQ(peak, 2u);
}

// Checks of three urgencies on a queue of four children, of which a due
// check may take three and one after a time-out two: the hanging ones never
// keep a more urgent check waiting.
TEST_F(LoginCheckQueueTest, TheMostUrgentCheckRunsFirstAndFindsAChildFree)
{
    using Urgency = LoginCheckQueue::Urgency;
    // Every host before any check starts: ssh must not read the file while it is rewritten.
    std::map<std::string, SSHHostConfig> known;
    for (const char* alias : {"late0", "late1", "late2", "due0", "due1", "opened"})
        known[alias] = hosts.add(alias);
    LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{4, 3, 2});
    const auto enqueue = [&](const std::string& alias, Urgency urgency) {
        const SSHHostConfig host = known.at(alias);
        LoginCheckQueue::Check check = hosts.check(host);
        check.urgency = urgency;
        EXPECT_TRUE(queue.enqueue(check));
        return host;
    };
    const auto runningNow = [](const std::vector<std::string>& aliases) {
        return test::waitUntil([&] {
            return std::all_of(aliases.begin(), aliases.end(),
                               [](const std::string& alias) { return GatedHosts::checksRunning(alias) == 1; });
        }, patience);
    };

    const SSHHostConfig late0 = enqueue("late0", Urgency::afterTimeOut);
    const SSHHostConfig late1 = enqueue("late1", Urgency::afterTimeOut);
    const SSHHostConfig late2 = enqueue("late2", Urgency::afterTimeOut);
    ASSERT_TRUE(runningNow({"late0", "late1"}));
    EXPECT_TRUE(queue.isWaiting(late2.id)) << "checks after a time-out take two children at most";

    const SSHHostConfig due0 = enqueue("due0", Urgency::due);
    const SSHHostConfig due1 = enqueue("due1", Urgency::due);
    ASSERT_TRUE(runningNow({"due0"}));
    EXPECT_TRUE(queue.isWaiting(due1.id)) << "due checks start only while fewer than three run";

    // Three hang; the one whose port just opened still gets the fourth child at once.
    hosts.open("opened");
    const SSHHostConfig opened = enqueue("opened", Urgency::portOpened);
    ASSERT_TRUE(verdicts.waitFor(opened.id));
    EXPECT_EQ(verdicts.count(), 1u);

    // A child freed goes to the waiting due check before the one after a time-out.
    hosts.open("late0");
    ASSERT_TRUE(verdicts.waitFor(late0.id));
    ASSERT_TRUE(runningNow({"due1"}));
    EXPECT_TRUE(queue.isWaiting(late2.id));

    // Its port went and came back meanwhile: it goes first now.
    EXPECT_TRUE(queue.raiseUrgency(late2.id, Urgency::portOpened));
    ASSERT_TRUE(runningNow({"late2"}));
    EXPECT_FALSE(queue.raiseUrgency(late2.id, Urgency::portOpened)) << "it no longer waits";

    for (const char* alias : {"late1", "late2", "due0", "due1"})
        hosts.open(alias);
    queue.waitUntilIdle();
    EXPECT_EQ(verdicts.count(), 6u);
}

TEST_F(LoginCheckQueueTest, AClosedQueueStartsNothingMore)
{
    const SSHHostConfig running = hosts.add("running");
    const SSHHostConfig queued = hosts.add("queued");
    hosts.open("queued");
    LoginCheckQueue queue(verdicts.handler(), 1);
    ASSERT_TRUE(queue.enqueue(hosts.check(running)));
    ASSERT_TRUE(queue.enqueue(hosts.check(queued)));
    ASSERT_TRUE(test::waitUntil([] { return GatedHosts::checksRunning("running") == 1; }, patience));

    queue.close();
    EXPECT_FALSE(queue.isWaiting(queued.id));
    EXPECT_FALSE(queue.enqueue(hosts.check(queued)));
    hosts.open("running");
    queue.waitUntilIdle();
    EXPECT_EQ(GatedHosts::checksRunning("queued"), 0u);
    EXPECT_EQ(verdicts.count(), 0u) << "a verdict after the close goes nowhere";
}

TEST_F(LoginCheckQueueTest, AQueueThatGoesAwayLeavesItsRunningCheckAndDropsTheRest)
{
    const SSHHostConfig running = hosts.add("running");
    const SSHHostConfig queued = hosts.add("queued");
    hosts.open("queued");
    auto calls = std::make_shared<std::atomic<int>>(0);
    {
        LoginCheckQueue queue([calls](const Uuid&, SSHAuthResult) { ++*calls; }, 1);
        ASSERT_TRUE(queue.enqueue(hosts.check(running)));
        ASSERT_TRUE(queue.enqueue(hosts.check(queued)));
        ASSERT_TRUE(test::waitUntil([] { return GatedHosts::checksRunning("running") == 1; }, patience));
        // Going away does not wait for a check that only its gate ends.
    }
    hosts.open("running");
    ASSERT_TRUE(test::waitUntil([] { return GatedHosts::checksRunning("running") == 0; }, patience));
    EXPECT_EQ(GatedHosts::checksRunning("queued"), 0u);
    EXPECT_EQ(*calls, 0);
}

// The deadlines of a check's tries when every try runs out: a short first
// try, four times as long, then the whole time-out; the last one's time-out
// is the verdict.
TEST(LoginCheckQueueTries, EachTryThatRunsOutIsFollowedByALongerOneUpToTheWholeTimeOut)
{
    struct Case {
        const char* name;
        std::optional<double> firstTry;
        std::optional<double> timeOut; // none: the host's default, max(ConnectTimeout, 3) + 5
        std::vector<double> deadlines;
    };
    const Case cases[] = {
        {"one try without a first deadline", std::nullopt, 8.0, {8.0}},
        {"short, four times, whole", 0.5, 8.0, {0.5, 2.0, 8.0}},
        {"four times would pass the whole", 3.0, 8.0, {3.0, 8.0}},
        {"as long as the whole", 8.0, 8.0, {8.0}},
        {"longer than the whole", 20.0, 8.0, {8.0}},
        {"the host's own time-out", 0.4, std::nullopt, {0.4, 1.6, 8.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTries tries;
        Verdicts verdicts;
        LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{1, 1, 1}, tries.runner());
        const SSHHostConfig box = hostNamed("box");
        LoginCheckQueue::Check check = checkOf(box, c.firstTry);
        check.timeoutSeconds = c.timeOut;
        ASSERT_TRUE(queue.enqueue(check));
        for (std::size_t i = 0; i < c.deadlines.size(); ++i) {
            const auto started = tries.started(i);
            ASSERT_TRUE(started);
            EXPECT_DOUBLE_EQ(started->deadlineSeconds, c.deadlines[i]) << "try " << i;
            EXPECT_EQ(verdicts.count(), 0u) << "a try that ran out is no verdict";
            EXPECT_TRUE(queue.isPending(box.id));
            EXPECT_FALSE(queue.enqueue(check)) << "still one check of the host";
            tries.runOut(i);
        }
        ASSERT_TRUE(verdicts.waitFor(box.id));
        EXPECT_TRUE(verdicts.of(box.id)->timedOut);
        queue.waitUntilIdle();
        EXPECT_EQ(tries.startedCount(), c.deadlines.size());
        EXPECT_FALSE(queue.isPending(box.id));
    }
}

// On one child: the first tries of every host before anyone's second, the
// second tries before the last, and a verdict that comes within a try's
// deadline handed on at once.
TEST(LoginCheckQueueTries, ALaterTryWaitsBehindEveryFirstTry)
{
    using Started = ScriptedTries::Started;
    ScriptedTries tries;
    Verdicts verdicts;
    LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{1, 1, 1}, tries.runner());
    std::map<std::string, SSHHostConfig> hosts;
    for (const char* alias : {"stall0", "stall1", "works", "late", "denies"})
        hosts[alias] = hostNamed(alias);
    for (const char* alias : {"stall0", "stall1", "works"})
        ASSERT_TRUE(queue.enqueue(checkOf(hosts[alias], 0.5)));

    ASSERT_EQ(tries.started(0), (Started{"stall0", 0.5}));
    tries.runOut(0);
    ASSERT_EQ(tries.started(1), (Started{"stall1", 0.5}));
    EXPECT_TRUE(queue.isWaiting(hosts["stall0"].id));
    // Asked for while the others wait for their second tries: it goes before them.
    ASSERT_TRUE(queue.enqueue(checkOf(hosts["late"], 0.5)));
    tries.runOut(1);
    ASSERT_EQ(tries.started(2), (Started{"works", 0.5}));
    tries.answer(2, ScriptedTries::loggedIn());
    ASSERT_TRUE(verdicts.waitFor(hosts["works"].id));
    EXPECT_TRUE(verdicts.of(hosts["works"].id)->verified);
    EXPECT_FALSE(queue.isPending(hosts["works"].id));
    ASSERT_EQ(tries.started(3), (Started{"late", 0.5}));
    tries.runOut(3);

    // The second tries, in the order the first ones ran out; a host asked for
    // meanwhile has its first try before them all.
    ASSERT_EQ(tries.started(4), (Started{"stall0", 2.0}));
    ASSERT_TRUE(queue.enqueue(checkOf(hosts["denies"], 0.5)));
    tries.runOut(4);
    ASSERT_EQ(tries.started(5), (Started{"denies", 0.5}));
    tries.answer(5, ScriptedTries::refused());
    ASSERT_TRUE(verdicts.waitFor(hosts["denies"].id));
    EXPECT_FALSE(verdicts.of(hosts["denies"].id)->verified) << "a refusal within the deadline is a verdict";
    ASSERT_EQ(tries.started(6), (Started{"stall1", 2.0}));
    tries.runOut(6);
    ASSERT_EQ(tries.started(7), (Started{"late", 2.0}));
    tries.runOut(7);

    // Then the last tries, with the whole time-out.
    ASSERT_EQ(tries.started(8), (Started{"stall0", 8.0}));
    tries.runOut(8);
    ASSERT_TRUE(verdicts.waitFor(hosts["stall0"].id));
    EXPECT_TRUE(verdicts.of(hosts["stall0"].id)->timedOut);
    ASSERT_EQ(tries.started(9), (Started{"stall1", 8.0}));
    tries.answer(9, ScriptedTries::loggedIn());
    ASSERT_EQ(tries.started(10), (Started{"late", 8.0}));
    tries.runOut(10);
    queue.waitUntilIdle();
    EXPECT_EQ(tries.startedCount(), 11u);
    EXPECT_EQ(verdicts.count(), 5u);
}

// On one child: a host whose server greeted goes ahead of the first tries of
// hosts that accept and never speak, however many of them were asked for
// first, and behind the greeted hosts asked for before it.
TEST(LoginCheckQueueTries, AHostThatGreetedGoesAheadOfHostsThatNeverSpoke)
{
    using Started = ScriptedTries::Started;
    ScriptedTries tries;
    Verdicts verdicts;
    LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{1, 1, 1}, tries.runner());
    std::map<std::string, SSHHostConfig> hosts;
    for (const char* alias : {"silent0", "silent1", "silent2", "web", "db"})
        hosts[alias] = hostNamed(alias);
    const auto enqueue = [&](const char* alias, bool greeted) {
        LoginCheckQueue::Check check = checkOf(hosts[alias], 0.5);
        check.greeted = greeted;
        return queue.enqueue(std::move(check));
    };
    ASSERT_TRUE(enqueue("silent0", false));
    ASSERT_EQ(tries.started(0), (Started{"silent0", 0.5}));
    ASSERT_TRUE(enqueue("silent1", false));
    ASSERT_TRUE(enqueue("silent2", false));
    ASSERT_TRUE(enqueue("web", true));
    ASSERT_TRUE(enqueue("db", true));

    const char* order[] = {"web", "db", "silent1", "silent2"};
    tries.runOut(0);
    for (std::size_t i = 0; i < std::size(order); ++i) {
        ASSERT_EQ(tries.started(i + 1), (Started{order[i], 0.5})) << "try " << i + 1;
        if (std::string(order[i]).rfind("silent", 0) == 0)
            tries.runOut(i + 1);
        else
            tries.answer(i + 1, ScriptedTries::loggedIn());
    }
    ASSERT_TRUE(verdicts.waitFor(hosts["db"].id));
    EXPECT_TRUE(verdicts.of(hosts["web"].id)->verified);
    queue.close();
}

// Later tries run on the children a due check may take, so a host whose port
// has just opened still finds one free; and only such a host moves a later
// try ahead.
TEST(LoginCheckQueueTries, ALaterTryLeavesThePortOpenedChildrenFree)
{
    using Started = ScriptedTries::Started;
    using Urgency = LoginCheckQueue::Urgency;
    ScriptedTries tries;
    Verdicts verdicts;
    LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{2, 1, 1}, tries.runner());
    const SSHHostConfig slow = hostNamed("slow");
    const SSHHostConfig waiting = hostNamed("waiting");
    const SSHHostConfig opened = hostNamed("opened");
    const SSHHostConfig flapped = hostNamed("flapped");

    ASSERT_TRUE(queue.enqueue(checkOf(slow, 0.5)));
    ASSERT_EQ(tries.started(0), (Started{"slow", 0.5}));
    tries.runOut(0);
    ASSERT_EQ(tries.started(1), (Started{"slow", 2.0}));
    // The one due child is taken by the second try.
    ASSERT_TRUE(queue.enqueue(checkOf(waiting, 0.5)));
    EXPECT_TRUE(queue.isWaiting(waiting.id));
    ASSERT_TRUE(queue.enqueue(checkOf(opened, 0.5, Urgency::portOpened)));
    ASSERT_EQ(tries.started(2), (Started{"opened", 0.5}));
    tries.answer(2, ScriptedTries::loggedIn());
    ASSERT_TRUE(verdicts.waitFor(opened.id));

    // flapped's short try runs out; waiting for its second, its port goes
    // and comes back: it goes first. Only a port that opened moves it.
    ASSERT_TRUE(queue.enqueue(checkOf(flapped, 0.5, Urgency::portOpened)));
    ASSERT_EQ(tries.started(3), (Started{"flapped", 0.5}));
    tries.runOut(3);
    ASSERT_TRUE(test::waitUntil([&] { return queue.isWaiting(flapped.id); }, patience));
    EXPECT_TRUE(queue.raiseUrgency(flapped.id, Urgency::due));
    EXPECT_EQ(tries.startedCount(), 4u) << "a later try of a due host stays behind the first tries";
    EXPECT_TRUE(queue.raiseUrgency(flapped.id, Urgency::portOpened));
    ASSERT_EQ(tries.started(4), (Started{"flapped", 2.0}));
    tries.answer(4, ScriptedTries::loggedIn());
    ASSERT_TRUE(verdicts.waitFor(flapped.id));

    tries.runOut(1);
    ASSERT_EQ(tries.started(5), (Started{"waiting", 0.5})) << "a first try before slow's last";
    tries.answer(5, ScriptedTries::refused());
    ASSERT_EQ(tries.started(6), (Started{"slow", 8.0}));
    tries.runOut(6);
    queue.waitUntilIdle();
    EXPECT_EQ(verdicts.count(), 4u);
}

// The first try's deadline follows how long logins take now: several times
// the recent logins that passed, and the recent checks' look-ups, never less
// than the check's own, and one whole try once that is no longer short.
TEST(LoginCheckQueueTries, TheFirstTryFollowsHowLongLoginsTakeNow)
{
    using Started = ScriptedTries::Started;
    const auto took = [](SSHAuthResult result, std::optional<double> lookup, double whole) {
        result.lookupSeconds = lookup;
        result.tookSeconds = whole;
        return result;
    };
    struct Case {
        const char* name;
        std::vector<SSHAuthResult> before; // answers of earlier checks, one after the other
        double firstTry;
    };
    const Case cases[] = {
        {"nothing known yet", {}, 0.5},
        {"quick logins", {took(ScriptedTries::loggedIn(), 0.01, 0.1)}, 0.5},
        {"three times the median login", {took(ScriptedTries::loggedIn(), 0.01, 1.0)}, 3.0},
        {"half again the slowest",
         {took(ScriptedTries::loggedIn(), 0.01, 0.4), took(ScriptedTries::loggedIn(), 0.01, 0.4),
          took(ScriptedTries::loggedIn(), 0.01, 2.0)},
         3.0},
        {"slow look-ups, whoever's", {took(ScriptedTries::refused(), 0.25, 0.3)}, 1.5},
        {"past the whole time-out: one whole try", {took(ScriptedTries::loggedIn(), 0.01, 4.0)}, 8.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTries tries;
        Verdicts verdicts;
        LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{1, 1, 1}, tries.runner());
        std::size_t index = 0;
        for (const SSHAuthResult& answer : c.before) {
            const SSHHostConfig earlier = hostNamed("earlier" + std::to_string(index));
            ASSERT_TRUE(queue.enqueue(checkOf(earlier, std::nullopt)));
            ASSERT_TRUE(tries.started(index));
            tries.answer(index++, answer);
            ASSERT_TRUE(verdicts.waitFor(earlier.id));
        }
        ASSERT_TRUE(queue.enqueue(checkOf(hostNamed("box"), 0.5)));
        ASSERT_EQ(tries.started(index), (Started{"box", c.firstTry}));
        tries.answer(index, ScriptedTries::refused());
        queue.waitUntilIdle();
    }
}

// A try that a busy machine cut short (its own look-up already took more
// than its deadline allows for) counts against the machine: the host tries
// again at once, fit for the machine now, before the first tries of hosts
// that have never answered, and only once so.
TEST(LoginCheckQueueTries, ATryABusyMachineCutShortTriesAgainBeforeHostsThatNeverAnswered)
{
    using Started = ScriptedTries::Started;
    ScriptedTries tries;
    Verdicts verdicts;
    LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{1, 1, 1}, tries.runner());
    std::map<std::string, SSHHostConfig> hosts;
    for (const char* alias : {"stall", "web", "other"})
        hosts[alias] = hostNamed(alias);
    for (const char* alias : {"stall", "web", "other"})
        ASSERT_TRUE(queue.enqueue(checkOf(hosts[alias], 0.5)));

    // A try whose look-up was quick ran out on the host's account.
    ASSERT_EQ(tries.started(0), (Started{"stall", 0.5}));
    SSHAuthResult quick = ScriptedTries::ranOut();
    quick.lookupSeconds = 1.0 / 64;
    tries.answer(0, quick);
    // One whose look-up alone took nearly half its deadline was the machine's.
    ASSERT_EQ(tries.started(1), (Started{"web", 0.5}));
    SSHAuthResult busy = ScriptedTries::ranOut();
    busy.lookupSeconds = 15.0 / 64;
    tries.answer(1, busy);
    // The median look-up is 1/8 s now: six times that is what the machine needs.
    ASSERT_EQ(tries.started(2), (Started{"web", 0.75}));
    tries.answer(2, busy);
    ASSERT_EQ(tries.started(3), (Started{"other", 1.40625})) << "once only: web waits for its second try now";
    tries.answer(3, ScriptedTries::refused());
    ASSERT_EQ(tries.started(4), (Started{"stall", 5.625}));
    tries.runOut(4);
    ASSERT_EQ(tries.started(5), (Started{"web", 5.625}));
    tries.answer(5, ScriptedTries::loggedIn());
    ASSERT_TRUE(verdicts.waitFor(hosts["web"].id));
    EXPECT_TRUE(verdicts.of(hosts["web"].id)->verified);
    ASSERT_EQ(tries.started(6), (Started{"stall", 8.0}));
    tries.runOut(6);
    queue.waitUntilIdle();
    EXPECT_EQ(verdicts.count(), 3u);
}

// However many checks hang, a forced check finds the child kept for it, a
// host known to work goes before the hosts that have never answered, and a
// waiting check the user asks for moves to the front whatever try it is at.
TEST(LoginCheckQueueTries, AForcedCheckTakesTheChildKeptForIt)
{
    using Started = ScriptedTries::Started;
    using Urgency = LoginCheckQueue::Urgency;
    ScriptedTries tries;
    Verdicts verdicts;
    LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{3, 1, 1, 1}, tries.runner());
    std::map<std::string, SSHHostConfig> hosts;
    for (const char* alias : {"stall0", "stall1", "opened", "fresh", "works", "asked"})
        hosts[alias] = hostNamed(alias);

    ASSERT_TRUE(queue.enqueue(checkOf(hosts["stall0"], 0.5)));
    ASSERT_EQ(tries.started(0), (Started{"stall0", 0.5}));
    ASSERT_TRUE(queue.enqueue(checkOf(hosts["opened"], std::nullopt, Urgency::portOpened)));
    ASSERT_EQ(tries.started(1), (Started{"opened", 8.0}));
    // Both unforced children are taken: the rest wait, the known host first.
    ASSERT_TRUE(queue.enqueue(checkOf(hosts["fresh"], 0.5)));
    ASSERT_TRUE(queue.enqueue(checkOf(hosts["works"], 0.5, Urgency::known)));
    ASSERT_TRUE(queue.enqueue(checkOf(hosts["stall1"], 0.5)));
    EXPECT_EQ(tries.startedCount(), 2u) << "the third child is kept for forced checks";

    ASSERT_TRUE(queue.enqueue(checkOf(hosts["asked"], 0.5, Urgency::forced)));
    ASSERT_EQ(tries.started(2), (Started{"asked", 8.0})) << "a forced check tries with the whole time-out";
    tries.answer(2, ScriptedTries::loggedIn());
    ASSERT_TRUE(verdicts.waitFor(hosts["asked"].id));

    tries.answer(1, ScriptedTries::refused());
    ASSERT_EQ(tries.started(3), (Started{"works", 8.0}));
    tries.answer(3, ScriptedTries::loggedIn());
    tries.runOut(0);
    ASSERT_EQ(tries.started(4), (Started{"fresh", 0.5}));
    tries.runOut(4);
    ASSERT_EQ(tries.started(5), (Started{"stall1", 0.5}));
    // fresh waits for its second try behind stall0's; the user asks for it: it goes at once.
    ASSERT_TRUE(test::waitUntil([&] { return queue.isWaiting(hosts["fresh"].id); }, patience));
    EXPECT_TRUE(queue.raiseUrgency(hosts["fresh"].id, Urgency::forced));
    ASSERT_EQ(tries.started(6), (Started{"fresh", 8.0}));
    tries.answer(6, ScriptedTries::refused());
    tries.runOut(5);
    ASSERT_EQ(tries.started(7), (Started{"stall0", 2.0}));
    tries.answer(7, ScriptedTries::refused());
    ASSERT_EQ(tries.started(8), (Started{"stall1", 2.0}));
    tries.answer(8, ScriptedTries::refused());
    queue.waitUntilIdle();
    EXPECT_EQ(verdicts.count(), 6u);
}

TEST(LoginCheckQueueTries, AShortTryThatRunsOutAfterTheCloseTriesNoMore)
{
    ScriptedTries tries;
    Verdicts verdicts;
    LoginCheckQueue queue(verdicts.handler(), LoginCheckQueue::Limits{1, 1, 1}, tries.runner());
    const SSHHostConfig box = hostNamed("box");
    ASSERT_TRUE(queue.enqueue(checkOf(box, 0.5)));
    ASSERT_TRUE(tries.started(0));
    queue.close();
    tries.runOut(0);
    queue.waitUntilIdle();
    EXPECT_EQ(tries.startedCount(), 1u);
    EXPECT_FALSE(queue.isPending(box.id));
    EXPECT_EQ(verdicts.count(), 0u);
}

} // namespace
