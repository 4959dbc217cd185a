// What a save and a reload of a large configuration cost the store, from the
// call to a resolver rebuilt from the file: a save re-reads the file, writes
// it, takes in the document as written and rebuilds what ssh makes of it; a
// reload after an outside edit reads the file, carries every host's id and
// state over, and rebuilds the same. Both must grow linearly with the hosts
// (1,000, 5,000 and 10,000 of them). Pin the process to one core
// (taskset -c N) to read the figures as one core's.
//
// BM_StoreRenameHost renames the host in the middle of the file through the
// store's save (1,000, 10,000 and 50,000 hosts) and times `ssh -G` of one alias of
// the same file beside it, in an empty network namespace (`ssh_G_ms`).
//
// The hosts' addresses are on loopback, and nothing here runs the event
// loop, so no probe cycle ever starts.

#include "Store/AppStore.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"

#include "BenchSupport.h"
#include "GeneratedConfig.h"
#include "StoreBenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace tw {
namespace {

using bench::blocksForHosts;
using bench::generatedConfig;

AppStoreEnvironment benchEnvironment(const test::TempHome& home)
{
    AppStoreEnvironment environment = AppStoreEnvironment::standard(std::make_shared<bench::SilentDesktop>());
    environment.tailscaleCandidates = {home.file("no-tailscale")};
    return environment;
}

// Each round gives the host in the middle of the file another user, as the
// studio's save does. Arg 1 of 1 also resolves every host afterwards, as the
// sidebar and the next probe cycle do.
void BM_StoreSaveOneHost(benchmark::State& state)
{
    const bool everyHost = state.range(1) != 0;
    bench::coreApplication();
    test::TempHome home;
    home.write(".ssh/config", generatedConfig(blocksForHosts(state.range(0)), 127));
    AppStore store(false, benchEnvironment(home));
    const std::vector<SSHHostConfig> hosts = store.hosts();
    const Uuid id = hosts[hosts.size() / 2].id;
    int round = 0;
    auto save = [&] {
        SSHHostConfig host = *store.currentHost(id);
        host.user = "dev" + std::to_string(++round % 2);
        host.fieldsSetByUser |= SSHHostField::user;
        store.saveHost(host);
        // What every view reads next: ssh's values from the file as saved.
        benchmark::DoNotOptimize(store.sshHost(host));
        if (everyHost)
            benchmark::DoNotOptimize(store.sshHosts());
    };
    // The first save of a run also writes the side file the program keeps
    // beside the configuration, which a user's file already has.
    save();
    for (auto _ : state)
        save();
    if (store.toastIsError())
        state.SkipWithError(store.toastMessage().value_or("save failed").c_str());
    state.counters["hosts"] = static_cast<double>(hosts.size());
    state.SetComplexityN(state.range(0));
}

// Another program changes one host's user; the store takes the file in.
void BM_StoreReloadAfterOutsideEdit(benchmark::State& state)
{
    bench::coreApplication();
    test::TempHome home;
    const std::string text = generatedConfig(blocksForHosts(state.range(0)), 127);
    home.write(".ssh/config", text);
    AppStore store(false, benchEnvironment(home));
    const std::vector<SSHHostConfig> hosts = store.hosts();
    const std::string middle = hosts[hosts.size() / 2].primaryAlias();
    const std::size_t block = text.find("Host " + middle + " ");
    const std::size_t user = text.find("    User dev\n", block);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string edited = text;
        edited.replace(user, 13, "    User ed" + std::to_string(++round % 2) + "\n");
        home.write(".ssh/config", edited);
        state.ResumeTiming();
        store.reloadConfigFromDisk();
        benchmark::DoNotOptimize(store.sshHost(*store.selectedHost()));
    }
    state.counters["hosts"] = static_cast<double>(store.hosts().size());
    state.SetComplexityN(state.range(0));
}

// Each round renames the middle host's first alias and back, as the studio's
// save of a changed Host line does.
void BM_StoreRenameHost(benchmark::State& state)
{
    bench::coreApplication();
    test::TempHome home;
    home.write(".ssh/config", generatedConfig(blocksForHosts(state.range(0)), 127));
    AppStore store(false, benchEnvironment(home));
    const std::vector<SSHHostConfig> hosts = store.hosts();
    const Uuid id = hosts[hosts.size() / 2].id;
    const std::string alias = hosts[hosts.size() / 2].aliases.front();
    int round = 0;
    auto rename = [&] {
        SSHHostConfig host = *store.currentHost(id);
        host.aliases.front() = alias + (++round % 2 ? "-renamed" : "");
        store.saveHost(host);
        benchmark::DoNotOptimize(store.sshHost(*store.currentHost(id)));
    };
    // The first save of a run also writes the side file the program keeps
    // beside the configuration, which a user's file already has.
    rename();
    for (auto _ : state)
        rename();
    if (store.toastIsError() && store.toastMessage()->find("已保存") == std::string::npos)
        state.SkipWithError(store.toastMessage().value_or("save failed").c_str());
    // ssh itself on one alias of the same file, the best of three.
    double sshMilliseconds = 0;
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const test::CommandResult result = test::runCommand(
            {"unshare", "-rn", "ssh", "-G", "-F", home.file(".ssh/config"), hosts[hosts.size() / 3].aliases.front()});
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (result.exitCode != 0)
            break;
        sshMilliseconds = i == 0 ? took : std::min(sshMilliseconds, took);
    }
    state.counters["ssh_G_ms"] = sshMilliseconds;
    state.counters["hosts"] = static_cast<double>(hosts.size());
}

} // namespace
} // namespace tw

BENCHMARK(tw::BM_StoreSaveOneHost)
    ->ArgsProduct({{1000, 5000, 10000}, {0, 1}})
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tw::BM_StoreReloadAfterOutsideEdit)->Arg(1000)->Arg(5000)->Arg(10000)->MinTime(2)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(tw::BM_StoreRenameHost)->Arg(1000)->Arg(10000)->Arg(50000)->MinTime(2)->Unit(benchmark::kMillisecond);
