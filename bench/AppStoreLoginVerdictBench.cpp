// How long a working host waits for its login verdict: the time from a
// loopback sshd's port opening (its restart) until the store shows its host
// "lab" connected, for lab alone and for lab beside hosts that stall (a
// loopback listener each that sends an SSH banner and then says nothing, so
// every login check against it runs to its time-out). The store monitors as
// the application does: default settings (4 s probe interval) and default
// time-outs.
//
// One store per run: it starts with every host unknown and lab listed last,
// behind every stalling host (the time until lab is first connected is the
// start_s counter), then each iteration stops
// sshd, waits until the store shows lab down and a further offset that
// differs per iteration (so the restart falls at different points of the
// probe cycle), restarts sshd on the same port and measures. Counters: the
// fastest, median and slowest time to connected over the iterations, and
// the same divided by the probe interval.

#include "Store/AppStore.h"
#include "Store/PlatformActions.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include "BenchSupport.h"
#include "BenchStatistics.h"
#include "StoreBenchSupport.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {
namespace {

using bench::hostBlock;
using bench::loginLines;
using bench::stallingHostBlocks;
using bench::median;
using bench::raiseDescriptorLimit;
using bench::runEventLoopFor;

double secondsOf(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Arg: the number of stalling hosts beside lab.
void BM_LoginVerdictAfterPortOpens(benchmark::State& state)
{
    bench::coreApplication();
    raiseDescriptorLimit();
    const int stallingCount = static_cast<int>(state.range(0));
    const double probeInterval = AppStore::defaultSettings().probeIntervalSeconds;

    test::TempHome home;
    test::SshdOptions options;
    options.logLevel = "ERROR";
    auto sshd = std::make_unique<test::SshdFixture>(options);
    if (!sshd->isRunning()) {
        state.SkipWithError("sshd did not start");
        return;
    }
    std::vector<std::unique_ptr<test::TcpTestServer>> listeners;
    const std::string config =
        stallingHostBlocks(stallingCount, listeners) + hostBlock("lab", sshd->port(), loginLines(*sshd));
    home.write(".ssh/config", config);

    AppStoreEnvironment environment = AppStoreEnvironment::standard(std::make_shared<bench::SilentDesktop>());
    environment.tailscaleCandidates = {home.file("no-tailscale")};
    QElapsedTimer sinceStart;
    sinceStart.start();
    AppStore store(true, environment);
    const Uuid lab = bench::loadedHosts(store).back().id;
    const auto labHealth = [&] { return bench::healthOf(store, lab); };
    bench::spinUntil([&] { return labHealth() == ProbeHealth::connected; }, 10);
    const double startSeconds = secondsOf(sinceStart);

    std::vector<double> timesToConnected;
    int iteration = 0;
    for (auto _ : state) {
        sshd->stop();
        bench::spinUntil([&] { return labHealth() == ProbeHealth::portRefused; }, 10);
        // Different points of the cycle for each iteration.
        runEventLoopFor(static_cast<int>(1000 * std::fmod(iteration * 0.7 * probeInterval, 3 * probeInterval)));
        ++iteration;

        QElapsedTimer timer;
        timer.start();
        if (!sshd->restart()) {
            state.SkipWithError("sshd did not come back");
            break;
        }
        bench::spinUntil([&] { return labHealth() == ProbeHealth::connected; }, 10);
        const double seconds = secondsOf(timer);
        timesToConnected.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    store.shutdown();
    bench::spinUntil([&] { return !store.isProbingNow(); }, 10);
    if (timesToConnected.empty())
        return;

    state.counters["stalling_hosts"] = stallingCount;
    state.counters["probe_interval_s"] = probeInterval;
    state.counters["start_s"] = startSeconds;
    state.counters["min_s"] = *std::min_element(timesToConnected.begin(), timesToConnected.end());
    state.counters["median_s"] = median(timesToConnected);
    state.counters["max_s"] = *std::max_element(timesToConnected.begin(), timesToConnected.end());
    state.counters["max_over_interval"] = state.counters["max_s"] / probeInterval;
}
BENCHMARK(BM_LoginVerdictAfterPortOpens)->Arg(0)->Arg(300)->Iterations(5)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace tw
