// Reading and writing large configurations: the cost must grow linearly with
// the number of blocks.

#include "GeneratedConfig.h"
#include "TidewatchCore/SSHConfigEngine.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tw;
using tw::bench::generatedConfig;

namespace {

void BM_Parse(benchmark::State& state)
{
    const std::string text = generatedConfig(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigEngine::parse(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Serialize(benchmark::State& state)
{
    const SSHConfigDocument document = SSHConfigEngine::parse(generatedConfig(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigEngine::serialize(document));
    state.SetComplexityN(state.range(0));
}

void BM_ParseAndSerialize(benchmark::State& state)
{
    const std::string text = generatedConfig(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigEngine::serialize(SSHConfigEngine::parse(text)));
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_Parse)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_Serialize)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseAndSerialize)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
