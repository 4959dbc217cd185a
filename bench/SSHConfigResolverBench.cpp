// Resolving every host of a large configuration in process, as the store does
// after each read: the files read once, then one walk per host. Every step
// must grow linearly with the hosts: 1,000, 5,000 and 10,000 of them.

#include "GeneratedConfig.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tw;
using tw::bench::blocksForHosts;
using tw::bench::generatedConfig;

namespace {

// The generator's Include names a folder under home; this home has none.
const SSHConfigResolver::Context context{"/nonexistent-bench-home", "dev"};

// Reading the text into the resolver alone.
void BM_ReadResolver(benchmark::State& state)
{
    const std::string text = generatedConfig(blocksForHosts(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SSHConfigResolver::fromText(text, "/bench/config", context));
    state.SetComplexityN(state.range(0));
}

void BM_ResolveEveryHost(benchmark::State& state)
{
    const std::string text = generatedConfig(blocksForHosts(state.range(0)));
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
    const std::string text = generatedConfig(blocksForHosts(state.range(0)));
    const std::vector<SSHHostConfig> hosts = SSHConfigEngine::parse(text).hosts();
    for (auto _ : state) {
        const SSHConfigResolver resolver = SSHConfigResolver::fromText(text, "/bench/config", context);
        for (const SSHHostConfig& host : hosts)
            benchmark::DoNotOptimize(resolver.resolve(host.primaryAlias()));
    }
    state.counters["hosts"] = static_cast<double>(hosts.size());
    state.SetComplexityN(state.range(0));
}

// A file many macOS users have: every block names a keyword this ssh does
// not know, which one IgnoreUnknown at the top lets it pass over.
void BM_ResolveEveryHostPastIgnoredKeywords(benchmark::State& state)
{
    std::string text = "IgnoreUnknown UseKeychain,AddKeysToAgent\n";
    for (std::int64_t i = 0; i < state.range(0); ++i)
        text += "Host h" + std::to_string(i) + "\n    HostName 10.0.0.1\n    UseKeychain yes\n\n";
    const std::vector<SSHHostConfig> hosts = SSHConfigEngine::parse(text).hosts();
    const SSHConfigResolver resolver = SSHConfigResolver::fromText(text, "/bench/config", context);
    for (auto _ : state)
        for (const SSHHostConfig& host : hosts)
            benchmark::DoNotOptimize(resolver.resolve(host.primaryAlias()));
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_ReadResolver)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ResolveEveryHost)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ReadAndResolveEveryHost)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ResolveEveryHostPastIgnoredKeywords)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
