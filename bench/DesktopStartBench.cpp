// What the desktop program costs as a user runs it, on a virtual X server,
// with 20 hosts (one a loopback sshd that accepts the key login, the others
// loopback ports that refuse): the time from exec to its main window on
// screen, its resident memory with the window open, and the CPU it uses over
// a minute at the default probe interval, with and without the HUD's pulsing
// dot. DesktopFloorBench measures the same beside the floor program.

#include "DesktopRig.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace tw::bench {
namespace {

using Clock = std::chrono::steady_clock;

void BM_ExecToMainWindowOnScreen(benchmark::State& state)
{
    Rig r;
    if (!r.display.isRunning()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    r.storeSettings(false);
    for (auto _ : state) {
        const auto started = Clock::now();
        auto program = r.start();
        test::waitUntil([&] { return r.display.mainWindowViewable() || program->hasExited(); },
                        std::chrono::seconds(30), std::chrono::milliseconds(1));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        Rig::stop(*program);
    }
}
BENCHMARK(BM_ExecToMainWindowOnScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// arg 0: HUD off (nothing animates); 1: HUD on, its dot pulsing for the connected host.
void BM_IdleMinute(benchmark::State& state)
{
    Rig r;
    if (!r.display.isRunning()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    r.storeSettings(state.range(0) == 1);
    for (auto _ : state) {
        auto program = r.start();
        test::waitUntil([&] { return r.display.mainWindowViewable() || program->hasExited(); },
                        std::chrono::seconds(30));
        // Past the start-up and the first cycles.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["rss_MB"] = statusMegabytes(program->pid());
        const double before = cpuSeconds(program->pid());
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const double wall = std::chrono::duration<double>(Clock::now() - from).count();
        state.counters["cpu_percent"] = 100.0 * (cpuSeconds(program->pid()) - before) / wall;
        state.counters["rss_after_MB"] = statusMegabytes(program->pid());
        state.SetIterationTime(wall);
        Rig::stop(*program);
    }
}
BENCHMARK(BM_IdleMinute)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
} // namespace tw::bench
