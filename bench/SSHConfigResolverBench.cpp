// Resolving every host of a large configuration in process, as the store does
// after each read: the files read once, then one walk per host.

#include "GeneratedConfig.h"
#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/SSHConfigResolver.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tw;
using tw::bench::generatedConfig;

namespace {

// The generator's Include names a folder under home; this home has none.
const SSHConfigResolver::Context context{"/nonexistent-bench-home", "dev"};

// blocks such that hosts managed hosts result (the generator makes eight in ten blocks managed).
int blocksFor(std::int64_t hosts)
{
    return static_cast<int>(hosts * 10 / 8);
}

void BM_ResolveEveryHost(benchmark::State& state)
{
    const std::string text = generatedConfig(blocksFor(state.range(0)));
    const std::vector<SSHHostConfig> hosts = SSHConfigEngine::parse(text).hosts();
    const SSHConfigResolver resolver = SSHConfigResolver::fromText(text, "/bench/config", context);
    for (auto _ : state)
        for (const SSHHostConfig& host : hosts)
            benchmark::DoNotOptimize(resolver.resolve(host.primaryAlias()));
    state.counters["hosts"] = static_cast<double>(hosts.size());
    state.SetComplexityN(state.range(0));
}

// What a reload costs: reading the text into the resolver, then every host.
void BM_ReadAndResolveEveryHost(benchmark::State& state)
{
    const std::string text = generatedConfig(blocksFor(state.range(0)));
    const std::vector<SSHHostConfig> hosts = SSHConfigEngine::parse(text).hosts();
    for (auto _ : state) {
        const SSHConfigResolver resolver = SSHConfigResolver::fromText(text, "/bench/config", context);
        for (const SSHHostConfig& host : hosts)
            benchmark::DoNotOptimize(resolver.resolve(host.primaryAlias()));
    }
    state.counters["hosts"] = static_cast<double>(hosts.size());
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_ResolveEveryHost)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ReadAndResolveEveryHost)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();
