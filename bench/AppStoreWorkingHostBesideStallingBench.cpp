// How long a working host's login verdict takes when hundreds of hosts stall
// beside it, from the start of the store, and how long a forced re-probe
// takes to reach it afterwards. The working host "web" (a loopback sshd) is
// listed last, behind every stalling host (a loopback listener each that
// sends an SSH banner and then says nothing, so every login check against it
// runs to its time-out). The store monitors as the application does: default
// settings (4 s probe interval) and default time-outs.
//
// Meant to run pinned beside busy loops, as a loaded desktop is:
//   yes >/dev/null & yes >/dev/null &
//   taskset -c 0,1 build/bench/AppStoreWorkingHostBesideStallingBench
//
// Counters, one run per argument (the number of stalling hosts):
//   verified_s  from the store's start until web shows connected;
//   forced_s    from the forced re-probe (the store's probe-now request, as
//               立即重测 sends it) until web's sshd accepts the login it made,
//               started once web is connected;
//   budget_s    verified_s of web alone + 2 probe intervals + 10 s, which
//               verified_s beside the stalling hosts should stay within
//               (computed by the run with 0 stalling hosts, so run both).

#include "Store/AppStore.h"
#include "Store/PlatformActions.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include "BenchSupport.h"
#include "StoreBenchSupport.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace tw {
namespace {

double secondsOf(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

std::size_t acceptedLogins(const test::SshdFixture& sshd)
{
    const std::string log = sshd.log();
    std::size_t count = 0;
    for (std::size_t at = log.find("Accepted publickey"); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1))
        ++count;
    return count;
}

// Web's time alone, for the budget of the runs beside stalling hosts.
double loneSeconds = -1;

void BM_WorkingHostBesideStallingHosts(benchmark::State& state)
{
    bench::coreApplication();
    bench::raiseDescriptorLimit();
    const int stallingCount = static_cast<int>(state.range(0));
    const auto stall = state.range(1) ? bench::Stall::silent : bench::Stall::afterBanner;
    const double probeInterval = AppStore::defaultSettings().probeIntervalSeconds;

    for (auto _ : state) {
        test::TempHome home;
        test::SshdFixture sshd;
        if (!sshd.isRunning()) {
            state.SkipWithError("sshd did not start");
            return;
        }
        std::vector<std::unique_ptr<test::TcpTestServer>> listeners;
        home.write(".ssh/config", bench::stallingHostBlocks(stallingCount, listeners, stall)
                                      + bench::hostBlock("web", sshd.port(), bench::loginLines(sshd)));

        AppStoreEnvironment environment = AppStoreEnvironment::standard(std::make_shared<bench::SilentDesktop>());
        environment.tailscaleCandidates = {home.file("no-tailscale")};
        QElapsedTimer sinceStart;
        sinceStart.start();
        AppStore store(true, environment);
        const Uuid web = bench::loadedHosts(store).back().id;
        bench::spinUntil([&] { return bench::healthOf(store, web) == ProbeHealth::connected; });
        const double verified = secondsOf(sinceStart);

        const std::size_t loginsBefore = acceptedLogins(sshd);
        QElapsedTimer sinceRequest;
        sinceRequest.start();
        store.probeSelectedNow();
        bench::spinUntil([&] { return acceptedLogins(sshd) > loginsBefore; });
        const double forced = secondsOf(sinceRequest);

        state.SetIterationTime(verified);
        store.shutdown();
        bench::spinUntil([&] { return !store.isProbingNow(); });

        if (stallingCount == 0)
            loneSeconds = verified;
        state.counters["stalling_hosts"] = stallingCount;
        state.counters["silent"] = stall == bench::Stall::silent;
        state.counters["verified_s"] = verified;
        state.counters["forced_s"] = forced;
        if (loneSeconds >= 0)
            state.counters["budget_s"] = loneSeconds + 2 * probeInterval + 10;
    }
}
// Args: the number of stalling hosts, and whether they never speak (1) or
// stall after their banner (0).
BENCHMARK(BM_WorkingHostBesideStallingHosts)->Args({0, 0})->Args({300, 1})->Args({300, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace tw
