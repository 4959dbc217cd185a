// Remote commands and metrics through the store, against the loopback sshd.

#include "ActionTestSupport.h"

#include "support/SshdFixture.h"

#include "TidewatchCore/Model/TextUtil.h"

#include <gtest/gtest.h>

#include <regex>

namespace tw::test {
namespace {

// Fixture for the remote tests: a loopback sshd, a client config that names it twice ("box" and
// "second"), a store built from that config, and a recorder of the store's toasts.
class AppStoreRemote : public ActionTest {
protected:
    SshdFixture sshd;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<ToastRecorder> toasts;

    void SetUp() override
    {
        // Every test here talks to this server, so stop at once if it did not come up.
        ASSERT_TRUE(sshd.isRunning());
        // Two blocks give the store two distinct hosts, so the tests can show that the
        // one-at-a-time limits hold across hosts and not only within one.
        ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("box") + "\n" + sshd.clientConfigBlock("second")));
        // The store is made after the config is written, so it lists both hosts from the start.
        store = makeStore();
        toasts = std::make_unique<ToastRecorder>(*store);
    }

    SSHHostConfig box() const { return hostNamed(*store, "box"); }

    // Runs a command and waits for its result.
    void runToEnd(const std::string& command, const std::string& title)
    {
        // The command text becomes the running key and stays set until the result is stored, so
        // the key going empty marks the end; 30 s leaves room for a slow ssh handshake.
        store->runQuickCommand(box(), command, title);
        ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));
    }

    void markConnected(const SSHHostConfig& host)
    {
        // A connected snapshot lets the auto-refresh tests treat the host as reachable without
        // running a probe cycle.
        HostProbeSnapshot snapshot;
        snapshot.hostID = host.id;
        snapshot.alias = host.primaryAlias();
        snapshot.health = ProbeHealth::connected;
        // Copy the whole map, change one entry and write it back, so other hosts' probes stay as
        // they were.
        auto probes = store->probesByHostID();
        probes[host.id] = snapshot;
        store->setProbesByHostID(probes);
    }

    // Number of metricsChanged emissions, one per metrics write; the auto-refresh tests use it to
    // tell when a pass stored figures.
    int metricsWrites = 0;
    void countMetricsWrites()
    {
        // The store is also the context object, so the connection ends with that store; a test
        // that rebuilds the store calls this after makeStore.
        QObject::connect(store.get(), &AppStore::metricsChanged, store.get(), [this](const Uuid&) { ++metricsWrites; });
    }
};

// --- Commands ---------------------------------------------------------------------------

TEST_F(AppStoreRemote, ACommandRunsOnTheHostAndIsLogged)
{
    // $((6*7)) is expanded by the remote shell, so "tidewatch-42" in stdout shows that the command
    // ran there and was not just echoed back.
    store->runQuickCommand(box(), "echo tidewatch-$((6*7))", "回显");
    // The running key is set before the call returns, before any output arrives.
    EXPECT_EQ(store->runningCommandKey(), std::optional<std::string>("echo tidewatch-$((6*7))"));
    ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));

    const auto& results = store->commandResultsByHostID().at(box().id);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(text::trim(results[0].stdout), "tidewatch-42") << results[0].stderr;
    EXPECT_EQ(results[0].exitCode, 0);
    ASSERT_EQ(store->events().size(), 1u);
    const ConnectionEvent& event = store->events()[0];
    EXPECT_EQ(event.hostAlias, "box");
    EXPECT_EQ(event.severity, EventSeverity::success);
    EXPECT_EQ(event.title, "远程命令「回显」执行成功");
    // The detail is the exit code and the duration in seconds with one decimal; for example, a
    // durationMs of 1234 gives "exit 0 · 1.2s".
    EXPECT_TRUE(std::regex_match(event.detail, std::regex(R"(exit 0 · \d+\.\ds)"))) << event.detail;
    EXPECT_EQ(event.detail, text::format("exit 0 · %.1fs", results[0].durationMs / 1000.0));
    EXPECT_TRUE(toasts->toasts.empty()) << "a successful command shows no toast";
}

TEST_F(AppStoreRemote, AFailingCommandWarnsAndToasts)
{
    // Output on stderr and a nonzero exit code make this run a warning instead of a success.
    runToEnd("echo broken >&2; exit 3", "失败");
    ASSERT_EQ(store->events().size(), 1u);
    EXPECT_EQ(store->events()[0].severity, EventSeverity::warning);
    EXPECT_EQ(store->events()[0].title, "远程命令「失败」执行异常");
    // An rfind at position 0 checks only the prefix, because the duration after it varies.
    EXPECT_EQ(store->events()[0].detail.rfind("exit 3 · ", 0), 0u) << store->events()[0].detail;
    // The toast is marked as an error (true) and carries the exit code.
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"命令执行异常 (exit 3)", true}}));
    EXPECT_EQ(text::trim(store->commandResultsByHostID().at(box().id)[0].stderr), "broken");
}

TEST_F(AppStoreRemote, OneCommandAtATimeForAllHosts)
{
    // The sleep keeps this command running while the next two are tried.
    store->runQuickCommand(box(), "sleep 1; echo first", "first");
    // Another command, for this host or another one, is refused while it runs.
    store->runQuickCommand(box(), "echo second", "second");
    // The same toast again would change nothing a view shows.
    store->setToastMessage(std::nullopt);
    store->runQuickCommand(hostNamed(*store, "second"), "echo third", "third");
    EXPECT_EQ(store->runningCommandKey(), std::optional<std::string>("sleep 1; echo first"));
    // There are two refusals, one per refused call, because the toast was cleared between them.
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"上一条命令仍在执行，请稍候", true}, {"上一条命令仍在执行，请稍候", true}}));
    ASSERT_TRUE(spinUntil([&] { return !store->runningCommandKey(); }, 30000));

    // Only box has results, so the refused command left no entry even for "second".
    EXPECT_EQ(store->commandResultsByHostID().size(), 1u);
    EXPECT_EQ(store->commandResultsByHostID().at(box().id).size(), 1u);
    EXPECT_EQ(store->events().size(), 1u);
    // Once it is over the next one runs.
    runToEnd("echo again", "again");
    EXPECT_EQ(store->commandResultsByHostID().at(box().id).size(), 2u);
}

TEST_F(AppStoreRemote, TheHistoryKeepsTheNewestTwelve)
{
    // Each run waits for the last to finish, so none of the 13 is refused.
    for (int i = 1; i <= 13; ++i)
        runToEnd("echo " + std::to_string(i), "n" + std::to_string(i));
    const auto& results = store->commandResultsByHostID().at(box().id);
    // Newest first: the front is run 13 and the back is run 2, and run 1 was dropped once there
    // were more than 12.
    ASSERT_EQ(results.size(), 12u);
    EXPECT_EQ(results.front().command, "echo 13");
    EXPECT_EQ(results.back().command, "echo 2");
    EXPECT_EQ(text::trim(results.front().stdout), "13");
}

TEST_F(AppStoreRemote, AHostThatIsGoneRunsNothing)
{
    SSHHostConfig gone = box();
    // Same settings as box but a fresh id that no stored host has, so the store has no host to run
    // against.
    gone.id = Uuid::generate();
    store->runQuickCommand(gone, "echo x", "x");
    store->refreshSystemMetrics(gone, false);
    EXPECT_FALSE(store->runningCommandKey());
    EXPECT_FALSE(store->isFetchingMetrics());
    // 200 ms of event loop lets any late work show up before the test checks that nothing was
    // stored.
    spinFor(200);
    EXPECT_TRUE(store->commandResultsByHostID().empty());
    EXPECT_TRUE(toasts->toasts.empty());
}

// --- Metrics --------------------------------------------------------------------------------

TEST_F(AppStoreRemote, AMetricsRefreshStoresTheFiguresAndToasts)
{
    store->refreshSystemMetrics(box(), false);
    // The flag is set before the call returns.
    EXPECT_TRUE(store->isFetchingMetrics());
    // A second request while one runs does nothing, not even a toast.
    store->refreshSystemMetrics(hostNamed(*store, "second"), false);
    ASSERT_TRUE(spinUntil([&] { return !store->isFetchingMetrics(); }, 30000));

    // Only box's entry exists, so the request for "second" fetched nothing.
    ASSERT_EQ(store->metricsByHostID().size(), 1u);
    const RemoteSystemMetrics& metrics = store->metricsByHostID().at(box().id);
    // errorMessage is empty on success; the streamed text is only read when the expectation fails,
    // which means it is set.
    EXPECT_FALSE(metrics.errorMessage) << *metrics.errorMessage;
    EXPECT_TRUE(metrics.memTotalGB);
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已刷新远程系统指标", false}}));
    EXPECT_TRUE(store->events().empty());
}

TEST_F(AppStoreRemote, AFailedMetricsRefreshIsStoredAndToastedUnlessSilent)
{
    // With the server stopped, each fetch fails, and the failure is still stored as box's metrics
    // with an errorMessage.
    sshd.stop();
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "not silent");
        toasts->toasts.clear();
        // The silent round overwrites the entry from the loud one, and only its toast differs.
        store->refreshSystemMetrics(box(), silent);
        ASSERT_TRUE(spinUntil([&] { return !store->isFetchingMetrics(); }, 30000));
        const RemoteSystemMetrics& metrics = store->metricsByHostID().at(box().id);
        ASSERT_TRUE(metrics.errorMessage);
        if (silent)
            EXPECT_TRUE(toasts->toasts.empty());
        else
            EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"指标抓取失败: " + *metrics.errorMessage, true}}));
    }
}

// --- Auto-refresh while the remote-control tab is shown ---------------------------------------

TEST_F(AppStoreRemote, TheControlTabFetchesTheSelectedConnectedHostSilently)
{
    // The interval is read when the store is made, so the store, the toast recorder and the write
    // counter are all set up again afterwards.
    rig.environment.timings.metricsAutoRefreshInterval = 0.4;
    store = makeStore();
    toasts = std::make_unique<ToastRecorder>(*store);
    countMetricsWrites();
    store->setSelectedHostID(box().id);
    // Only a selected host whose probe says connected is fetched by the tab's loop.
    markConnected(box());

    store->setSelectedTab(WorkspaceTab::control);
    // The first write comes from the pass that switching to the tab starts at once.
    ASSERT_TRUE(spinUntil([&] { return metricsWrites == 1; }, 30000));
    EXPECT_TRUE(toasts->toasts.empty());
    EXPECT_EQ(store->metricsByHostID().count(box().id), 1u);

    // Younger than the limit: the passes skip it; once older, the next pass fetches.
    auto metrics = store->metricsByHostID();
    // Setting fetchedAt to the fake clock's now makes the stored figures fresh.
    metrics[box().id].fetchedAt = rig.clock->now();
    store->setMetricsByHostID(metrics);
    const int writesBefore = metricsWrites;
    // One second covers about two passes at 0.4 s, and each of them skips the fresh entry.
    spinFor(1000);
    EXPECT_EQ(metricsWrites, writesBefore);
    // Moving the fake clock on by 18.5 s ages the entry past the limit, so the next pass fetches
    // again.
    rig.clock->advance(18.5);
    ASSERT_TRUE(spinUntil([&] { return metricsWrites == writesBefore + 1; }, 30000));
    // Let that fetch finish so that it does not count as a write after the tab switch.
    spinUntil([&] { return !store->isFetchingMetrics(); }, 30000);

    // Any other tab stops it.
    store->setSelectedTab(WorkspaceTab::telemetry);
    // An entry now 60 s older would be fetched if the loop still ran, so no further writes show
    // that the loop stopped.
    rig.clock->advance(60);
    const int writesAfterSwitch = metricsWrites;
    spinFor(1200);
    EXPECT_EQ(metricsWrites, writesAfterSwitch);
}

TEST_F(AppStoreRemote, TheControlTabLeavesHostsThatAreNotConnectedAlone)
{
    // With a 0.2 s interval, 900 ms covers about four passes.
    rig.environment.timings.metricsAutoRefreshInterval = 0.2;
    store = makeStore();
    countMetricsWrites();
    store->setSelectedHostID(box().id);
    markConnected(hostNamed(*store, "second")); // connected, but not selected

    store->setSelectedTab(WorkspaceTab::control);
    spinFor(900);
    // No writes despite a connected host, because the loop looks only at the selected one.
    EXPECT_EQ(metricsWrites, 0);
    EXPECT_FALSE(store->isFetchingMetrics());

    // Writing the tab again restarts the loop with a pass at once.
    markConnected(box());
    // The tab is already control, so this write changes no value but still starts the loop again.
    store->setSelectedTab(WorkspaceTab::control);
    EXPECT_TRUE(spinUntil([&] { return store->isFetchingMetrics(); }, 2000));
    spinUntil([&] { return !store->isFetchingMetrics(); }, 30000);
}

TEST_F(AppStoreRemote, TheControlTabWithoutHostsEndsTheLoop)
{
    // An empty config gives the store no hosts.
    ASSERT_TRUE(home.write(".ssh/config", ""));
    rig.environment.timings.metricsAutoRefreshInterval = 0.1;
    store = makeStore();
    // With no hosts, the first pass ends the loop instead of waiting.
    store->setSelectedTab(WorkspaceTab::control);
    spinFor(300);
    // Hosts that appear later are not fetched until the tab is written again.
    ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("box")));
    // The reload brings box in, but the loop has already ended, so six intervals pass with no
    // fetch.
    store->reloadConfigFromDisk();
    countMetricsWrites();
    markConnected(box());
    spinFor(600);
    EXPECT_EQ(metricsWrites, 0);
    EXPECT_FALSE(store->isFetchingMetrics());
}

} // namespace
} // namespace tw::test
