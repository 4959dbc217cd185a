// What the desktop program costs as a user runs it, on a virtual X server,
// with 20 hosts (one a loopback sshd that accepts the key login, the others
// loopback ports that refuse): the time from exec to its main window on
// screen, its resident memory with the window open, and the CPU it uses over
// a minute at the default probe interval, with and without the HUD's pulsing
// dot. DesktopFloorBench measures the same beside the floor program.

#include "DesktopRig.h"

#include "support/LoopbackServer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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

// The lab host with a forward to its own sshd, wanted as a tunnel; with a
// settings file that then holds 690,000 keys of no concern to the program
// (69 MB) or not. Returns the forwarded port.
int wantLabTunnel(Rig& r, bool bigSettings)
{
    const int forwarded = test::freeLoopbackPort();
    r.home.write(".ssh/config", r.sshd.clientConfigBlock("lab", {"LocalForward 127.0.0.1:" + std::to_string(forwarded)
                                                                     + " 127.0.0.1:" + std::to_string(r.sshd.port())}));
    r.storeSettings(false);
    const std::string path = r.home.file(".config/Tidewatch/Tidewatch.conf");
    {
        QSettings stored(QString::fromStdString(path), QSettings::IniFormat);
        stored.setValue(QStringLiteral("com.tidewatch.desiredTunnels.v1"), QStringLiteral("[\"lab\"]"));
        stored.sync();
    }
    if (bigSettings) {
        std::FILE* file = std::fopen(path.c_str(), "a");
        const std::string value(76, 'v');
        for (int index = 0; index < 690000; ++index)
            std::fprintf(file, "zz.unknown.key.%07d=%s\n", index, value.c_str());
        std::fclose(file);
    }
    return forwarded;
}

bool tunnelForwards(int port)
{
    const auto greeting = test::readGreetingLine("127.0.0.1", port, std::chrono::milliseconds(500));
    return greeting && greeting->rfind("SSH-2.0-", 0) == 0;
}

// From exec to the main window on screen and the wanted tunnel carrying
// bytes. arg 0: a settings file of the program's own keys; 1: 69 MB.
void BM_ExecToWantedTunnel(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Rig r;
        if (!r.display.isRunning()) {
            state.SkipWithError("no virtual X server");
            return;
        }
        const int forwarded = wantLabTunnel(r, state.range(0) == 1);
        state.ResumeTiming();
        const auto started = Clock::now();
        auto program = r.start();
        double window = 0;
        test::waitUntil([&] {
            if (window == 0 && r.display.mainWindowViewable())
                window = std::chrono::duration<double>(Clock::now() - started).count();
            return (window > 0 && tunnelForwards(forwarded)) || program->hasExited();
        }, std::chrono::seconds(300), std::chrono::milliseconds(5));
        const double tunnel = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(tunnel);
        state.counters["window_s"] = window;
        state.counters["rss_MB"] = statusMegabytes(program->pid());
        Rig::stop(*program);
    }
}
BENCHMARK(BM_ExecToWantedTunnel)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// From SIGTERM to the program's end, sent arg milliseconds after exec, with
// the 69 MB settings file: at every point of the start, from before the
// event loop runs to the tunnel coming up.
void BM_SigtermDuringStart(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Rig r;
        if (!r.display.isRunning()) {
            state.SkipWithError("no virtual X server");
            return;
        }
        wantLabTunnel(r, true);
        auto program = r.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        state.ResumeTiming();
        const auto sent = Clock::now();
        ::kill(program->pid(), SIGTERM);
        program->waitForExit(120);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
    }
}
BENCHMARK(BM_SigtermDuringStart)
    ->Arg(50)->Arg(200)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace tw::bench
