#include "TidewatchCore/Process/ProcessRunner.h"

#include <benchmark/benchmark.h>

using namespace tw;

// The fixed cost of one short child: spawn, environment, pipes, exit notice, reap.
static void BM_RunTrue(benchmark::State& state)
{
    const ProcessSpec spec{"/bin/true", {}};
    for (auto _ : state) {
        const ProcessResult result = runProcess(spec, {5.0});
        if (!result.succeeded())
            state.SkipWithError("child failed");
    }
}
BENCHMARK(BM_RunTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with the environment already built, to show what cleanEnvironment costs.
static void BM_RunTruePreparedEnvironment(benchmark::State& state)
{
    ProcessSpec spec{"/bin/true", {}};
    spec.environment = SubprocessEnv::cleanEnvironment(currentEnvironment());
    for (auto _ : state)
        benchmark::DoNotOptimize(runProcess(spec, {5.0}));
}
BENCHMARK(BM_RunTruePreparedEnvironment)->UseRealTime()->Unit(benchmark::kMicrosecond);

static void BM_CleanEnvironment(benchmark::State& state)
{
    const Environment env = currentEnvironment();
    for (auto _ : state)
        benchmark::DoNotOptimize(SubprocessEnv::cleanEnvironment(env));
}
BENCHMARK(BM_CleanEnvironment)->Unit(benchmark::kMicrosecond);

// Draining: a child that writes 8 MB to stdout and 2 MB to stderr, all of it
// within the default limits except stderr's, whose tail is kept.
static void BM_RunLargeOutput(benchmark::State& state)
{
    const ProcessSpec spec{"/bin/sh", {"-c", "head -c 8000000 /dev/zero; head -c 2000000 /dev/zero >&2"}};
    for (auto _ : state) {
        const ProcessResult result = runProcess(spec, {30.0});
        if (!result.succeeded() || result.standardOutput.size() != 8'000'000)
            state.SkipWithError("child failed");
    }
}
BENCHMARK(BM_RunLargeOutput)->UseRealTime()->Unit(benchmark::kMillisecond);
