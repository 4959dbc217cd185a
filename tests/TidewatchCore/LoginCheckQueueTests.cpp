// The login-check queue with real ssh children. Each host reaches its server
// through a ProxyCommand that greets like an SSH server and then says nothing
// until the test opens the host's gate, so a check stalls exactly as long as
// the test wants and no time-out decides anything.

#include "TidewatchCore/LoginCheckQueue.h"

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
        SSHHostConfig host;
        host.id = Uuid::generate();
        host.aliases = {alias};
        host.hostName = "127.0.0.1";
        host.port = 22;
        return host;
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

} // namespace
