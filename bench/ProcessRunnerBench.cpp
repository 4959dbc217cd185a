#include "TidewatchCore/ProcessRunner.h"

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
