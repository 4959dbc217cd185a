#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"
#include "TidewatchCore/Remote/RemoteCommandService.h"

#include <benchmark/benchmark.h>

namespace Remote = tw::RemoteCommandService;

namespace {

constexpr std::string_view windowsReply = "TW_CPU=7.3\r\nTW_MEM_TOTAL=31.9\r\nTW_MEM_USED=12.4\r\n"
                                          "TW_DISK_TOTAL=1,930.6\r\nTW_DISK_FREE=512.2\r\nTW_UPTIME=3d 4h 12m\r\n"
                                          "TW_GPU_NAME=NVIDIA GeForce RTX 4090\r\nTW_GPU_UTIL=17\r\n"
                                          "TW_GPU_MEM_USED=2.1\r\nTW_GPU_MEM_TOTAL=24\r\n";

// Runs on every metrics refresh of every shown host.
void BM_ParseMetricsReply(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Remote::parseMetricsOutput(windowsReply));
}
BENCHMARK(BM_ParseMetricsReply);

// The Windows metrics fetch encodes its 1.4 kB script on every call.
void BM_EncodeWindowsMetricsScript(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Remote::powerShellCommandLine(Remote::windowsMetricsScript()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Remote::windowsMetricsScript().size()));
}
BENCHMARK(BM_EncodeWindowsMetricsScript);

// The pairing banner rebuilds the script on every render.
void BM_PairingScript(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tw::BootstrapScriptBuilder::windowsAdminPairingScript(
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv1Zk5Yq1bq8mD2m4lK8kqgK0mN5uVQy2nW3vX7sJ4 mac@studio", "alice"));
}
BENCHMARK(BM_PairingScript);

} // namespace
