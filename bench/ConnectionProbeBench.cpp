// What one host costs a monitoring cycle: the TCP probe with its banner read,
// and the whole host probe against a real sshd on loopback, with and without
// the ssh login check; and the TCP phase of a whole cycle over 200 ports, on
// one loop against a thread per probe and one probe after the other.

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/TCPProbeBatch.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace CPS = tw::ConnectionProbeService;

namespace {

struct LoopbackSshd {
    tw::test::TempHome home;
    tw::test::SshdFixture sshd;
    tw::SSHHostConfig host;

    LoopbackSshd()
    {
        sshd.writeClientConfig(home.sshConfigPath(), "bench");
        host.id = tw::Uuid::generate();
        host.aliases = {"bench"};
        host.hostName = "127.0.0.1";
        host.port = sshd.port();
        host.connectTimeout = 3;
    }
};

LoopbackSshd& loopbackSshd()
{
    static LoopbackSshd fixture;
    return fixture;
}

tw::TailscaleSnapshot runningTailnet()
{
    tw::TailscaleSnapshot snapshot;
    snapshot.cliInstalled = true;
    snapshot.backendState = "Running";
    snapshot.fetchedAt = std::chrono::system_clock::now();
    return snapshot;
}

// An open loopback port whose server greets at once: connect plus banner read.
void BM_TCPProbeOpenPortWithBanner(benchmark::State& state)
{
    tw::test::TcpTestServer server(tw::test::TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"));
    if (!server.listening()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    for (auto _ : state) {
        const tw::TCPProbeResult result = CPS::syncProbeTCP("127.0.0.1", server.port(), 4.5);
        if (!result.isOpen() || !result.asOpen()->banner) {
            state.SkipWithError("the probe did not see the banner");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_TCPProbeOpenPortWithBanner)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 200 loopback ports that greet like an SSH server, each with a listener of
// its own, and 200 on which nothing listens.
struct PortFleet {
    std::vector<std::unique_ptr<tw::test::TcpTestServer>> servers;
    std::vector<int> greeting;
    std::vector<int> refused;

    PortFleet()
    {
        for (int i = 0; i < 200; ++i) {
            servers.push_back(std::make_unique<tw::test::TcpTestServer>(
                tw::test::TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 bench\r\n")));
            greeting.push_back(servers.back()->port());
            refused.push_back(tw::test::freeLoopbackPort());
        }
    }
};

PortFleet& portFleet()
{
    static PortFleet fleet;
    return fleet;
}

enum class PhaseStyle { oneLoop, threadPerProbe, sequential };

// Arg 0: 0 greeting ports, 1 refused ports. Arg 1: the PhaseStyle.
void BM_TCPPhase200Ports(benchmark::State& state)
{
    const std::vector<int>& ports = state.range(0) == 0 ? portFleet().greeting : portFleet().refused;
    const auto style = static_cast<PhaseStyle>(state.range(1));
    std::vector<tw::TCPProbeTarget> targets;
    for (const int port : ports)
        targets.push_back({"127.0.0.1", port, 4.5});

    std::vector<tw::TCPProbeResult> results(targets.size(), tw::TCPProbeResult::unreachable("not run"));
    for (auto _ : state) {
        if (style == PhaseStyle::oneLoop) {
            tw::TCPProbeBatch::run(targets, [&](std::size_t index, tw::TCPProbeResult result) {
                results[index] = std::move(result);
            });
        } else if (style == PhaseStyle::threadPerProbe) {
            std::vector<std::thread> threads;
            threads.reserve(targets.size());
            for (std::size_t i = 0; i < targets.size(); ++i)
                threads.emplace_back([&, i] { results[i] = CPS::syncProbeTCP("127.0.0.1", ports[i], 4.5); });
            for (std::thread& thread : threads)
                thread.join();
        } else {
            for (std::size_t i = 0; i < targets.size(); ++i)
                results[i] = CPS::syncProbeTCP("127.0.0.1", ports[i], 4.5);
        }
    }
    int expected = 0;
    for (const tw::TCPProbeResult& result : results)
        expected += state.range(0) == 0 ? (result.isOpen() && result.asOpen()->banner) : result.isRefused();
    state.counters["as_expected"] = expected;
}
BENCHMARK(BM_TCPPhase200Ports)
    ->ArgNames({"refused", "style"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The whole probe of a ready host whose verdict is recent: peer match, TCP
// probe with the real sshd's banner, statistics and stages; no ssh child.
void BM_ProbeHostLoginCheckSkipped(benchmark::State& state)
{
    LoopbackSshd& fixture = loopbackSshd();
    const tw::TailscaleSnapshot tailnet = runningTailnet();
    std::optional<tw::HostProbeSnapshot> previous =
        CPS::probeHost(fixture.host, tailnet, std::nullopt, true, 30, fixture.home.sshConfigPath());
    if (previous->health != tw::ProbeHealth::connected) {
        state.SkipWithError(("login failed: " + previous->authMessage).c_str());
        return;
    }
    for (auto _ : state) {
        // A fresh time stamp keeps the verdict young, so the check is always skipped.
        previous->lastCheckedAt = std::chrono::system_clock::now();
        const tw::HostProbeSnapshot snapshot =
            CPS::probeHost(fixture.host, tailnet, previous, false, 30, fixture.home.sshConfigPath());
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_ProbeHostLoginCheckSkipped)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same probe with the batch-mode ssh login check run every time.
void BM_ProbeHostWithLoginCheck(benchmark::State& state)
{
    LoopbackSshd& fixture = loopbackSshd();
    const tw::TailscaleSnapshot tailnet = runningTailnet();
    for (auto _ : state) {
        const tw::HostProbeSnapshot snapshot =
            CPS::probeHost(fixture.host, tailnet, std::nullopt, true, 30, fixture.home.sshConfigPath());
        if (snapshot.health != tw::ProbeHealth::connected) {
            state.SkipWithError(("login failed: " + snapshot.authMessage).c_str());
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_ProbeHostWithLoginCheck)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
