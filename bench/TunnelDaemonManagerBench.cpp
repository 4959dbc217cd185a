// How long a tunnel takes to carry traffic again once its sshd is back. sshd
// is killed (sessions and listener) and started again at once; the clock runs
// from the moment it answers again to the first echo through the forward.
// The supervisor should add nothing to its own back-off beyond one pre-flight
// probe and one ssh login. The last benchmark runs the same outage, after a
// long healthy period, beside autossh.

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

#include "TidewatchCore/ProcessRunner.h"
#include "TidewatchCore/SubprocessEnv.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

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


// postAfter delays times a factor that can change while the loop runs, so a
// warm-up can pass in moments and the measured outage in real time.
class ScaledExecutor final : public tw::Executor {
public:
    explicit ScaledExecutor(tw::test::LoopExecutor& loop) : m_loop(loop) {}
    std::atomic<double> scale{1.0};
    void post(Task task) override { m_loop.post(std::move(task)); }
    TimerId postAfter(double delaySeconds, Task task) override
    {
        return m_loop.postAfter(delaySeconds * scale.load(), std::move(task));
    }
    void cancel(TimerId id) override { m_loop.cancel(id); }

private:
    tw::test::LoopExecutor& m_loop;
};

// One outage (sshd killed and started again on its port) after the tunnel has
// been up for an hour, with earlier drops having raised its reconnect count to
// where every retry used to wait 60 s. Beside it, autossh as commonly tuned
// carries its own forward through the same sshd. Both clocks run from the
// moment sshd answers again to the first echo through each forward.
void BM_RecoveryAfterHealthyPeriodBesideAutossh(benchmark::State& state)
{
    for (auto _ : state) {
        tw::test::TempHome home;
        tw::test::SshdFixture sshd;
        tw::test::TcpTestServer backend{tw::test::TcpTestServer::echo()};
        tw::test::LoopExecutor loop(1.0);
        ScaledExecutor executor(loop);
        std::atomic<int> clockOffsetSeconds{0};
        tw::TunnelDaemonManager::Dependencies dependencies;
        dependencies.jitterUnit = [] { return 0.0; };
        dependencies.now = [&] { return std::chrono::system_clock::now() + std::chrono::seconds(clockOffsetSeconds.load()); };
        tw::TunnelDaemonManager manager(executor, dependencies);
        Clock::time_point exitHandledAt;
        Clock::time_point launchedAt;
        manager.onLogEvent = [&](const tw::ConnectionEvent& event) {
            if (event.severity == tw::EventSeverity::warning)
                exitHandledAt = Clock::now();
        };
        manager.onStateChanged = [&](const tw::Uuid&, const tw::TunnelRuntimeState& tunnel) {
            if (tunnel.pid && tunnel.isConnecting)
                launchedAt = Clock::now();
        };

        const int ours = tw::test::freeLoopbackPort();
        const int theirs = tw::test::freeLoopbackPort();
        tw::SSHHostConfig host;
        host.id = tw::Uuid::generate();
        host.aliases = {"box"};
        host.hostName = "127.0.0.1";
        host.port = sshd.port();
        host.serverAliveInterval = 10;
        host.serverAliveCountMax = 2;
        host.connectTimeout = 4;
        host.portForwards = {tw::PortForwardRule{tw::Uuid::generate(), tw::PortForwardKind::local, "", ours,
                                                 "127.0.0.1", backend.port(), "bench", true}};
        home.write(".ssh/config", sshd.clientConfigBlock("box"));

        auto waitForOurs = [&](double seconds) {
            const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < deadline) {
                // Running, not just carrying: the healthy period counts from the confirmation.
                if (manager.state(host.id).isRunning && echoThrough(ours))
                    return true;
                loop.runFor(0.002);
            }
            return false;
        };
        manager.startTunnel(host, home.sshConfigPath());
        if (!waitForOurs(10)) {
            state.SkipWithError("the tunnel never carried traffic");
            return;
        }
        executor.scale = 0.001;
        for (int drop = 0; drop < 5; ++drop) {
            const std::int64_t before = manager.state(host.id).reconnectCount;
            sshd.killSessions();
            if (!loop.runUntil([&] { return manager.state(host.id).reconnectCount > before; }, 10) || !waitForOurs(10)) {
                state.SkipWithError("the warm-up drops did not come back");
                return;
            }
        }
        clockOffsetSeconds += 3600;
        executor.scale = 1.0;

        tw::ProcessSpec spec;
        spec.executable = "/usr/bin/autossh";
        spec.arguments = {"-M", "0", "-N", "-F", home.sshConfigPath(), "-o", "BatchMode=yes", "-o",
                          "ServerAliveInterval=5", "-o", "ServerAliveCountMax=1", "-o", "ExitOnForwardFailure=yes",
                          "-L", std::to_string(theirs) + ":127.0.0.1:" + std::to_string(backend.port()), "box"};
        tw::Environment environment = tw::SubprocessEnv::cleanEnvironment(tw::currentEnvironment());
        environment["AUTOSSH_GATETIME"] = "0";
        environment["AUTOSSH_PATH"] = "/usr/bin/ssh";
        spec.environment = environment;
        spec.captureStandardOutput = false;
        std::string error;
        auto autossh = tw::SupervisedProcess::start(spec, {}, &error);
        if (!autossh) {
            state.SkipWithError(("autossh did not start: " + error).c_str());
            return;
        }
        auto waitForTheirs = [&](double seconds) {
            const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < deadline) {
                if (echoThrough(theirs))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return false;
        };
        if (!waitForTheirs(10)) {
            state.SkipWithError("autossh never carried traffic");
            return;
        }

        const std::int64_t countBefore = manager.state(host.id).reconnectCount;
        sshd.stop();
        if (!sshd.restart()) {
            state.SkipWithError("sshd did not come back");
            return;
        }
        const auto back = Clock::now();
        std::atomic<double> theirsSeconds{-1};
        std::thread watcher([&] {
            if (waitForTheirs(70))
                theirsSeconds = secondsBetween(back, Clock::now());
        });
        const bool oursBack = waitForOurs(70);
        const auto oursAt = Clock::now();
        watcher.join();
        if (!oursBack || theirsSeconds < 0) {
            state.SkipWithError("a tunnel did not come back");
            return;
        }
        const double firstBackOff = tw::TunnelDaemonManager::retryDelay(1, 0.0);
        state.counters["ours_sshdBack_s"] = secondsBetween(back, oursAt);
        state.counters["ours_fromDrop_s"] = secondsBetween(exitHandledAt, oursAt);
        state.counters["autossh_sshdBack_s"] = theirsSeconds.load();
        state.counters["firstBackOff_s"] = firstBackOff;
        std::fprintf(stderr,
                     "after an hour up and %lld earlier reconnects: ours back %.3f s after sshd (%.3f s after the drop "
                     "was handled: first back-off %.1f s, pre-flight %.3f s, ssh login to confirmed and carrying %.3f s), "
                     "autossh %.3f s after sshd\n",
                     static_cast<long long>(countBefore), secondsBetween(back, oursAt),
                     secondsBetween(exitHandledAt, oursAt), firstBackOff,
                     secondsBetween(exitHandledAt, launchedAt) - firstBackOff, secondsBetween(launchedAt, oursAt),
                     theirsSeconds.load());
        manager.stopTunnel(host.id);
        autossh->terminate();
        autossh->waitForExit();
    }
}
BENCHMARK(BM_RecoveryAfterHealthyPeriodBesideAutossh)->Iterations(3)->Unit(benchmark::kSecond);

} // namespace
