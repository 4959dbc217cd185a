// The monitoring loop and the probe cycle against a real sshd, loopback
// listeners and the stand-in Tailscale tool.

#include "StoreTestSupport.h"

#include "support/FakeTailscale.h"
#include "support/LoopbackServer.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"
#include "support/TestCommand.h"

#include "Store/MonitoringLoop.h"

#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"

#include <QSettings>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

namespace tw::test {
namespace {

constexpr const char* runningStatus = R"({"BackendState":"Running","MagicDNSSuffix":"tail1234.ts.net.",)"
                                      R"("Self":{"ID":"nSelf","HostName":"studio","DNSName":"studio.tail1234.ts.net.",)"
                                      R"("OS":"linux","TailscaleIPs":["100.64.0.1"],"Online":true},"Peer":{}})";
constexpr const char* healthyNetcheck = R"({"UDP":true,"IPv4":true,"IPv6":false,"MappingVariesByDestIP":false,)"
                                        R"("CaptivePortal":false,"PreferredDERP":1,"RegionLatency":{"1":12000000}})";

std::size_t countCalls(const FakeTailscale& tailscale, const std::string& subcommand)
{
    const auto calls = tailscale.invocations();
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& argv) {
        return !argv.empty() && argv.front() == subcommand;
    }));
}

std::vector<std::string> eventTitles(const AppStore& store)
{
    std::vector<std::string> titles;
    for (const ConnectionEvent& event : store.events())
        titles.push_back(event.title);
    return titles;
}

// A Host block for a host on 127.0.0.1 at port, with extra lines inside it.
std::string loopbackHost(const std::string& alias, int port, const std::vector<std::string>& extra = {})
{
    std::string block = "Host " + alias + "\n    HostName 127.0.0.1\n    Port " + std::to_string(port) + "\n";
    for (const std::string& line : extra)
        block += "    " + line + "\n";
    return block + "\n";
}

// Hosts whose login check waits at a gate the test opens: ssh reaches them
// through a ProxyCommand that sends an SSH banner (past it, ssh waits without
// a time-out of its own) and holds on until then, while the port their TCP
// probe sees is a listener of the test's own. Opening the gate ends the
// proxy, and ssh fails at once with its own message.
class LoginGate {
public:
    explicit LoginGate(const TempHome& home) : m_home(home)
    {
        // Also gives up once its folder or its ssh is gone, or after five
        // minutes, so a test that fails leaves nothing behind.
        EXPECT_TRUE(home.write("gate.sh",
                               "#!/bin/sh\n"
                               "printf 'SSH-2.0-OpenSSH_9.9 gate\\r\\n'\n"
                               "i=0\n"
                               "while [ ! -e \"$1\" ] && [ -d \"${1%/*}\" ] && kill -0 $PPID 2>/dev/null && [ $i -lt 6000 ]; do\n"
                               "  sleep 0.05; i=$((i + 1))\n"
                               "done\n",
                               0755));
    }

    // The lines of a Host block whose login waits at the gate of alias.
    std::vector<std::string> lines(const std::string& alias) const
    {
        return {"ProxyCommand " + m_home.file("gate.sh") + " " + m_home.file("open-" + alias),
                "UserKnownHostsFile /dev/null"};
    }
    void open(const std::string& alias) const { EXPECT_TRUE(m_home.write("open-" + alias, "")); }

    // The ssh children of this process that are checking alias now.
    static std::size_t checksRunning(const std::string& alias)
    {
        std::size_t count = 0;
        for (const ProcessInfo& child : childrenOf(::getpid())) {
            if (child.name != "ssh" || child.isZombie())
                continue;
            const auto argv = processCommandLine(child.pid);
            if (argv && argv->size() >= 2 && (*argv)[argv->size() - 2] == alias)
                ++count;
        }
        return count;
    }

private:
    const TempHome& m_home;
};

// Only the gate ends such a check.
constexpr double noTimeOut = 3600;

class AppStoreMonitoring : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};
    FakeTailscale tailscale;

    AppStoreMonitoring()
    {
        tailscale.on("status", {runningStatus});
        tailscale.on("netcheck", {healthyNetcheck});
        rig.environment.tailscaleCandidates = {tailscale.path()};
    }

    // Only a gate ends a check: no time-out, and a single try.
    void checksEndAtTheirGateOnly()
    {
        rig.environment.timings.probe.authCheckTimeoutSeconds = noTimeOut;
        rig.environment.timings.loginFirstTry.reset();
    }

    std::unique_ptr<AppStore> makeStore(bool monitoring = false)
    {
        return std::make_unique<AppStore>(monitoring, rig.environment);
    }

    // Runs one cycle to its end.
    static void runCycle(AppStore& store, bool force = false)
    {
        bool finished = false;
        store.refreshAll(force, [&] { finished = true; });
        ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
        EXPECT_FALSE(store.isProbingNow());
    }

    void storeSettings(double probeInterval, bool notifyOnDrop) const
    {
        TidewatchSettings settings = AppStore::defaultSettings();
        settings.probeIntervalSeconds = probeInterval;
        settings.notifyOnDrop = notifyOnDrop;
        QSettings file(QString::fromStdString(rig.environment.paths.settingsFilePath), QSettings::IniFormat);
        file.setValue(QString::fromUtf8(AppStore::settingsDefaultsKey),
                      QString::fromStdString(encodeJson(Json(settings), JsonStyle::compact)));
    }
};

TEST_F(AppStoreMonitoring, ALiveLoopLogsTheFirstResultAndTheDrop)
{
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "notifications on" : "notifications off");
        SshdFixture sshd;
        ASSERT_TRUE(sshd.isRunning());
        ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("box")));
        storeSettings(0.2, notify);
        rig.platform->notifications.clear();

        auto store = makeStore(true);
        const Uuid boxID = store->hosts().at(0).id;
        ASSERT_TRUE(spinUntil([&] {
            const auto found = store->probesByHostID().find(boxID);
            return found != store->probesByHostID().end() && found->second.health == ProbeHealth::connected;
        }, 30000));
        // Straight to connected when the login is done before the next probe;
        // when the probe comes first, it shows the open port in the meantime.
        std::vector<std::string> rise = eventTitles(*store);
        std::reverse(rise.begin(), rise.end());
        const std::vector<std::vector<std::string>> rises = {
            {"初始探测：SSH 已就绪"},
            {"初始探测：端口畅通 · 待密钥", "状态变化：端口畅通 · 待密钥 → SSH 已就绪"},
        };
        EXPECT_NE(std::find(rises.begin(), rises.end(), rise), rises.end()) << ::testing::PrintToString(rise);
        EXPECT_EQ(store->events().front().severity, EventSeverity::success);
        EXPECT_EQ(store->events().back().hostAlias, "box");
        EXPECT_EQ(store->tailscale().backendState, "Running");
        EXPECT_TRUE(store->network().available);

        sshd.stop();
        ASSERT_TRUE(spinUntil([&] { return store->events().size() > rise.size(); }, 30000));
        EXPECT_EQ(store->events().front().title, "状态变化：SSH 已就绪 → SSH 服务未开启");
        EXPECT_EQ(store->events().front().severity, EventSeverity::error);
        // Later cycles with the same health add nothing.
        spinFor(700);
        EXPECT_EQ(store->events().size(), rise.size() + 1) << ::testing::PrintToString(eventTitles(*store));
        ASSERT_EQ(rig.platform->notifications.size(), notify ? 1u : 0u);
        if (notify) {
            EXPECT_EQ(rig.platform->notifications[0].title.toStdString(), "Tidewatch：box 链路中断");
            EXPECT_TRUE(rig.platform->notifications[0].body.startsWith(QStringLiteral("SSH 已就绪 → SSH 服务未开启\n")));
        }
        store->shutdown();
    }
}

TEST_F(AppStoreMonitoring, AProbeRequestDuringASlowCycleStartsNoSecondQuery)
{
    tailscale.on("status", {runningStatus, "", 0, 1.0});
    ASSERT_TRUE(home.write(".ssh/config", loopbackHost("refused", freeLoopbackPort())));
    auto store = makeStore();

    bool finished = false;
    store->refreshAll(false, [&] { finished = true; });
    EXPECT_TRUE(store->isProbingNow());
    store->probeSelectedNow();
    // The swallowed request finishes at once, so its toast comes while the first cycle runs.
    ASSERT_TRUE(spinUntil([&] { return store->toastMessage().has_value(); }, 5000));
    EXPECT_EQ(store->toastMessage(), "已完成实时链路探测");
    EXPECT_FALSE(finished);
    EXPECT_TRUE(store->isProbingNow());

    ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    spinFor(200);
    EXPECT_EQ(countCalls(tailscale, "status"), 1u);
    EXPECT_EQ(countCalls(tailscale, "netcheck"), 1u);
    EXPECT_EQ(store->probesByHostID().size(), 1u);
}

TEST_F(AppStoreMonitoring, TheNetworkCheckRunsEvery30sOrWhileItFails)
{
    auto store = makeStore();
    runCycle(*store, true);
    EXPECT_EQ(countCalls(tailscale, "netcheck"), 1u);
    EXPECT_EQ(AppStoreTestAccess::lastNetworkCheckAt(*store), rig.clock->now());

    rig.clock->advance(29.9);
    runCycle(*store);
    EXPECT_EQ(countCalls(tailscale, "netcheck"), 1u);

    rig.clock->advance(0.1);
    runCycle(*store);
    EXPECT_EQ(countCalls(tailscale, "netcheck"), 2u);
    EXPECT_EQ(countCalls(tailscale, "status"), 3u);

    // A failed check is repeated on every cycle until one succeeds.
    tailscale.on("netcheck", {"", "netcheck: no DERP map\n", 1});
    rig.clock->advance(30);
    runCycle(*store);
    EXPECT_FALSE(store->network().available);
    runCycle(*store);
    runCycle(*store);
    EXPECT_EQ(countCalls(tailscale, "netcheck"), 5u);
    tailscale.on("netcheck", {healthyNetcheck});
    runCycle(*store);
    EXPECT_TRUE(store->network().available);
    runCycle(*store);
    EXPECT_EQ(countCalls(tailscale, "netcheck"), 6u);
}

TEST_F(AppStoreMonitoring, PortOwnersAreLookedUpAgainOnlyAfter20s)
{
    const int port = freeLoopbackPort();
    const int otherPort = freeLoopbackPort();
    ASSERT_TRUE(home.write(".ssh/config",
                           loopbackHost("fwd", freeLoopbackPort(),
                                        {"LocalForward 127.0.0.1:" + std::to_string(port) + " 127.0.0.1:80",
                                         "RemoteForward " + std::to_string(otherPort) + " 127.0.0.1:22"})));
    auto store = makeStore();

    // Free at first.
    runCycle(*store);
    ASSERT_EQ(store->portOccupancyByPort().size(), 1u); // the remote rule adds no port
    EXPECT_EQ(store->portOccupancyByPort().at(port), (PortOccupancy{port, false, std::nullopt, false}));

    // Taken by this test process: the owner is found.
    auto listener = std::make_unique<TcpTestServer>(TcpTestServer::Options{TcpTestServer::Mode::banner, "hi\n", "127.0.0.1", port});
    ASSERT_TRUE(listener->listening()) << listener->error();
    runCycle(*store);
    const PortOccupancy first = store->portOccupancyByPort().at(port);
    ASSERT_TRUE(first.isOccupied);
    ASSERT_TRUE(first.ownerDescription.has_value());
    EXPECT_FALSE(first.isSSHOwned);
    PortForwardRule rule = store->hosts().at(0).portForwards.at(0);
    EXPECT_EQ(store->portConflict(rule), first);

    // Another program takes the port over: within 20 s the known owner stands.
    listener.reset();
    SshdOptions options;
    options.port = port;
    SshdFixture sshd(options);
    ASSERT_TRUE(sshd.isRunning());
    rig.clock->advance(19.5);
    runCycle(*store);
    EXPECT_EQ(store->portOccupancyByPort().at(port), first);

    // After 20 s it is looked up again and now belongs to ssh: no conflict.
    rig.clock->advance(0.5);
    runCycle(*store);
    const PortOccupancy second = store->portOccupancyByPort().at(port);
    EXPECT_TRUE(second.isOccupied);
    EXPECT_TRUE(second.isSSHOwned);
    ASSERT_TRUE(second.ownerDescription.has_value());
    EXPECT_EQ(second.ownerDescription->rfind("sshd", 0), 0u) << *second.ownerDescription;
    EXPECT_FALSE(store->portConflict(rule));
}

TEST_F(AppStoreMonitoring, PortsOfRemovedForwardsLeaveTheMap)
{
    const int port = freeLoopbackPort();
    TcpTestServer listener({TcpTestServer::Mode::banner, "hi\n", "127.0.0.1", port});
    ASSERT_TRUE(home.write(".ssh/config", loopbackHost("fwd", freeLoopbackPort(),
                                                       {"LocalForward " + std::to_string(port) + " 127.0.0.1:80"})));
    auto store = makeStore();
    runCycle(*store);
    ASSERT_TRUE(store->portOccupancyByPort().at(port).isOccupied);

    SSHConfigDocument withoutForward = store->sshDocument();
    withoutForward.entries.at(0).hostConfig()->portForwards.at(0).isEnabled = false;
    store->setSSHDocument(withoutForward);
    int occupancyWrites = 0;
    QObject::connect(store.get(), &AppStore::portOccupancyChanged, [&] { ++occupancyWrites; });
    runCycle(*store);
    EXPECT_TRUE(store->portOccupancyByPort().empty());
    EXPECT_EQ(occupancyWrites, 1);
    // An empty map stays as it is.
    runCycle(*store);
    EXPECT_EQ(occupancyWrites, 1);
}

TEST_F(AppStoreMonitoring, AllHostsOfACycleAreProbedAtOnce)
{
    // Ten listeners that never greet: each probe holds its connection open for
    // the banner wait, so serial probing would never have all ten open together.
    std::vector<std::unique_ptr<TcpTestServer>> servers;
    std::string config;
    for (int i = 0; i < 10; ++i) {
        servers.push_back(std::make_unique<TcpTestServer>(TcpTestServer::silent()));
        config += loopbackHost("silent" + std::to_string(i), servers.back()->port());
    }
    ASSERT_TRUE(home.write(".ssh/config", config));
    rig.environment.timings.probe.authCheckTimeoutSeconds = 2.0;
    auto store = makeStore();

    bool finished = false;
    store->refreshAll(true, [&] { finished = true; });
    const auto openTogether = [&] {
        int open = 0;
        for (const auto& server : servers)
            open += server->openConnectionCount() > 0 ? 1 : 0;
        return open;
    };
    EXPECT_TRUE(spinUntil([&] { return openTogether() == 10 || finished; }, 20000));
    EXPECT_EQ(openTogether(), 10);
    ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    EXPECT_EQ(store->probesByHostID().size(), 10u);
}

TEST_F(AppStoreMonitoring, TheTCPProbesOfACycleShareOneThread)
{
    // Forty hosts on one listener that never greets: each probe holds its
    // connection open for the banner wait, so all forty are in flight together.
    TcpTestServer server(TcpTestServer::silent());
    ASSERT_TRUE(server.listening());
    std::string config;
    for (int i = 0; i < 40; ++i)
        config += loopbackHost("quiet" + std::to_string(i), server.port());
    ASSERT_TRUE(home.write(".ssh/config", config));
    auto store = makeStore();

    // Fresh verdicts, so no login check (and no ssh child) follows the probes.
    std::map<Uuid, HostProbeSnapshot> fresh;
    for (const SSHHostConfig& host : store->hosts()) {
        HostProbeSnapshot snapshot;
        snapshot.hostID = host.id;
        snapshot.alias = host.primaryAlias();
        snapshot.health = ProbeHealth::connected;
        snapshot.authVerified = true;
        snapshot.authMessage = "kept";
        snapshot.lastCheckedAt = std::chrono::system_clock::now();
        fresh[host.id] = snapshot;
    }
    store->setProbesByHostID(fresh);

    bool finished = false;
    store->refreshAll(false, [&] { finished = true; });
    EXPECT_TRUE(spinUntil([&] { return server.openConnectionCount() == 40 || finished; }, 20000));
    ASSERT_EQ(server.openConnectionCount(), 40);
    EXPECT_LT(processThreadCount(), 20);
    ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    for (const auto& [id, probe] : store->probesByHostID()) {
        EXPECT_EQ(probe.health, ProbeHealth::connected);
        EXPECT_EQ(probe.authMessage, "kept");
        ASSERT_EQ(probe.samples.size(), 1u);
        EXPECT_TRUE(probe.samples[0].success);
    }
}

TEST_F(AppStoreMonitoring, ManyHostsThatStallAfterTheBannerStayWithinTheBounds)
{
    // Two hundred hosts on one listener that greets like an SSH server and
    // then says nothing more: every host's port is open and its login check
    // runs ssh until the check's time-out.
    TcpTestServer server(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(server.listening());
    constexpr std::size_t hostCount = 200;
    std::string config;
    for (std::size_t i = 0; i < hostCount; ++i)
        config += loopbackHost("stall" + std::to_string(i), server.port(), {"UserKnownHostsFile /dev/null"});
    ASSERT_TRUE(home.write(".ssh/config", config));
    rig.environment.timings.probe.authCheckTimeoutSeconds = 0.5;
    // Cycles follow each other fast, each with 200 connects to the one
    // listener; one that its full backlog drops is retried by the kernel
    // after a second or more, which the probe waits out.
    rig.environment.timings.probe.tcpTimeoutSeconds = 10;
    storeSettings(0.2, false);
    auto store = makeStore(true);

    struct Peaks {
        std::size_t sshChildren = 0;
        int threads = 0;
        int descriptors = 0;
        std::size_t mostChecksOfOneHost = 0;
    } peaks;
    const auto sample = [&] {
        std::map<std::string, std::size_t> checksPerHost;
        std::size_t children = 0;
        for (const ProcessInfo& child : childrenOf(::getpid())) {
            if (child.name != "ssh" || child.isZombie())
                continue;
            ++children;
            // The host is the word after "--", in the check and in the ssh -G before it.
            if (const auto argv = processCommandLine(child.pid)) {
                const auto dashes = std::find(argv->begin(), argv->end(), "--");
                if (dashes != argv->end() && dashes + 1 != argv->end())
                    peaks.mostChecksOfOneHost = std::max(peaks.mostChecksOfOneHost, ++checksPerHost[*(dashes + 1)]);
            }
        }
        peaks.sshChildren = std::max(peaks.sshChildren, children);
        peaks.threads = std::max(peaks.threads, processThreadCount());
        // The listener's own connections live in this process too; they are not the store's.
        peaks.descriptors = std::max(peaks.descriptors, openDescriptorCount() - server.openConnectionCount());
    };

    // Every host's result, twice over: two whole cycles of the loop, with
    // probe requests in between that must not start a host's check again.
    std::size_t requests = 0;
    const bool twice = spinUntil(
        [&] {
            sample();
            if (store->isProbingNow() && requests < 5 && store->probesByHostID().size() > 20 * requests) {
                store->refreshAll(true);
                ++requests;
            }
            if (store->probesByHostID().size() < hostCount)
                return false;
            return std::all_of(store->probesByHostID().begin(), store->probesByHostID().end(),
                               [](const auto& entry) { return entry.second.samples.size() >= 2; });
        },
        600000);
    store->shutdown();
    ASSERT_TRUE(twice) << store->probesByHostID().size() << " hosts with a result";
    for (const auto& [id, probe] : store->probesByHostID())
        EXPECT_EQ(probe.health, ProbeHealth::tcpReadyAuthPending) << probe.alias;

    EXPECT_GE(peaks.sshChildren, 2u) << "the checks run side by side";
    EXPECT_LE(peaks.sshChildren, MonitoringLoop::loginCheckLimits.checks);
    EXPECT_EQ(peaks.mostChecksOfOneHost, 1u);
    EXPECT_LE(peaks.threads, 64);
    EXPECT_LE(peaks.descriptors, 256);
}

TEST_F(AppStoreMonitoring, AStalledLoginCheckHoldsBackNeitherTheNextCycleNorAnotherHost)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    TcpTestServer stallPort(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(stallPort.listening());
    const LoginGate gate(home);
    ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("lab") + loopbackHost("stall", stallPort.port(), gate.lines("stall"))));
    checksEndAtTheirGateOnly();
    storeSettings(0.2, false);
    auto store = makeStore(true);
    const Uuid lab = store->hosts().at(0).id;
    const auto labProbe = [&]() -> std::optional<HostProbeSnapshot> {
        const auto found = store->probesByHostID().find(lab);
        return found == store->probesByHostID().end() ? std::nullopt : std::optional(found->second);
    };

    ASSERT_TRUE(spinUntil([&] { return labProbe() && labProbe()->health == ProbeHealth::connected
                                       && LoginGate::checksRunning("stall") == 1; }, 60000));
    // Cycle after cycle brings lab's port news while stall's check hangs.
    const std::size_t samples = labProbe()->samples.size();
    ASSERT_TRUE(spinUntil([&] { return labProbe()->samples.size() >= samples + 3; }, 60000));
    EXPECT_EQ(LoginGate::checksRunning("stall"), 1u) << "a check under way is not asked for again";

    // A dead port shows in the next cycle, the check still hanging.
    sshd.stop();
    ASSERT_TRUE(spinUntil([&] { return labProbe()->health == ProbeHealth::portRefused; }, 60000));
    EXPECT_EQ(LoginGate::checksRunning("stall"), 1u);
    store->shutdown();
    gate.open("stall");
}

TEST_F(AppStoreMonitoring, ARefreshFinishesOnceTheLoginChecksItFoundDueHaveReported)
{
    TcpTestServer stallPort(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(stallPort.listening());
    const LoginGate gate(home);
    ASSERT_TRUE(home.write(".ssh/config", loopbackHost("stall", stallPort.port(), gate.lines("stall"))));
    checksEndAtTheirGateOnly();
    auto store = makeStore();
    const Uuid stall = store->hosts().at(0).id;

    bool forcedDone = false;
    store->refreshAll(true, [&] { forcedDone = true; });
    ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow() && LoginGate::checksRunning("stall") == 1; }, 30000));
    EXPECT_FALSE(forcedDone);

    // The next cycle runs while the check hangs, and waits for that same check.
    bool laterDone = false;
    store->refreshAll(false, [&] { laterDone = true; });
    EXPECT_TRUE(store->isProbingNow());
    ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow(); }, 30000));
    EXPECT_FALSE(laterDone);
    EXPECT_FALSE(forcedDone);
    EXPECT_EQ(LoginGate::checksRunning("stall"), 1u);
    // A host seen for the first time waits for its verdict only until its next probe.
    ASSERT_TRUE(store->probesByHostID().count(stall));
    EXPECT_EQ(store->probesByHostID().at(stall).authMessage, "未检测");

    gate.open("stall");
    ASSERT_TRUE(spinUntil([&] { return forcedDone && laterDone; }, 30000));
    const HostProbeSnapshot probe = store->probesByHostID().at(stall);
    EXPECT_EQ(probe.health, ProbeHealth::tcpReadyAuthPending);
    EXPECT_FALSE(probe.authMessage.empty());
    EXPECT_EQ(probe.samples.size(), 1u) << "the later probe stands in for the first";
    EXPECT_EQ(eventTitles(*store), std::vector<std::string>{"初始探测：端口畅通 · 待密钥"});
}

TEST_F(AppStoreMonitoring, AHostWhoseCheckWaitsBehindOthersStillGetsItsPortNews)
{
    // As many first checks as may run at once hang; the last host's check
    // waits behind them.
    TcpTestServer stallPort(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(stallPort.listening());
    const LoginGate gate(home);
    constexpr std::size_t busy = MonitoringLoop::loginCheckLimits.dueChecks;
    std::string config;
    for (std::size_t i = 0; i < busy; ++i)
        config += loopbackHost("stall" + std::to_string(i), stallPort.port(), gate.lines("stall"));
    config += loopbackHost("late", stallPort.port(), gate.lines("late"));
    ASSERT_TRUE(home.write(".ssh/config", config));
    checksEndAtTheirGateOnly();
    auto store = makeStore();
    const Uuid late = store->hosts().at(busy).id;
    const auto stalledChecks = [] {
        std::size_t running = 0;
        for (std::size_t i = 0; i < busy; ++i)
            running += LoginGate::checksRunning("stall" + std::to_string(i));
        return running;
    };

    bool finished = false;
    store->refreshAll(true, [&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow() && stalledChecks() == busy; }, 60000));
    EXPECT_EQ(LoginGate::checksRunning("late"), 0u);
    EXPECT_FALSE(store->probesByHostID().count(late));

    // The next cycle publishes what it found: the port is open, the login not checked yet.
    store->refreshAll(false);
    ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow(); }, 60000));
    ASSERT_TRUE(store->probesByHostID().count(late));
    HostProbeSnapshot probe = store->probesByHostID().at(late);
    EXPECT_EQ(probe.health, ProbeHealth::tcpReadyAuthPending);
    EXPECT_EQ(probe.authMessage, "未检测");
    EXPECT_EQ(probe.samples.size(), 1u);
    EXPECT_FALSE(finished);

    // Its own check comes in its turn, and its verdict joins the published probe.
    gate.open("stall");
    gate.open("late");
    ASSERT_TRUE(spinUntil([&] { return finished; }, 60000));
    probe = store->probesByHostID().at(late);
    EXPECT_EQ(probe.health, ProbeHealth::tcpReadyAuthPending);
    EXPECT_NE(probe.authMessage, "未检测");
    EXPECT_FALSE(probe.authMessage.empty());
    EXPECT_EQ(probe.samples.size(), 1u);
}

// The back-off of a host whose checks keep timing out, read on the store's
// clock: each wait twice the last up to the cap, a user's own request
// checking at once, and a port that closed and opened again starting over.
TEST_F(AppStoreMonitoring, AHostWhoseChecksKeepTimingOutIsCheckedLessOften)
{
    auto stallPort = std::make_unique<TcpTestServer>(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(stallPort->listening());
    const int port = stallPort->port();
    ASSERT_TRUE(home.write(".ssh/config", loopbackHost("stall", port, {"UserKnownHostsFile /dev/null"})));
    // Every check's ssh greets the listener before it times out, however
    // busy the machine: its look-up and starting ssh and connecting over
    // loopback take a small part of this (seconds at a load of forty).
    rig.environment.timings.probe.authCheckTimeoutSeconds = 15;
    // One try a check, so each greets the listener once.
    rig.environment.timings.loginFirstTry.reset();
    rig.environment.timings.loginCheckBackOff = 10;
    rig.environment.timings.loginCheckBackOffCap = 25;
    auto store = makeStore();
    const Uuid stall = store->hosts().at(0).id;
    // Every check's ssh greets the listener first; a TCP probe says nothing.
    std::size_t checksBefore = 0;
    const auto checks = [&] {
        const std::string received = stallPort ? stallPort->received() : std::string();
        std::size_t count = 0;
        for (std::size_t at = received.find("SSH-2.0-"); at != std::string::npos; at = received.find("SSH-2.0-", at + 1))
            ++count;
        return checksBefore + count;
    };
    // The listener may read a check's greeting only after the check has
    // reported, so each count is waited for; a check too many shows by the
    // next step's count at the latest.
    const auto checksOnceIn = [&](std::size_t expected) {
        spinUntil([&] { return checks() >= expected; }, 120000);
        return checks();
    };

    struct Step {
        double advance;
        bool forced;
        std::size_t checks; // after the cycle
    };
    const Step steps[] = {
        {0, false, 1},    // the first check times out
        {9.9, false, 1},  // backing off for 10 s
        {0.1, false, 2},  // ... and then 20 s
        {19.9, false, 2},
        {0.1, false, 3},  // ... and then the cap, 25 s
        {24.9, false, 3},
        {0, true, 4},     // the user asks
        {24.9, false, 4},
        {0.1, false, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(checks());
        rig.clock->advance(step.advance);
        runCycle(*store, step.forced);
        EXPECT_EQ(checksOnceIn(step.checks), step.checks);
        EXPECT_EQ(store->probesByHostID().at(stall).health, ProbeHealth::tcpReadyAuthPending);
    }
    EXPECT_EQ(store->probesByHostID().at(stall).authMessage, "SSH 握手超时 (15s)");

    // The port closes, and opens again: checked at once, the back-off over.
    checksBefore = checks();
    stallPort.reset();
    runCycle(*store);
    EXPECT_EQ(store->probesByHostID().at(stall).health, ProbeHealth::portRefused);
    stallPort = std::make_unique<TcpTestServer>(
        TcpTestServer::Options{TcpTestServer::Mode::banner, "SSH-2.0-OpenSSH_9.9 stall\r\n", "127.0.0.1", port});
    ASSERT_TRUE(stallPort->listening()) << stallPort->error();
    runCycle(*store);
    EXPECT_EQ(checksOnceIn(checksBefore + 1), checksBefore + 1);
    runCycle(*store);
    EXPECT_EQ(checksOnceIn(checksBefore + 1), checksBefore + 1) << "backing off again from its new first time-out";
}

// However many hosts hang in their login checks, a host whose port has just
// opened is checked at once and shows connected.
TEST_F(AppStoreMonitoring, AHostWhosePortOpensIsCheckedBeforeHostsThatTimedOut)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    sshd.stop();
    TcpTestServer stallPort(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(stallPort.listening());
    const LoginGate gate(home);
    // More hosts than a check after a time-out may take children.
    const std::size_t stalling = MonitoringLoop::loginCheckLimits.checks;
    std::string config = sshd.clientConfigBlock("lab") + "\n";
    for (std::size_t i = 0; i < stalling; ++i)
        config += loopbackHost("stall" + std::to_string(i), stallPort.port(), gate.lines("stall"));
    ASSERT_TRUE(home.write(".ssh/config", config));
    rig.environment.timings.probe.authCheckTimeoutSeconds = 0.5;
    auto store = makeStore();
    const Uuid lab = store->hosts().at(0).id;
    const auto stalledChecks = [&] {
        std::size_t running = 0;
        for (std::size_t i = 0; i < stalling; ++i)
            running += LoginGate::checksRunning("stall" + std::to_string(i));
        return running;
    };

    // Every stalling host's first check times out; lab's port is closed.
    runCycle(*store);
    ASSERT_EQ(store->probesByHostID().at(lab).health, ProbeHealth::portRefused);
    for (std::size_t i = 1; i <= stalling; ++i)
        ASSERT_EQ(store->probesByHostID().at(store->hosts().at(i).id).authMessage, "SSH 握手超时 (0s)");

    // Their next checks hang; they take only the children left to them.
    AppStoreTestAccess::timings(*store).probe.authCheckTimeoutSeconds = noTimeOut;
    rig.clock->advance(rig.environment.timings.loginCheckBackOffCap);
    store->refreshAll(false);
    ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow() && stalledChecks() == MonitoringLoop::loginCheckLimits.afterTimeOutChecks; }, 60000));

    // lab's sshd comes up: the next cycle checks it at once.
    ASSERT_TRUE(sshd.restart());
    bool finished = false;
    store->refreshAll(false, [&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return store->probesByHostID().at(lab).health == ProbeHealth::connected; }, 60000));
    EXPECT_EQ(stalledChecks(), MonitoringLoop::loginCheckLimits.afterTimeOutChecks) << "they hang on";
    EXPECT_FALSE(finished);
    store->shutdown();
    gate.open("stall");
}

// A host whose login has passed before is checked ahead of the hosts that
// have never answered, whatever their number and however long theirs hang;
// and once even the children such hosts may take all hang, a user's forced
// request still checks the host the user looks at at once, on the child kept
// for it, although a cycle is running.
TEST_F(AppStoreMonitoring, AWorkingHostsCheckNeverWaitsBehindHostsThatHaveNeverAnswered)
{
    struct Case {
        const char* name;
        bool stallingHostsPassedBefore; // they take the children a known host may take too
    };
    const Case cases[] = {{"beside hosts that never answered", false}, {"beside known hosts that hang now", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshdFixture sshd;
        ASSERT_TRUE(sshd.isRunning());
        TcpTestServer stallPort(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
        ASSERT_TRUE(stallPort.listening());
        const LoginGate gate(home);
        // A gate of each case's own: the first case leaves its gate open.
        const std::string gateName = c.stallingHostsPassedBefore ? "hang-known" : "hang-new";
        const std::size_t stalling = c.stallingHostsPassedBefore
                                         ? MonitoringLoop::loginCheckLimits.checks - MonitoringLoop::loginCheckLimits.keptForForced
                                         : MonitoringLoop::loginCheckLimits.checks;
        std::string config;
        for (std::size_t i = 0; i < stalling; ++i)
            config += loopbackHost("stall" + std::to_string(i), stallPort.port(), gate.lines(gateName));
        ASSERT_TRUE(home.write(".ssh/config", config + sshd.clientConfigBlock("lab")));
        checksEndAtTheirGateOnly();
        // Slow enough that the forced request comes while a cycle runs.
        tailscale.on("status", {runningStatus, "", 0, 1.0});
        auto store = makeStore();
        const Uuid lab = store->hosts().back().id;
        const auto accepted = [&] {
            const std::string log = sshd.log();
            std::size_t count = 0;
            for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1))
                ++count;
            return count;
        };
        const auto stalledChecks = [&] {
            std::size_t running = 0;
            for (std::size_t i = 0; i < stalling; ++i)
                running += LoginGate::checksRunning("stall" + std::to_string(i));
            return running;
        };

        // lab's login has passed before; so have the stalling hosts', in the
        // second case, where lab's verdict is fresh, so that only the user's
        // request checks it.
        std::map<Uuid, HostProbeSnapshot> known;
        for (const SSHHostConfig& host : store->hosts()) {
            if (host.id != lab && !c.stallingHostsPassedBefore)
                continue;
            HostProbeSnapshot snapshot;
            snapshot.hostID = host.id;
            snapshot.alias = host.primaryAlias();
            snapshot.health = ProbeHealth::connected;
            snapshot.authVerified = true;
            snapshot.authMessage = "Ed25519 免密认证通过";
            const bool fresh = host.id == lab && c.stallingHostsPassedBefore;
            snapshot.lastCheckedAt = std::chrono::system_clock::now() - (fresh ? std::chrono::hours(0) : std::chrono::hours(1));
            known[host.id] = snapshot;
        }
        store->setProbesByHostID(known);
        store->setSelectedHostID(lab);

        store->refreshAll(false);
        if (!c.stallingHostsPassedBefore) {
            // Twenty hang, four wait their turn; lab does not wait behind them.
            ASSERT_TRUE(spinUntil([&] { return accepted() == 1; }, 120000)) << sshd.log();
            // The stalling hosts' checks may still be starting on a busy machine.
            EXPECT_TRUE(spinUntil([&] { return stalledChecks() >= MonitoringLoop::loginCheckLimits.dueChecks; }, 120000));
            EXPECT_EQ(stalledChecks(), MonitoringLoop::loginCheckLimits.dueChecks);
        } else {
            ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow() && stalledChecks() == stalling; }, 120000));
            EXPECT_EQ(accepted(), 0u) << "every child but the kept one hangs";
            // The user asks while the next cycle runs.
            store->refreshAll(false);
            ASSERT_TRUE(store->isProbingNow());
            store->probeSelectedNow();
            ASSERT_TRUE(spinUntil([&] { return accepted() == 1; }, 120000)) << sshd.log();
            EXPECT_EQ(stalledChecks(), stalling) << "they hang on";
        }
        ASSERT_TRUE(spinUntil([&] { return store->probesByHostID().at(lab).authMessage == "Ed25519 免密认证通过"
                                           && !store->isProbingNow(); }, 120000));
        EXPECT_EQ(store->probesByHostID().at(lab).health, ProbeHealth::connected);
        store->shutdown();
        gate.open(gateName);
        ASSERT_TRUE(spinUntil([&] { return stalledChecks() == 0; }, 120000));
    }
}

// At start no host has a verdict. The hosts that stall have their first
// checks cut short, so a working host listed after twice as many of them as
// may be checked at once is connected while every one of theirs still waits
// for its end (an hour away), and none of them shows a failure meanwhile.
TEST_F(AppStoreMonitoring, AtStartAWorkingHostListedAfterHostsThatStallIsConnectedWhileTheyStillWait)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    TcpTestServer stallPort(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(stallPort.listening());
    const std::size_t stalling = 2 * MonitoringLoop::loginCheckLimits.dueChecks;
    std::string config;
    for (std::size_t i = 0; i < stalling; ++i)
        config += loopbackHost("stall" + std::to_string(i), stallPort.port(), {"UserKnownHostsFile /dev/null"});
    config += sshd.clientConfigBlock("lab");
    ASSERT_TRUE(home.write(".ssh/config", config));
    rig.environment.timings.probe.authCheckTimeoutSeconds = noTimeOut;
    // Far more than lab's login needs on a busy machine; should it still
    // run out, lab's next try (four times as long) comes before any of the
    // stalling hosts' last ones.
    rig.environment.timings.loginFirstTry = 2.0;
    auto store = makeStore();
    const Uuid lab = store->hosts().back().id;
    // Every try's ssh greets the listener; a TCP probe says nothing.
    const auto triesOfStallingHosts = [&] {
        const std::string received = stallPort.received();
        std::size_t count = 0;
        for (std::size_t at = received.find("SSH-2.0-"); at != std::string::npos; at = received.find("SSH-2.0-", at + 1))
            ++count;
        return count;
    };

    bool finished = false;
    store->refreshAll(false, [&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] {
        const auto found = store->probesByHostID().find(lab);
        return found != store->probesByHostID().end() && found->second.health == ProbeHealth::connected;
    }, 120000));
    EXPECT_FALSE(finished) << "the stalling hosts' checks go on";
    EXPECT_GE(triesOfStallingHosts(), stalling) << "lab, listed last, had its turn after theirs";

    // The next cycle shows them all: port open, login not known yet.
    ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow(); }, 60000));
    store->refreshAll(false);
    ASSERT_TRUE(store->isProbingNow());
    ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow(); }, 60000));
    for (std::size_t i = 0; i < stalling; ++i) {
        const HostProbeSnapshot& probe = store->probesByHostID().at(store->hosts().at(i).id);
        EXPECT_EQ(probe.health, ProbeHealth::tcpReadyAuthPending) << probe.alias;
        EXPECT_EQ(probe.authMessage, "未检测") << probe.alias;
    }
    EXPECT_EQ(store->probesByHostID().at(lab).health, ProbeHealth::connected);
    EXPECT_FALSE(finished);
    store->shutdown();
}

TEST_F(AppStoreMonitoring, ALateVerdictFollowsTheHostsLatestPort)
{
    struct Case {
        const char* name;
        bool portClosesMeanwhile;
        ProbeHealth health;
        std::size_t samples;
        std::string event;
    };
    const Case cases[] = {
        {"port still open: the verdict applies", false, ProbeHealth::tcpReadyAuthPending, 1,
         "状态变化：SSH 已就绪 → 端口畅通 · 待密钥"},
        {"port closed meanwhile: the verdict is out of date", true, ProbeHealth::portRefused, 2,
         "状态变化：SSH 已就绪 → SSH 服务未开启"},
    };
    const LoginGate gate(home);
    checksEndAtTheirGateOnly();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string alias = c.portClosesMeanwhile ? "closing" : "staying";
        TcpTestServer port(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 gate\r\n"));
        ASSERT_TRUE(port.listening());
        ASSERT_TRUE(home.write(".ssh/config", loopbackHost(alias, port.port(), gate.lines(alias))));
        auto store = makeStore();
        const Uuid id = store->hosts().at(0).id;
        HostProbeSnapshot known;
        known.hostID = id;
        known.alias = alias;
        known.health = ProbeHealth::connected;
        known.authVerified = true;
        known.authMessage = "Ed25519 免密认证通过";
        known.lastCheckedAt = std::chrono::system_clock::now();
        store->setProbesByHostID({{id, known}});

        bool finished = false;
        store->refreshAll(true, [&] { finished = true; });
        ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow() && LoginGate::checksRunning(alias) == 1; }, 30000));
        // A port known open goes out at once, with the verdict it had.
        EXPECT_EQ(store->probesByHostID().at(id).health, ProbeHealth::connected);
        EXPECT_EQ(store->probesByHostID().at(id).samples.size(), 1u);
        EXPECT_FALSE(finished);

        if (c.portClosesMeanwhile) {
            port.stop();
            runCycle(*store);
            EXPECT_EQ(store->probesByHostID().at(id).health, ProbeHealth::portRefused);
        }
        gate.open(alias);
        ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
        const HostProbeSnapshot probe = store->probesByHostID().at(id);
        EXPECT_EQ(probe.health, c.health);
        EXPECT_FALSE(probe.authVerified);
        EXPECT_EQ(probe.samples.size(), c.samples);
        if (!c.portClosesMeanwhile) {
            EXPECT_NE(probe.authMessage, known.authMessage);
            EXPECT_EQ(probe.errorHint, "TCP " + std::to_string(port.port()) + " 已通，但密钥认证未通过：" + probe.authMessage);
            EXPECT_EQ(probe.stages.at(3).status, DiagnosticStepStatus::warning);
        } else {
            EXPECT_EQ(probe.authMessage, "等待 OpenSSH 服务启动");
        }
        EXPECT_EQ(eventTitles(*store), std::vector<std::string>{c.event});
    }
}

// A port that opens while its check hangs: the cycle that found it open waits
// for the verdict, the next one shows the open port, check or no check.
TEST_F(AppStoreMonitoring, AHangingCheckHoldsBackTheHostsPortNewsOnlyUntilItsNextProbe)
{
    struct Case {
        const char* name;
        std::optional<ProbeHealth> before; // none: a host seen for the first time
    };
    const Case cases[] = {
        {"a new host", std::nullopt},
        {"a host whose sshd was down", ProbeHealth::portRefused},
    };
    const LoginGate gate(home);
    checksEndAtTheirGateOnly();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string alias = c.before ? "back" : "fresh";
        TcpTestServer port(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 gate\r\n"));
        ASSERT_TRUE(port.listening());
        ASSERT_TRUE(home.write(".ssh/config", loopbackHost(alias, port.port(), gate.lines(alias))));
        auto store = makeStore();
        const Uuid id = store->hosts().at(0).id;
        std::size_t samplesBefore = 0;
        if (c.before) {
            HostProbeSnapshot known;
            known.hostID = id;
            known.alias = alias;
            known.health = *c.before;
            known.authMessage = "等待 OpenSSH 服务启动";
            known.samples.push_back({Uuid::generate(), std::chrono::system_clock::now(), 0.1, false, "直连路由"});
            known.lastCheckedAt = std::chrono::system_clock::now();
            store->setProbesByHostID({{id, known}});
            samplesBefore = 1;
        }
        const auto health = [&]() -> std::optional<ProbeHealth> {
            const auto found = store->probesByHostID().find(id);
            return found == store->probesByHostID().end() ? std::nullopt : std::optional(found->second.health);
        };

        bool finished = false;
        store->refreshAll(true, [&] { finished = true; });
        ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow() && LoginGate::checksRunning(alias) == 1; }, 30000));
        EXPECT_EQ(health(), c.before) << "the cycle that found the port open waits for the verdict";

        // The next cycle ends once its probes are in; it waits for the same check.
        store->refreshAll(false);
        ASSERT_TRUE(store->isProbingNow());
        ASSERT_TRUE(spinUntil([&] { return !store->isProbingNow(); }, 30000));
        ASSERT_EQ(LoginGate::checksRunning(alias), 1u);
        EXPECT_EQ(health(), ProbeHealth::tcpReadyAuthPending);
        EXPECT_EQ(store->probesByHostID().at(id).authMessage, "未检测");
        EXPECT_EQ(store->probesByHostID().at(id).samples.size(), samplesBefore + 1);
        EXPECT_FALSE(finished);

        gate.open(alias);
        ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
        const HostProbeSnapshot probe = store->probesByHostID().at(id);
        EXPECT_EQ(probe.health, ProbeHealth::tcpReadyAuthPending);
        EXPECT_NE(probe.authMessage, "未检测");
        EXPECT_FALSE(probe.authMessage.empty());
        EXPECT_EQ(probe.samples.size(), samplesBefore + 1);
    }
}

TEST_F(AppStoreMonitoring, AHostBehindAnOfflinePeerIsNotProbedButStillGetsItsResult)
{
    TcpTestServer server(TcpTestServer::withBanner("SSH-2.0-x\r\n"));
    ASSERT_TRUE(server.listening());
    const int refusedPort = freeLoopbackPort();
    tailscale.on("status", {R"({"BackendState":"Running","MagicDNSSuffix":"tail1234.ts.net.",)"
                            R"("Self":{"ID":"nSelf","HostName":"studio","DNSName":"studio.tail1234.ts.net.",)"
                            R"("OS":"linux","TailscaleIPs":["100.64.0.1"],"Online":true},)"
                            R"("Peer":{"k1":{"ID":"n1","HostName":"gpu","DNSName":"gpu.tail1234.ts.net.",)"
                            R"("OS":"windows","TailscaleIPs":["127.0.0.1"],"Online":false}}})"});
    ASSERT_TRUE(home.write(".ssh/config", loopbackHost("gpu", server.port())
                                              + "Host other\n    HostName localhost\n    Port "
                                              + std::to_string(refusedPort) + "\n"));
    auto store = makeStore();
    runCycle(*store, true);

    EXPECT_EQ(server.acceptedCount(), 0);
    ASSERT_EQ(store->probesByHostID().size(), 2u);
    const HostProbeSnapshot gpu = store->probesByHostID().at(store->hosts().at(0).id);
    EXPECT_EQ(gpu.health, ProbeHealth::unreachable);
    EXPECT_EQ(gpu.errorHint, "Tailscale 显示设备「gpu」当前离线（可能已休眠或关机）。");
    EXPECT_EQ(store->probesByHostID().at(store->hosts().at(1).id).health, ProbeHealth::portRefused);
}

TEST_F(AppStoreMonitoring, AResultForAHostDeletedDuringTheCycleIsDropped)
{
    TcpTestServer slow(TcpTestServer::silent());
    const int refusedPort = freeLoopbackPort();
    ASSERT_TRUE(home.write(".ssh/config", loopbackHost("keep", refusedPort) + loopbackHost("doomed", slow.port())));
    rig.environment.timings.probe.authCheckTimeoutSeconds = 1.0;
    auto store = makeStore();
    const SSHHostConfig keep = store->hosts().at(0);
    const SSHHostConfig doomed = store->hosts().at(1);

    bool finished = false;
    store->refreshAll(true, [&] { finished = true; });
    // The refused host answers at once; the silent one is still being probed.
    ASSERT_TRUE(spinUntil([&] { return store->probesByHostID().count(keep.id) > 0; }, 10000));
    ASSERT_FALSE(finished);
    SSHConfigDocument document = store->sshDocument();
    document.entries.erase(document.entries.begin() + 1);
    store->setSSHDocument(document);

    ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    EXPECT_FALSE(store->probesByHostID().count(doomed.id));
    for (const ConnectionEvent& event : store->events())
        EXPECT_NE(event.hostAlias, "doomed") << event.title;
    EXPECT_EQ(store->events().size(), 1u);
}

TEST_F(AppStoreMonitoring, ACycleWithoutHostsStillReadsTheTailnetAndClearsPorts)
{
    auto store = makeStore();
    store->setPortOccupancyByPort({{8080, PortOccupancy{8080, true, "x (PID 1)", false}}});
    int probingChanges = 0;
    QObject::connect(store.get(), &AppStore::isProbingNowChanged, [&] { ++probingChanges; });
    runCycle(*store, true);
    EXPECT_EQ(probingChanges, 2);
    EXPECT_TRUE(store->portOccupancyByPort().empty());
    EXPECT_TRUE(store->probesByHostID().empty());
    EXPECT_EQ(countCalls(tailscale, "status"), 1u);
    EXPECT_EQ(countCalls(tailscale, "netcheck"), 1u);
}

TEST_F(AppStoreMonitoring, EachCycleRereadsTheKeyButKeepsOneFoundEarlier)
{
    auto store = makeStore();
    EXPECT_FALSE(store->macPublicKey());
    ASSERT_TRUE(home.write(".ssh/id_ed25519.pub", "ssh-ed25519 AAAATEST me@box\n", 0644));
    runCycle(*store);
    EXPECT_EQ(store->macPublicKey(), "ssh-ed25519 AAAATEST me@box");
    EXPECT_EQ(store->macPublicKeyPath(), home.file(".ssh/id_ed25519.pub"));
    ASSERT_EQ(::unlink(home.file(".ssh/id_ed25519.pub").c_str()), 0);
    runCycle(*store);
    EXPECT_EQ(store->macPublicKey(), "ssh-ed25519 AAAATEST me@box");
}

TEST_F(AppStoreMonitoring, ShutdownStopsTheLoop)
{
    storeSettings(0.05, true);
    auto store = makeStore(true);
    ASSERT_TRUE(spinUntil([&] { return countCalls(tailscale, "status") >= 2; }, 10000));
    store->shutdown();
    spinFor(300); // a cycle in flight runs to its end
    const std::size_t calls = countCalls(tailscale, "status");
    spinFor(500);
    EXPECT_EQ(countCalls(tailscale, "status"), calls);
    EXPECT_FALSE(store->isProbingNow());
}

// Network notices go to the tunnels while the store lives; the store takes its
// handler back when it goes, so a late notice finds nobody.
class RecordingNetworkChanges final : public NetworkChangeSource {
public:
    void setHandler(Handler handler) override
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }
    bool fire()
    {
        std::lock_guard lock(m_mutex);
        if (!m_handler)
            return false;
        m_handler(NetworkChange::addressOrRoute);
        return true;
    }

private:
    std::mutex m_mutex;
    Handler m_handler;
};

TEST_F(AppStoreMonitoring, NetworkNoticesReachTheTunnelsOnlyWhileTheStoreLives)
{
    SshdFixture sshd;
    ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("box")));
    auto changes = std::make_shared<RecordingNetworkChanges>();
    rig.environment.networkChanges = changes;
    auto store = makeStore();
    const SSHHostConfig* host = nullptr;
    for (const SSHConfigEntry& entry : store->sshDocument().entries)
        if (const SSHHostConfig* config = entry.hostConfig(); config && config->primaryAlias() == "box")
            host = config;
    ASSERT_TRUE(host);
    const Uuid id = host->id;
    store->toggleTunnel(id);
    ASSERT_TRUE(spinUntil([&] { return store->tunnelState(id).isRunning; }, 60000));
    const std::int32_t pid = *store->tunnelState(id).pid;

    // A host that still answers keeps its tunnel through the check.
    EXPECT_TRUE(changes->fire());
    spinFor(300);
    EXPECT_TRUE(store->tunnelState(id).isRunning);
    EXPECT_EQ(store->tunnelState(id).pid, pid);

    store->toggleTunnel(id);
    store.reset();
    EXPECT_FALSE(changes->fire());
}

} // namespace
} // namespace tw::test
