// Reading and writing large configurations: the cost must grow linearly with
// the number of blocks.

#include "TidewatchCore/SSHConfigEngine.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tw;

namespace {

// blocks Host blocks: mostly managed hosts with a comment, forwards and extra
// directives; every tenth a Match block and every tenth a wildcard block.
std::string generatedConfig(int blocks)
{
    std::string text = "Include ~/.ssh/config.d/*\n# generated\n\n";
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        if (i % 10 == 3) {
            text += "Match host build-" + n + " exec \"test -f /tmp/x\"\n    User ci\n    ForwardAgent no\n\n";
        } else if (i % 10 == 7) {
            text += "Host *.zone-" + n + ".lan !skip-" + n + "\n    User ops\n    ServerAliveInterval 15\n\n";
        } else {
            text += "# machine " + n + "\n"
                    "Host box-" + n + " box-" + n + "-lan\n"
                    "    HostName 10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "."
                    + std::to_string(i % 256) + "\n"
                    "    User dev\n"
                    "    Port " + std::to_string(2200 + i % 100) + "\n"
                    "    IdentityFile ~/.ssh/id_ed25519\n"
                    "    LocalForward 8888 localhost:8888\n"
                    "    LocalForward [::1]:" + std::to_string(9000 + i % 1000) + " [::1]:80\n"
                    "    DynamicForward 1080\n"
                    "    ControlMaster auto\n"
                    "    Compression yes\n"
                    "    SendEnv LANG LC_*\n"
                    "\n";
        }
    }
    return text;
}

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
