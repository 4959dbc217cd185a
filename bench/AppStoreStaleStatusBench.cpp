// How long a host whose sshd dies still shows its old status: the time from
// killing a loopback sshd until the store shows its host "lab" down, for lab
// alone and for lab beside hosts that stall (a loopback listener each that
// sends an SSH banner and then says nothing, so every login check against it
// runs to its time-out). The store monitors as the application does: default
// settings (4 s probe interval) and default time-outs.
//
// Each iteration builds its own home, sshd and listeners, waits until lab is
// connected, waits a further offset that differs per iteration (so the kill
// falls at different points of the probe cycle), kills sshd and measures.
// Counters: the fastest, median and slowest time to red over the iterations,
// and the same divided by the probe interval.

#include "Store/AppStore.h"
#include "Store/PlatformActions.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include "BenchSupport.h"
#include "BenchStatistics.h"
#include "StoreBenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <memory>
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

bool isDown(ProbeHealth health)
{
    return health == ProbeHealth::portRefused || health == ProbeHealth::unreachable;
}

// Arg: the number of stalling hosts beside lab.
void BM_StaleStatusAfterSshdDies(benchmark::State& state)
{
    bench::coreApplication();
    raiseDescriptorLimit();
    const int stallingCount = static_cast<int>(state.range(0));
    const double probeInterval = AppStore::defaultSettings().probeIntervalSeconds;

    std::vector<double> timesToRed;
    int iteration = 0;
    for (auto _ : state) {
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
            hostBlock("lab", sshd->port(), loginLines(*sshd)) + stallingHostBlocks(stallingCount, listeners);
        home.write(".ssh/config", config);

        AppStoreEnvironment environment =
            AppStoreEnvironment::standard(std::make_shared<bench::SilentDesktop>());
        environment.tailscaleCandidates = {home.file("no-tailscale")};
        AppStore store(true, environment);
        const Uuid lab = bench::loadedHosts(store).at(0).id;
        const auto labHealth = [&] { return bench::healthOf(store, lab); };
        bench::spinUntil([&] { return labHealth() == ProbeHealth::connected; }, 10);

        // Different points of the cycle for each iteration.
        runEventLoopFor(static_cast<int>(1000 * std::fmod(iteration * 0.7 * probeInterval, 3 * probeInterval)));
        ++iteration;

        sshd->stop();
        QElapsedTimer timer;
        timer.start();
        bench::spinUntil([&] { return labHealth() && isDown(*labHealth()); }, 10);
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        timesToRed.push_back(seconds);
        state.SetIterationTime(seconds);

        store.shutdown();
        bench::spinUntil([&] { return !store.isProbingNow(); }, 10);
    }

    state.counters["stalling_hosts"] = stallingCount;
    state.counters["probe_interval_s"] = probeInterval;
    state.counters["min_s"] = *std::min_element(timesToRed.begin(), timesToRed.end());
    state.counters["median_s"] = median(timesToRed);
    state.counters["max_s"] = *std::max_element(timesToRed.begin(), timesToRed.end());
    state.counters["max_over_interval"] = state.counters["max_s"] / probeInterval;
}
BENCHMARK(BM_StaleStatusAfterSshdDies)->Arg(0)->Arg(300)->Iterations(5)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace tw
