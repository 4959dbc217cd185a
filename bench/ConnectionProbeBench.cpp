// What one host costs a monitoring cycle: the TCP probe with its banner read,
// and the whole host probe against a real sshd on loopback, with and without
// the ssh login check.

#include "TidewatchCore/ConnectionProbeService.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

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
