// How long a tunnel takes to carry traffic again once its sshd is back. sshd
// is killed (sessions and listener) and started again at once; the clock runs
// from the moment it answers again to the first echo through the forward.
// The supervisor should add nothing to its own back-off beyond one pre-flight
// probe and one ssh login. The last benchmark runs the same outage, after a
// long healthy period, beside autossh; the ones after it, outages of 20 s.
// Another one holds a remote forward's port for a minute after the session
// drops, and counts the tries meanwhile.

#include "TidewatchCore/Tunnel/TunnelDaemonManager.h"

#include "BenchStatistics.h"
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

#include "TidewatchCore/Process/ProcessRunner.h"
#include "TidewatchCore/Process/SubprocessEnv.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::bench::median;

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

// A loopback host behind the bench's sshd that keeps one forward, with the
// keep-alive (10 s, two misses) and connect time-out (4 s) a user would set.
tw::SSHHostConfig forwardingHost(const std::string& alias, int sshPort, tw::PortForwardRule rule)
{
    tw::SSHHostConfig host;
    host.id = tw::Uuid::generate();
    host.aliases = {alias};
    host.hostName = "127.0.0.1";
    host.port = sshPort;
    host.serverAliveInterval = 10;
    host.serverAliveCountMax = 2;
    host.connectTimeout = 4;
    host.portForwards = {std::move(rule)};
    return host;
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
        host = forwardingHost("box", sshd.port(),
                              tw::PortForwardRule{tw::Uuid::generate(), tw::PortForwardKind::local, "", forwardPort,
                                                  "127.0.0.1", backend.port(), "bench", true});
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


// A remote forward's port held by another process for a minute after its
// session is killed (as a server does while it still holds the old
// session's port), with the real back-off: how many times the tunnel tries
// meanwhile, how long the waits between the tries are, and how long after
// the port is free again the forward carries traffic. Argument: seconds of
// the squat. About two and four minutes.
void BM_RemotePortSquat(benchmark::State& state)
{
    const double squatSeconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        tw::test::TempHome home;
        tw::test::SshdFixture sshd;
        tw::test::TcpTestServer backend{tw::test::TcpTestServer::echo()};
        tw::test::LoopExecutor loop(1.0);
        tw::TunnelDaemonManager::Dependencies dependencies;
        dependencies.jitterUnit = [] { return 0.0; };
        tw::TunnelDaemonManager manager(loop, dependencies);
        const int port = tw::test::freeLoopbackPort();
        const tw::SSHHostConfig host = forwardingHost(
            "alpha", sshd.port(),
            tw::PortForwardRule{tw::Uuid::generate(), tw::PortForwardKind::remote, "127.0.0.1", backend.port(),
                                "127.0.0.1", port, "squat", true});
        home.write(".ssh/config", sshd.clientConfigBlock("alpha"));

        std::vector<Clock::time_point> launches;
        std::vector<std::pair<Clock::time_point, std::string>> warnings;
        std::optional<std::int32_t> lastPid;
        manager.onStateChanged = [&](const tw::Uuid&, const tw::TunnelRuntimeState& tunnel) {
            if (tunnel.pid && tunnel.pid != lastPid)
                launches.push_back(Clock::now());
            lastPid = tunnel.pid;
        };
        manager.onLogEvent = [&](const tw::ConnectionEvent& event) {
            if (event.severity == tw::EventSeverity::warning)
                warnings.emplace_back(Clock::now(), event.title + " | " + event.detail);
        };
        manager.startTunnel(host, home.sshConfigPath());
        if (!loop.runUntil([&] { return manager.state(host.id).isRunning && echoThrough(port); }, 30)) {
            state.SkipWithError("the tunnel never carried traffic");
            return;
        }

        sshd.killSessions();
        std::unique_ptr<tw::test::TcpTestServer> squatter;
        const bool squatting = loop.runUntil([&] {
            squatter = std::make_unique<tw::test::TcpTestServer>(
                tw::test::TcpTestServer::Options{tw::test::TcpTestServer::Mode::silent, {}, "127.0.0.1", port});
            return squatter->listening();
        }, 10);
        if (!squatting) {
            state.SkipWithError("the old session never let go of the port");
            return;
        }
        const auto squatFrom = Clock::now();
        const std::size_t launchesBefore = launches.size();
        loop.runFor(squatSeconds);
        const auto freed = Clock::now();
        squatter.reset();
        const std::size_t triesDuringSquat = launches.size() - launchesBefore;
        const bool back = loop.runUntil([&] { return manager.state(host.id).isRunning && echoThrough(port); }, 70);
        const auto working = Clock::now();

        std::fprintf(stderr, "squat of %.0f s on remote port %d:\n", squatSeconds, port);
        for (const auto& [at, text] : warnings)
            std::fprintf(stderr, "  %+7.2f s  %s\n", secondsBetween(squatFrom, at), text.c_str());
        for (const auto& at : launches)
            std::fprintf(stderr, "  %+7.2f s  ssh launched\n", secondsBetween(squatFrom, at));
        double longestWait = 0;
        for (std::size_t i = launchesBefore + 1; i < launches.size(); ++i)
            longestWait = std::max(longestWait, secondsBetween(launches[i - 1], launches[i]));
        state.counters["tries_during_squat"] = static_cast<double>(triesDuringSquat);
        state.counters["longest_wait_s"] = longestWait;
        state.counters["freed_to_forward_s"] = back ? secondsBetween(freed, working) : -1;
        std::fprintf(stderr, "tries during the squat: %zu; longest wait between tries %.1f s; port free -> forward "
                             "working: %s\n",
                     triesDuringSquat, longestWait,
                     back ? (std::to_string(secondsBetween(freed, working)) + " s").c_str() : "never (70 s)");
        manager.stopTunnel(host.id);
        if (!back)
            state.SkipWithError("the tunnel did not come back within 70 s of the port's release");
    }
}
// A minute, as a server may hold the old session's port; and long enough for tries at the back-off's cap.
BENCHMARK(BM_RemotePortSquat)->Arg(60)->Arg(150)->Iterations(1)->Unit(benchmark::kSecond);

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
        const tw::SSHHostConfig host = forwardingHost(
            "box", sshd.port(),
            tw::PortForwardRule{tw::Uuid::generate(), tw::PortForwardKind::local, "", ours, "127.0.0.1",
                                backend.port(), "bench", true});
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


// ---------------------------------------------------------------------------
// Back as soon as the host is. Three outages of 20 s with 10 s of health
// between them, beside autossh as commonly tuned (GATETIME=0, POLL=10,
// ServerAlive 5 x 1). Each side has its own sshd on its own loopback port, and
// both are killed (listener and sessions) and started again together.
// Measured per outage and side: from the moment sshd greets again to the
// first echo through the forward, and how many ssh processes were launched
// while the port did not answer. Then what the first-port watch of 20 waiting
// tunnels costs in CPU time.

// Launches of ssh by autossh, one line each, written by a wrapper autossh runs instead of ssh.
std::size_t linesIn(const std::string& path)
{
    std::ifstream in(path);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void BM_OutagesBesideAutossh(benchmark::State& state)
{
    constexpr double outageSeconds = 20;
    constexpr double healthySeconds = 10;
    constexpr int outages = 3;

    for (auto _ : state) {
        tw::test::TempHome home;
        tw::test::SshdFixture oursSshd;
        tw::test::SshdFixture theirsSshd;
        tw::test::TcpTestServer backend{tw::test::TcpTestServer::echo()};
        tw::test::LoopExecutor loop(1.0);
        tw::TunnelDaemonManager::Dependencies dependencies;
        dependencies.jitterUnit = [] { return 0.0; };
        tw::TunnelDaemonManager manager(loop, dependencies);

        std::vector<std::int32_t> launches;
        Clock::time_point launchedAt;
        Clock::time_point confirmedAt;
        manager.onStateChanged = [&](const tw::Uuid&, const tw::TunnelRuntimeState& tunnel) {
            if (tunnel.pid && (launches.empty() || launches.back() != *tunnel.pid)) {
                launches.push_back(*tunnel.pid);
                launchedAt = Clock::now();
            }
            if (tunnel.isRunning)
                confirmedAt = Clock::now();
        };

        const int ours = tw::test::freeLoopbackPort();
        const int theirs = tw::test::freeLoopbackPort();
        tw::SSHHostConfig host;
        host.id = tw::Uuid::generate();
        host.aliases = {"ours"};
        host.hostName = "127.0.0.1";
        host.port = oursSshd.port();
        host.serverAliveInterval = 5;
        host.serverAliveCountMax = 1;
        host.connectTimeout = 4;
        host.portForwards = {tw::PortForwardRule{tw::Uuid::generate(), tw::PortForwardKind::local, "", ours,
                                                 "127.0.0.1", backend.port(), "bench", true}};
        home.write(".ssh/config", oursSshd.clientConfigBlock("ours") + "\n" + theirsSshd.clientConfigBlock("theirs"));

        const std::string launchLog = home.file("autossh-launches");
        const std::string wrapper = home.file("ssh-wrapper");
        home.write("ssh-wrapper", "#!/bin/sh\necho launch >> '" + launchLog + "'\nexec /usr/bin/ssh \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);

        tw::ProcessSpec spec;
        spec.executable = "/usr/bin/autossh";
        spec.arguments = {"-M", "0", "-N", "-F", home.sshConfigPath(), "-o", "BatchMode=yes", "-o",
                          "ServerAliveInterval=5", "-o", "ServerAliveCountMax=1", "-o", "ExitOnForwardFailure=yes",
                          "-L", std::to_string(theirs) + ":127.0.0.1:" + std::to_string(backend.port()), "theirs"};
        tw::Environment environment = tw::SubprocessEnv::cleanEnvironment(tw::currentEnvironment());
        environment["AUTOSSH_GATETIME"] = "0";
        environment["AUTOSSH_POLL"] = "10";
        environment["AUTOSSH_PATH"] = wrapper;
        spec.environment = environment;
        spec.captureStandardOutput = false;
        std::string error;
        auto autossh = tw::SupervisedProcess::start(spec, {}, &error);
        if (!autossh) {
            state.SkipWithError(("autossh did not start: " + error).c_str());
            return;
        }

        auto waitForOurs = [&](double seconds) {
            const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < deadline) {
                if (manager.state(host.id).isRunning && echoThrough(ours))
                    return true;
                loop.runFor(0.002);
            }
            return false;
        };
        auto waitForTheirs = [&](double seconds) {
            const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < deadline) {
                if (echoThrough(theirs))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return false;
        };

        manager.startTunnel(host, home.sshConfigPath());
        if (!waitForOurs(20) || !waitForTheirs(20)) {
            state.SkipWithError("a tunnel never carried traffic");
            return;
        }

        std::vector<double> oursTimes;
        std::vector<double> theirsTimes;
        for (int outage = 1; outage <= outages; ++outage) {
            loop.runFor(healthySeconds);
            const std::size_t oursBefore = launches.size();
            const std::size_t theirsBefore = linesIn(launchLog);
            oursSshd.stop();
            theirsSshd.stop();
            loop.runFor(outageSeconds);
            const std::size_t oursDuring = launches.size() - oursBefore;
            const std::size_t theirsDuring = linesIn(launchLog) - theirsBefore;

            if (!oursSshd.restart()) {
                state.SkipWithError("sshd did not come back");
                return;
            }
            const auto oursBack = Clock::now();
            if (!theirsSshd.restart()) {
                state.SkipWithError("sshd did not come back");
                return;
            }
            const auto theirsBack = Clock::now();
            std::atomic<double> theirsSeconds{-1};
            std::thread watcher([&] {
                if (waitForTheirs(90))
                    theirsSeconds = secondsBetween(theirsBack, Clock::now());
            });
            const bool oursCame = waitForOurs(90);
            const auto oursAt = Clock::now();
            watcher.join();
            if (!oursCame || theirsSeconds < 0) {
                state.SkipWithError("a tunnel did not come back");
                return;
            }
            const double oursSeconds = secondsBetween(oursBack, oursAt);
            oursTimes.push_back(oursSeconds);
            theirsTimes.push_back(theirsSeconds);
            const double login = secondsBetween(launchedAt, confirmedAt);
            const double beforeLaunch = secondsBetween(oursBack, launchedAt);
            const std::string name = "outage" + std::to_string(outage);
            state.counters[name + "_ours_s"] = oursSeconds;
            state.counters[name + "_autossh_s"] = theirsSeconds.load();
            state.counters[name + "_ours_launchesWhileDown"] = static_cast<double>(oursDuring);
            state.counters[name + "_autossh_launchesWhileDown"] = static_cast<double>(theirsDuring);
            std::fprintf(stderr,
                         "outage %d: ours back %.3f s after sshd greeted (launch %.3f s after it, ssh login to "
                         "confirmed %.3f s), %zu launches while down; autossh back %.3f s, %zu launches while down\n",
                         outage, oursSeconds, beforeLaunch, login, oursDuring, theirsSeconds.load(), theirsDuring);
        }
        state.counters["median_ours_s"] = median(oursTimes);
        state.counters["median_autossh_s"] = median(theirsTimes);
        manager.stopTunnel(host.id);
        autossh->terminate();
        autossh->waitForExit();
    }
}
BENCHMARK(BM_OutagesBesideAutossh)->Iterations(1)->Unit(benchmark::kSecond);

double processCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An executor that sleeps until its next task is due, as the application's
// event loop does (the tests' loop also wakes every 20 ms to look at its
// condition, which would be most of what is measured here). Delays are
// multiplied by scale, so the back-off can be driven to its 60 s ceiling in
// moments before the measurement.
class SleepingLoop final : public tw::Executor {
public:
    std::atomic<double> scale{1.0};

    void post(Task task) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_ready.push_back(std::move(task));
        }
        m_wake.notify_one();
    }
    TimerId postAfter(double delaySeconds, Task task) override
    {
        std::lock_guard lock(m_mutex);
        const TimerId id = m_next++;
        const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(std::max(0.0, delaySeconds * scale.load())));
        m_timers.emplace(id, Timer{due, std::move(task)});
        return id;
    }
    void cancel(TimerId id) override
    {
        std::lock_guard lock(m_mutex);
        m_timers.erase(id);
    }

    // Runs tasks as they come due for seconds, or until done() holds after a task.
    void run(double seconds, const std::function<bool()>& done = {})
    {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            Task task;
            {
                std::unique_lock lock(m_mutex);
                for (;;) {
                    if (!m_ready.empty()) {
                        task = std::move(m_ready.front());
                        m_ready.pop_front();
                        break;
                    }
                    auto earliest = std::min_element(m_timers.begin(), m_timers.end(),
                                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
                    const auto now = Clock::now();
                    if (earliest != m_timers.end() && earliest->second.due <= now) {
                        task = std::move(earliest->second.task);
                        m_timers.erase(earliest);
                        break;
                    }
                    if (now >= deadline)
                        return;
                    m_wake.wait_until(lock, earliest == m_timers.end() ? deadline : std::min(deadline, earliest->second.due));
                }
            }
            task();
            if (done && done())
                return;
        }
    }

private:
    struct Timer {
        Clock::time_point due;
        Task task;
    };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_ready;
    std::map<TimerId, Timer> m_timers;
    TimerId m_next = 1;
};

// 20 tunnels whose hosts refuse every connection, each at the 60 s top of its
// back-off, so what runs in the measured window is the once-a-second watch of
// their ports (and one back-off attempt each, at most). Reported as the share
// of one core the whole process used, and the watch's probes per second.
void BM_IdleWatchOfTwentyWaitingTunnels(benchmark::State& state)
{
    constexpr int tunnels = 20;
    constexpr double windowSeconds = 20;
    for (auto _ : state) {
        tw::test::TempHome home;
        home.write(".ssh/config", "# nothing here\n");
        SleepingLoop executor;
        std::atomic<std::size_t> watchProbes{0};
        tw::TunnelDaemonManager::Dependencies dependencies;
        dependencies.probeBatch = [&](const std::vector<tw::TCPProbeTarget>& targets,
                                      const tw::TCPProbeBatch::ResultHandler& onResult) {
            watchProbes += targets.size();
            tw::TCPProbeBatch::run(targets, onResult);
        };
        const bool watching = state.range(0) != 0;
        if (!watching)
            dependencies.hostWatchIntervalSeconds = 1e9; // one round at the first wait, then none
        tw::TunnelDaemonManager manager(executor, dependencies);
        std::vector<tw::SSHHostConfig> hosts;
        for (int i = 0; i < tunnels; ++i) {
            tw::SSHHostConfig host;
            host.id = tw::Uuid::generate();
            host.aliases = {"down" + std::to_string(i)};
            host.hostName = "127.0.0.1";
            host.port = tw::test::freeLoopbackPort();
            host.connectTimeout = 4;
            hosts.push_back(host);
        }
        executor.scale = 0.0005;
        for (const auto& host : hosts)
            manager.startTunnel(host, home.sshConfigPath());
        auto atTheTop = [&] {
            return std::all_of(hosts.begin(), hosts.end(),
                               [&](const auto& host) { return manager.state(host.id).reconnectCount >= 6; });
        };
        executor.run(60, atTheTop);
        if (!atTheTop()) {
            state.SkipWithError("the back-off did not reach its top");
            return;
        }
        executor.scale = 1.0;
        executor.run(2); // the short timers of the warm-up run out
        const std::size_t probesBefore = watchProbes;
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = Clock::now();
        executor.run(windowSeconds);
        const double cpu = processCpuSeconds() - cpuBefore;
        const double wall = secondsBetween(wallBefore, Clock::now());
        state.counters["core_percent"] = cpu / wall * 100;
        state.counters["watch_probes_per_s"] = static_cast<double>(watchProbes - probesBefore) / wall;
        std::fprintf(stderr, "20 waiting tunnels, watch %s: %.4f %% of a core over %.1f s, %.1f watch probes a second\n",
                     watching ? "on" : "off", cpu / wall * 100, wall,
                     static_cast<double>(watchProbes - probesBefore) / wall);
        for (const auto& host : hosts)
            manager.stopTunnel(host.id);
    }
}
// Argument 1: with the watch; 0: the same tunnels without it, for the difference.
BENCHMARK(BM_IdleWatchOfTwentyWaitingTunnels)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
