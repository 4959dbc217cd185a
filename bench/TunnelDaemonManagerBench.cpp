// How long a tunnel takes to carry traffic again once its sshd is back. sshd
// is killed (sessions and listener) and started again at once; the clock runs
// from the moment it answers again to the first echo through the forward.
// The supervisor should add nothing to its own back-off beyond one pre-flight
// probe and one ssh login.

#include "TidewatchCore/TunnelDaemonManager.h"

#include "support/LoopExecutor.h"
#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

bool echoThrough(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const char probe[] = "reconnect\n";
    ok = ok && ::send(fd, probe, sizeof probe - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof probe - 1);
    std::size_t got = 0;
    while (ok && got < sizeof probe - 1) {
        pollfd pfd{fd, POLLIN, 0};
        char buffer[32];
        ssize_t n = 0;
        ok = ::poll(&pfd, 1, 2000) > 0 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;
        got += ok ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    return ok;
}

struct Rig {
    tw::test::TempHome home;
    tw::test::SshdFixture sshd;
    tw::test::TcpTestServer backend{tw::test::TcpTestServer::echo()};
    tw::test::LoopExecutor loop;
    std::atomic<double> lastProbeSeconds{0};
    tw::TunnelDaemonManager manager;
    tw::SSHHostConfig host;
    int forwardPort = tw::test::freeLoopbackPort();
    Clock::time_point exitHandledAt;
    Clock::time_point launchedAt;

    explicit Rig(double timeScale) : loop(timeScale), manager(loop, dependencies())
    {
        host.id = tw::Uuid::generate();
        host.aliases = {"box"};
        host.hostName = "127.0.0.1";
        host.port = sshd.port();
        host.serverAliveInterval = 10;
        host.serverAliveCountMax = 2;
        host.connectTimeout = 4;
        host.portForwards = {tw::PortForwardRule{tw::Uuid::generate(), tw::PortForwardKind::local, "", forwardPort,
                                                 "127.0.0.1", backend.port(), "bench", true}};
        home.write(".ssh/config", sshd.clientConfigBlock("box"));
        manager.onStateChanged = [this](const tw::Uuid&, const tw::TunnelRuntimeState& state) {
            if (state.pid && state.isConnecting)
                launchedAt = Clock::now();
        };
        manager.onLogEvent = [this](const tw::ConnectionEvent& event) {
            if (event.severity == tw::EventSeverity::warning)
                exitHandledAt = Clock::now();
        };
    }

    tw::TunnelDaemonManager::Dependencies dependencies()
    {
        tw::TunnelDaemonManager::Dependencies result;
        result.jitterUnit = [] { return 0.0; }; // the back-off is then exactly 4, 8, 16, 32, 60 s
        result.probe = [this](const std::string& target, int port, double timeout) {
            const auto started = Clock::now();
            auto outcome = tw::ConnectionProbeService::syncProbeTCP(target, port, timeout);
            lastProbeSeconds = secondsBetween(started, Clock::now());
            return outcome;
        };
        return result;
    }

    bool waitForForward(double seconds)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            if (manager.state(host.id).isRunning || manager.state(host.id).isConnecting)
                if (echoThrough(forwardPort))
                    return true;
            loop.runFor(0.002);
        }
        return false;
    }

    struct Reconnect {
        double sshdBackToForward = 0; // seconds
        double beyondBackOff = 0;     // exit notice to forward working, less the back-off
        double preflightAndLaunch = 0; // exit notice to ssh launched, less the back-off: the supervisor's own cost
        double sshLoginAndForward = 0; // ssh launched to forward working: ssh's own cost
        double probe = 0;              // of which the pre-flight TCP probe (connect and banner)
    };

    // Kills sshd, brings it straight back and waits for traffic to pass again.
    std::optional<Reconnect> dropAndMeasure()
    {
        const std::int64_t before = manager.state(host.id).reconnectCount;
        sshd.stop();
        if (!sshd.restart())
            return std::nullopt;
        const auto back = Clock::now();
        if (!loop.runUntil([&] { return manager.state(host.id).reconnectCount > before; }, 10))
            return std::nullopt;
        const double backOff = tw::TunnelDaemonManager::retryDelay(before + 1, 0.0) * loop.timeScale();
        if (!waitForForward(backOff + 20))
            return std::nullopt;
        const auto working = Clock::now();
        // One counted reconnect: the pre-flight check never found sshd missing.
        if (manager.state(host.id).reconnectCount != before + 1)
            return std::nullopt;
        return Reconnect{secondsBetween(back, working), secondsBetween(exitHandledAt, working) - backOff,
                         secondsBetween(exitHandledAt, launchedAt) - backOff, secondsBetween(launchedAt, working),
                         lastProbeSeconds.load()};
    }
};

// The real schedule: reconnects 1 to 5 wait 4, 8, 16, 32 and 60 s. About two minutes.
void BM_TunnelReconnectRealBackOff(benchmark::State& state)
{
    for (auto _ : state) {
        Rig rig(1.0);
        rig.manager.startTunnel(rig.host, rig.home.sshConfigPath());
        if (!rig.waitForForward(10)) {
            state.SkipWithError("the tunnel never carried traffic");
            return;
        }
        for (int reconnect = 1; reconnect <= 5; ++reconnect) {
            const auto measured = rig.dropAndMeasure();
            if (!measured) {
                state.SkipWithError("the tunnel did not come back");
                return;
            }
            const std::string name = "reconnect" + std::to_string(reconnect);
            state.counters[name + "_sshdBackToForward_s"] = measured->sshdBackToForward;
            state.counters[name + "_beyondBackOff_ms"] = measured->beyondBackOff * 1000;
            std::fprintf(stderr,
                         "reconnect #%d: sshd back -> forward working %.3f s; beyond its back-off %.1f ms "
                         "(pre-flight and launch %.1f ms, of which the probe %.1f ms; ssh login and forward %.1f ms)\n",
                         reconnect, measured->sshdBackToForward, measured->beyondBackOff * 1000,
                         measured->preflightAndLaunch * 1000, measured->probe * 1000,
                         measured->sshLoginAndForward * 1000);
        }
        rig.manager.stopTunnel(rig.host.id);
    }
}
BENCHMARK(BM_TunnelReconnectRealBackOff)->Iterations(1)->Unit(benchmark::kSecond);

// The same path with the back-off shrunk a hundredfold: what the supervisor
// itself adds per reconnect (pre-flight probe, launch, ssh login, forward set-up).
void BM_TunnelReconnectOverhead(benchmark::State& state)
{
    Rig rig(0.01);
    rig.manager.startTunnel(rig.host, rig.home.sshConfigPath());
    if (!rig.waitForForward(10)) {
        state.SkipWithError("the tunnel never carried traffic");
        return;
    }
    double preflight = 0;
    double login = 0;
    double probe = 0;
    for (auto _ : state) {
        const auto measured = rig.dropAndMeasure();
        if (!measured) {
            state.SkipWithError("the tunnel did not come back");
            return;
        }
        state.SetIterationTime(measured->beyondBackOff);
        preflight += measured->preflightAndLaunch;
        login += measured->sshLoginAndForward;
        probe += measured->probe;
    }
    state.counters["probe_ms"] = benchmark::Counter(probe * 1000, benchmark::Counter::kAvgIterations);
    state.counters["preflightAndLaunch_ms"] = benchmark::Counter(preflight * 1000, benchmark::Counter::kAvgIterations);
    state.counters["sshLoginAndForward_ms"] = benchmark::Counter(login * 1000, benchmark::Counter::kAvgIterations);
    rig.manager.stopTunnel(rig.host.id);
}
BENCHMARK(BM_TunnelReconnectOverhead)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
