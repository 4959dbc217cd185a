// Reading and writing large configurations: the cost must grow linearly with
// the hosts (1,000, 5,000 and 10,000 of them).

#include "GeneratedConfig.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tw;
using tw::bench::blocksForHosts;
using tw::bench::generatedConfig;

namespace {

// The text is generated once, outside the timed loop. The processed bytes are iterations times
// text size, which gives parse throughput.
void BM_Parse(benchmark::State& state)
{
    const std::string text = generatedConfig(blocksForHosts(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigEngine::parse(text));
    // Passing the host count lets Complexity(oN) fit the times against 1,000, 5,000 and 10,000
    // hosts.
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Serialize(benchmark::State& state)
{
    // Parsed once beforehand, so only serialization is timed.
    const SSHConfigDocument document = SSHConfigEngine::parse(generatedConfig(blocksForHosts(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigEngine::serialize(document));
    state.SetComplexityN(state.range(0));
}

void BM_ParseAndSerialize(benchmark::State& state)
{
    const std::string text = generatedConfig(blocksForHosts(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigEngine::serialize(SSHConfigEngine::parse(text)));
    state.SetComplexityN(state.range(0));
}

// The document a save leaves: written, read back, ids and forwards carried over.
void BM_AsWritten(benchmark::State& state)
{
    SSHConfigDocument document = SSHConfigEngine::parse(generatedConfig(blocksForHosts(state.range(0))));
    // Only the first host entry changes its user, then the loop stops, so the document differs
    // from its parsed text in one host.
    for (auto& entry : document.entries)
        if (SSHHostConfig* host = entry.hostConfig()) {
            host->user = "changed";
            break;
        }
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigEngine::asWritten(document));
    state.SetComplexityN(state.range(0));
}

} // namespace

// Each benchmark runs at three host counts, and oN checks that its time grows linearly with them.
BENCHMARK(BM_Parse)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_Serialize)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseAndSerialize)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_AsWritten)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
