// Many TCP probes on one loop: each target gets exactly the result the single
// probe gives it, as soon as it is known, under signals, past select()'s
// descriptor range and with fewer descriptors than targets.

#include "TidewatchCore/Probe/TCPProbeBatch.h"

#include "support/LoopbackServer.h"
#include "support/NetNamespace.h"
#include "support/SignalStorm.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

using namespace tw;
using namespace std::chrono_literals;
namespace CPS = tw::ConnectionProbeService;
using tw::test::NetNamespace;
using tw::test::TcpTestServer;
using Clock = std::chrono::steady_clock;

namespace {

// Reduces a result to the text the tests compare: open with its banner or "(none)", refused, or
// the unreachable reason; anything neither open nor refused is read as unreachable.
std::string describeOutcome(const TCPProbeResult& result)
{
    if (const auto* open = result.asOpen())
        return "open, banner " + open->banner.value_or("(none)");
    if (result.isRefused())
        return "refused";
    return "unreachable: " + result.asUnreachable()->reason;
}

// One call of the batch handler: which target, its result, and when it came.
struct Finished {
    std::size_t index;
    TCPProbeResult result;
    double seconds; // since the batch started
};

// Runs one batch and records every call of the handler in order.
std::vector<Finished> runBatch(const std::vector<TCPProbeTarget>& targets, const TCPProbeBatch::Options& options = {})
{
    std::vector<Finished> finished;
    const auto start = Clock::now();
    TCPProbeBatch::run(
        targets,
        [&](std::size_t index, TCPProbeResult result) {
            // Entries are appended in call order, so the vector doubles as the order in which
            // results completed.
            finished.push_back({index, std::move(result), std::chrono::duration<double>(Clock::now() - start).count()});
        },
        options);
    return finished;
}

// The results by target index; fails when a target got none or more than one.
std::vector<TCPProbeResult> byIndex(const std::vector<Finished>& finished, std::size_t count)
{
    // Every slot starts as a placeholder unreachable result, so a target that got no result shows
    // up as a mismatch in the later comparisons.
    std::vector<TCPProbeResult> results(count, TCPProbeResult::unreachable("(no result)"));
    std::vector<int> calls(count, 0);
    for (const Finished& entry : finished) {
        EXPECT_LT(entry.index, count);
        // An out-of-range index is reported by the expectation above and skipped so it cannot
        // write past the vectors.
        if (entry.index >= count)
            continue;
        ++calls[entry.index];
        results[entry.index] = entry.result;
    }
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(calls[i], 1) << "target " << i;
    return results;
}

// Position of the target's first result in completion order; finished.size() when it has none,
// which sorts after every real position.
std::size_t positionOf(const std::vector<Finished>& finished, std::size_t index)
{
    for (std::size_t i = 0; i < finished.size(); ++i)
        if (finished[i].index == index)
            return i;
    return finished.size();
}

// Scans /proc/self/fd for the highest open number, skipping the dot entries and the directory's
// own descriptor, which exists only during the scan; with stderr as the floor, an unreadable
// directory yields 2.
int highestOpenDescriptor()
{
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
                highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return highest;
}

// Holds descriptors open (copies of /dev/null) until destroyed.
class HeldDescriptors {
public:
    explicit HeldDescriptors(int count)
    {
        for (int i = 0; i < count; ++i) {
            // Stops at the first failed open, for example at the descriptor limit, so size() can
            // be below count; callers assert the size they need.
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
        }
    }
    ~HeldDescriptors()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    std::size_t size() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
};

} // namespace

// Covers a banner, a refusal, a silent listener, one that closes at once, and the banner server
// again with a 0.1 s timeout, each compared with syncProbeTCP on the same target.
TEST(TCPProbeBatch, EveryTargetGetsWhatTheSingleProbeGivesIt)
{
    TcpTestServer banner(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 batch\r\n"));
    TcpTestServer silent(TcpTestServer::silent());
    TcpTestServer closing({TcpTestServer::Mode::closeAtOnce, {}, "127.0.0.1", 0});
    ASSERT_TRUE(banner.listening() && silent.listening() && closing.listening());
    // A free port with nothing listening, so connecting to it is refused.
    const int refusedPort = test::freeLoopbackPort();

    const std::vector<TCPProbeTarget> targets = {
        {"127.0.0.1", banner.port(), 4.5},
        {"127.0.0.1", refusedPort, 4.5},
        {"127.0.0.1", silent.port(), 4.5},
        {"127.0.0.1", closing.port(), 4.5},
        {"127.0.0.1", banner.port(), 0.1},
    };
    const std::vector<TCPProbeResult> results = byIndex(runBatch(targets), targets.size());

    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE("target " + std::to_string(i));
        const TCPProbeResult single = CPS::syncProbeTCP(targets[i].host, targets[i].port, targets[i].timeoutSeconds);
        EXPECT_EQ(describeOutcome(results[i]), describeOutcome(single));
        // Any result that is not unreachable must carry a round-trip time.
        ASSERT_TRUE(results[i].rttMs() || results[i].isUnreachable());
        if (const auto rtt = results[i].rttMs()) {
            EXPECT_GE(*rtt, 0.0);
        }
    }
    EXPECT_EQ(describeOutcome(results[0]), "open, banner SSH-2.0-OpenSSH_9.9 batch");
    EXPECT_TRUE(results[1].isRefused());
    EXPECT_EQ(describeOutcome(results[2]), "open, banner (none)");
}

TEST(TCPProbeBatch, ResultsComeAsTheyCompleteNotInTargetOrder)
{
    TcpTestServer silent(TcpTestServer::silent());
    ASSERT_TRUE(silent.listening());
    // The silent listener is open only once its 0.9 s greeting wait is over;
    // the refusals are known at once.
    std::vector<TCPProbeTarget> targets = {{"127.0.0.1", silent.port(), 4.5}};
    // Five refused targets come after the silent one, so target order and completion order differ.
    for (int i = 0; i < 5; ++i)
        targets.push_back({"127.0.0.1", test::freeLoopbackPort(), 4.5});

    const std::vector<Finished> finished = runBatch(targets);
    ASSERT_EQ(finished.size(), targets.size());
    // The silent target, listed first, must finish last, after its greeting wait; 0.85 leaves
    // slack below 0.9 s.
    EXPECT_EQ(finished.back().index, 0u);
    EXPECT_EQ(describeOutcome(finished.back().result), "open, banner (none)");
    EXPECT_GE(finished.back().seconds, 0.85);
    for (std::size_t i = 0; i + 1 < finished.size(); ++i)
        EXPECT_TRUE(finished[i].result.isRefused()) << describeOutcome(finished[i].result);
}

TEST(TCPProbeBatch, EachProbeKeepsItsOwnDeadlines)
{
    NetNamespace::run([](NetNamespace& ns) {
        const std::string silent = ns.silentAddress();
        TcpTestServer banner(TcpTestServer::withBanner("SSH-2.0-x\r\n"));
        TcpTestServer quiet(TcpTestServer::silent());
        ASSERT_TRUE(banner.listening() && quiet.listening());
        ns.ip({"route", "add", "unreachable", "10.201.1.0/24"});

        const std::vector<TCPProbeTarget> targets = {
            {silent, 22, 2.5},                          // 0: times out last
            {silent, 2222, 0.5},                        // 1: times out first
            {"127.0.0.1", banner.port(), 4.5},          // 2: open with banner at once
            {"127.0.0.1", quiet.port(), 4.5},           // 3: open without banner after 0.9 s
            {"10.201.1.5", 22, 4.5},                    // 4: the route refuses at once
            {"127.0.0.1", test::freeLoopbackPort(), 4.5}, // 5: refused at once
        };
        const std::vector<Finished> finished = runBatch(targets);
        const std::vector<TCPProbeResult> results = byIndex(finished, targets.size());

        // The expected texts show the timeout in whole seconds, cut down: 2.5 gives 2s and 0.5
        // gives 0s.
        EXPECT_EQ(describeOutcome(results[0]), "unreachable: TCP 22 端口超时 (2s)");
        EXPECT_EQ(describeOutcome(results[1]), "unreachable: TCP 2222 端口超时 (0s)");
        EXPECT_EQ(describeOutcome(results[2]), "open, banner SSH-2.0-x");
        EXPECT_EQ(describeOutcome(results[3]), "open, banner (none)");
        EXPECT_EQ(describeOutcome(results[4]), "unreachable: " + std::string(std::strerror(EHOSTUNREACH)));
        EXPECT_TRUE(results[5].isRefused());

        // The short deadline passes while the long one still runs, and neither
        // holds up the answers that come at once.
        EXPECT_LT(positionOf(finished, 1), positionOf(finished, 0));
        EXPECT_EQ(finished.back().index, 0u);
        for (const std::size_t immediate : {2u, 4u, 5u})
            EXPECT_LT(positionOf(finished, immediate), positionOf(finished, 1)) << "target " << immediate;
        // Slack of 0.02 s and 0.05 s below the 0.5 s and 2.5 s timeouts.
        EXPECT_GE(finished[positionOf(finished, 1)].seconds, 0.48);
        EXPECT_GE(finished.back().seconds, 2.45);
    });
}

TEST(TCPProbeBatch, SignalsDoNotCutAnyWaitShort)
{
    NetNamespace::run([](NetNamespace& ns) {
        const std::string silent = ns.silentAddress();
        TcpTestServer quiet(TcpTestServer::silent());
        ASSERT_TRUE(quiet.listening());
        const std::vector<TCPProbeTarget> targets = {
            {silent, 22, 1.0},
            {"127.0.0.1", quiet.port(), 4.5},
            {"127.0.0.1", test::freeLoopbackPort(), 4.5},
        };
        std::vector<Finished> finished;
        {
            // Signals hit this thread for the whole batch and stop when the storm leaves scope,
            // before the results are checked.
            test::SignalStorm storm(::pthread_self());
            finished = runBatch(targets);
        }
        const std::vector<TCPProbeResult> results = byIndex(finished, targets.size());
        EXPECT_EQ(describeOutcome(results[0]), "unreachable: TCP 22 端口超时 (1s)");
        EXPECT_EQ(describeOutcome(results[1]), "open, banner (none)");
        EXPECT_TRUE(results[2].isRefused());
        // Each wait must still last nearly its full length: 1.0 s for the timeout, 0.9 s for the
        // silent greeting.
        EXPECT_GE(finished[positionOf(finished, 0)].seconds, 0.95);
        EXPECT_GE(finished[positionOf(finished, 1)].seconds, 0.85);
    });
}

TEST(TCPProbeBatch, NamesAreResolvedWhileTheOtherProbesGoOn)
{
    NetNamespace::run([](NetNamespace&) {
        TcpTestServer banner(TcpTestServer::withBanner("SSH-2.0-named\r\n"));
        ASSERT_TRUE(banner.listening());
        const int refusedPort = test::freeLoopbackPort();
        // Mixes a name that resolves, a name under .invalid that never does, a literal address,
        // and a refused port reached both by name and by IPv6 literal.
        const std::vector<TCPProbeTarget> targets = {
            {"localhost", banner.port(), 4.5},
            {"tidewatch-no-such-host.invalid", 22, 4.5},
            {"127.0.0.1", banner.port(), 4.5},
            {"localhost", refusedPort, 4.5},
            {"::1", refusedPort, 4.5},
        };
        // One resolver thread forces the names through one at a time; eight lets them resolve
        // together; both must match the single probe.
        for (const std::size_t threads : {1u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " resolver threads");
            TCPProbeBatch::Options options;
            options.maxResolverThreads = threads;
            const std::vector<TCPProbeResult> results = byIndex(runBatch(targets, options), targets.size());
            for (std::size_t i = 0; i < targets.size(); ++i) {
                SCOPED_TRACE("target " + std::to_string(i));
                EXPECT_EQ(describeOutcome(results[i]),
                          describeOutcome(CPS::syncProbeTCP(targets[i].host, targets[i].port, targets[i].timeoutSeconds)));
            }
            EXPECT_EQ(describeOutcome(results[0]), "open, banner SSH-2.0-named");
            // Only the prefix is checked, since the resolver's own error text follows it.
            EXPECT_TRUE(describeOutcome(results[1]).starts_with("unreachable: DNS/地址解析失败: ")) << describeOutcome(results[1]);
        }
    });
}

TEST(TCPProbeBatch, DescriptorsBeyondTheSelectRange)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is raised to 2500 only when the hard limit allows; the setrlimit result is
    // not checked because the next getrlimit decides whether to skip.
    if (limit.rlim_cur < 2500 && limit.rlim_max >= 2500) {
        rlimit raised = limit;
        raised.rlim_cur = 2500;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur < 2500)
        GTEST_SKIP() << "the descriptor limit here is " << now.rlim_cur;

    TcpTestServer banner(TcpTestServer::withBanner("SSH-2.0-high\r\n"));
    TcpTestServer quiet(TcpTestServer::silent());
    ASSERT_TRUE(banner.listening() && quiet.listening());
    // 240 targets: 20 banner, 20 silent, 200 refused, matching the index ranges checked below.
    std::vector<TCPProbeTarget> targets;
    for (int i = 0; i < 20; ++i)
        targets.push_back({"127.0.0.1", banner.port(), 4.5});
    for (int i = 0; i < 20; ++i)
        targets.push_back({"127.0.0.1", quiet.port(), 4.5});
    const int refusedPort = test::freeLoopbackPort();
    for (int i = 0; i < 200; ++i)
        targets.push_back({"127.0.0.1", refusedPort, 4.5});

    std::vector<TCPProbeResult> results;
    {
        // Every socket of the batch gets a number far above 1024.
        const HeldDescriptors held(1200);
        ASSERT_GE(held.size(), 1200u);
        ASSERT_GT(highestOpenDescriptor(), 1100);
        results = byIndex(runBatch(targets), targets.size());
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE("target " + std::to_string(i));
        if (i < 20)
            EXPECT_EQ(describeOutcome(results[i]), "open, banner SSH-2.0-high");
        else if (i < 40)
            EXPECT_EQ(describeOutcome(results[i]), "open, banner (none)");
        else
            EXPECT_TRUE(results[i].isRefused()) << describeOutcome(results[i]);
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Thirty 0.2 s timeouts plus one refusal, run with room for only six sockets.
TEST(TCPProbeBatch, MoreTargetsThanFreeDescriptorsWaitForOne)
{
    NetNamespace::run([](NetNamespace& ns) {
        const std::string silent = ns.silentAddress();
        std::vector<TCPProbeTarget> targets;
        for (int i = 0; i < 30; ++i)
            targets.push_back({silent, 22, 0.2});
        targets.push_back({"127.0.0.1", test::freeLoopbackPort(), 4.5});

        // Room for a handful of sockets only: the rest wait their turn instead
        // of failing for want of a descriptor.
        // The gaps below the highest descriptor are filled first, so exactly six are left.
        const HeldDescriptors gaps(highestOpenDescriptor() + 1 - test::openDescriptorCount());
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        rlimit tight = limit;
        // The soft limit leaves exactly six numbers free above the highest descriptor now open.
        tight.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 1 + 6);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // The limit is put back right after the batch, before any result is checked.
        const std::vector<Finished> finished = runBatch(targets);
        ::setrlimit(RLIMIT_NOFILE, &limit);

        const std::vector<TCPProbeResult> results = byIndex(finished, targets.size());
        for (std::size_t i = 0; i + 1 < targets.size(); ++i)
            EXPECT_EQ(describeOutcome(results[i]), "unreachable: TCP 22 端口超时 (0s)") << "target " << i;
        EXPECT_TRUE(results.back().isRefused()) << describeOutcome(results.back());
        // At most six at a time, 0.2 s each: at least five rounds.
        EXPECT_GE(finished.back().seconds, 0.95);
    });
}

// An empty target list must not call the handler at all.
TEST(TCPProbeBatch, AnEmptyBatchReturnsWithoutResults)
{
    EXPECT_TRUE(runBatch({}).empty());
}
