// What a probe cycle costs the store: a cycle over 200 hosts against the
// slowest single host's probe (with the peak thread count), and the CPU the
// store uses over a minute of monitoring 20 hosts at the default interval.
//
// The hosts are real: loopback listeners that greet like an SSH server and
// hang up, ports that refuse, and for the idle minute a loopback sshd that
// accepts the key login.

#include "Store/AppStore.h"
#include "Store/PlatformActions.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Tailscale/TailscaleService.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "BenchSupport.h"
#include "StoreBenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace tw {
namespace {

using bench::hostBlock;
using bench::loginLines;
using bench::runEventLoopFor;
using bench::spinUntil;

int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return 0;
}

// Samples the process's thread count until stopped.
class ThreadSampler {
public:
    ThreadSampler()
        : m_thread([this] {
              while (!m_stop) {
                  m_peak = std::max(m_peak.load(), threadCount());
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~ThreadSampler() { stop(); }
    int stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    std::thread m_thread;
};

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

test::SshdOptions roomySshd()
{
    test::SshdOptions options;
    // A whole cycle logs in at once; sshd's default drops unauthenticated
    // connections beyond ten.
    options.extraConfig = {"MaxStartups 400", "MaxSessions 400"};
    options.logLevel = "ERROR";
    return options;
}

AppStoreEnvironment benchEnvironment(const test::TempHome& home)
{
    AppStoreEnvironment environment = AppStoreEnvironment::standard(std::make_shared<bench::SilentDesktop>());
    environment.tailscaleCandidates = {home.file("no-tailscale")};
    return environment;
}

// Loopback hosts of three kinds, each silent or greeting host with a
// listener of its own (a shared listener's backlog would drop connections).
struct HostMix {
    test::TempHome home;
    std::vector<std::unique_ptr<test::TcpTestServer>> listeners;

    // silent: accepts and never speaks, so the probe waits out the banner wait
    // and the login check its time-out, as a host behind a slow link would;
    // greeting: sends an SSH banner and hangs up, so the login check runs ssh,
    // which fails at once; refused: nothing listens.
    HostMix(int silent, int greeting, int refused)
    {
        std::string config;
        for (int i = 0; i < silent; ++i) {
            listeners.push_back(std::make_unique<test::TcpTestServer>(test::TcpTestServer::silent()));
            config += hostBlock("silent" + std::to_string(i), listeners.back()->port());
        }
        for (int i = 0; i < greeting; ++i) {
            listeners.push_back(std::make_unique<test::TcpTestServer>(test::TcpTestServer::withBanner(
                "SSH-2.0-OpenSSH_9.9 bench\r\n", test::TcpTestServer::Mode::bannerThenClose)));
            config += hostBlock("greeting" + std::to_string(i), listeners.back()->port());
        }
        for (int i = 0; i < refused; ++i)
            config += hostBlock("refused" + std::to_string(i), test::freeLoopbackPort());
        home.write(".ssh/config", config);
    }
};

double probeAlone(const SSHHostConfig& host, const std::string& configPath)
{
    QElapsedTimer timer;
    timer.start();
    ConnectionProbeService::probeHost(host, TailscaleSnapshot::empty(), std::nullopt, true, 30, configPath);
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// One forced cycle per iteration; counters compare it with the slowest host probed alone.
void runCycles(benchmark::State& state, const HostMix& mix)
{
    AppStore store(false, benchEnvironment(mix.home));
    const auto hosts = store.hosts();
    const std::string configPath = store.environment().paths.sshConfigPath;

    // The slowest single host: the first host of each kind, probed alone.
    double slowestSingle = 0;
    std::string lastKind;
    for (const SSHHostConfig& host : hosts) {
        const std::string kind = host.primaryAlias().substr(0, 6);
        if (kind == lastKind)
            continue;
        lastKind = kind;
        slowestSingle = std::max(slowestSingle, probeAlone(host, configPath));
    }

    double lastCycle = 0;
    int peakThreads = 0;
    const int threadsBefore = threadCount();
    for (auto _ : state) {
        ThreadSampler sampler;
        bool finished = false;
        QElapsedTimer timer;
        timer.start();
        store.refreshAll(true, [&] { finished = true; });
        spinUntil([&] { return finished; });
        lastCycle = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        peakThreads = std::max(peakThreads, sampler.stop());
        state.SetIterationTime(lastCycle);
    }

    std::map<ProbeHealth, int> byHealth;
    for (const auto& [id, probe] : store.probesByHostID())
        ++byHealth[probe.health];
    state.counters["hosts"] = static_cast<double>(store.probesByHostID().size());
    state.counters["port_open"] = byHealth[ProbeHealth::tcpReadyAuthPending];
    state.counters["refused"] = byHealth[ProbeHealth::portRefused];
    state.counters["cycle_s"] = lastCycle;
    state.counters["slowest_single_s"] = slowestSingle;
    state.counters["cycle_over_single"] = lastCycle / slowestSingle;
    state.counters["threads_before"] = threadsBefore;
    state.counters["peak_threads"] = peakThreads;
}

// The mix of a real fleet: some hosts slow, some quick, some refusing.
void BM_ProbeCycle200Hosts(benchmark::State& state)
{
    bench::coreApplication();
    const HostMix mix(100, 50, 50);
    runCycles(state, mix);
}
BENCHMARK(BM_ProbeCycle200Hosts)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every host answers at once and runs ssh: the cycle is bound by the CPU
// that 150 ssh start-ups take. The same probes on bare threads (below) show
// what the machine itself allows.
void BM_ProbeCycle150GreetingHosts(benchmark::State& state)
{
    bench::coreApplication();
    const HostMix mix(0, 150, 0);
    runCycles(state, mix);
}
BENCHMARK(BM_ProbeCycle150GreetingHosts)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Baseline150GreetingHostsOnBareThreads(benchmark::State& state)
{
    const HostMix mix(0, 150, 0);
    const auto hosts = SSHConfigEngine::loadDocument(mix.home.sshConfigPath()).hosts();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        std::vector<std::thread> threads;
        for (const SSHHostConfig& host : hosts)
            threads.emplace_back([&, host] { probeAlone(host, mix.home.sshConfigPath()); });
        for (std::thread& thread : threads)
            thread.join();
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_Baseline150GreetingHostsOnBareThreads)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The TCP phase of a cycle on its own: 200 hosts whose login verdict is fresh
// (connected, checked just now, not forced), so no ssh child runs and the cycle
// is the probes themselves. Arg 0: every host greets like an SSH server;
// arg 1: every host refuses.
void BM_ProbeCycleTCPPhase200Hosts(benchmark::State& state)
{
    bench::coreApplication();
    const bool greeting = state.range(0) == 0;
    const HostMix mix(0, greeting ? 200 : 0, greeting ? 0 : 200);
    AppStore store(false, benchEnvironment(mix.home));

    // One cycle to warm up the Tailscale look-up and the thread pool.
    bool finished = false;
    store.refreshAll(false, [&] { finished = true; });
    spinUntil([&] { return finished; });

    double lastCycle = 0;
    int peakThreads = 0;
    const int threadsBefore = threadCount();
    for (auto _ : state) {
        std::map<Uuid, HostProbeSnapshot> fresh = store.probesByHostID();
        for (auto& [id, probe] : fresh) {
            probe.health = ProbeHealth::connected;
            probe.authVerified = true;
            probe.lastCheckedAt = std::chrono::system_clock::now();
        }
        store.setProbesByHostID(std::move(fresh));

        ThreadSampler sampler;
        finished = false;
        QElapsedTimer timer;
        timer.start();
        store.refreshAll(false, [&] { finished = true; });
        spinUntil([&] { return finished; });
        lastCycle = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        peakThreads = std::max(peakThreads, sampler.stop());
        state.SetIterationTime(lastCycle);
    }

    std::map<ProbeHealth, int> byHealth;
    for (const auto& [id, probe] : store.probesByHostID())
        ++byHealth[probe.health];
    state.counters["hosts"] = static_cast<double>(store.probesByHostID().size());
    state.counters["connected"] = byHealth[ProbeHealth::connected];
    state.counters["refused"] = byHealth[ProbeHealth::portRefused];
    state.counters["threads_before"] = threadsBefore;
    state.counters["peak_threads"] = peakThreads;
}
BENCHMARK(BM_ProbeCycleTCPPhase200Hosts)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg 0: 20 hosts on a real sshd (key login; the login check is skipped for
// 30 s after a success, as for a healthy fleet). Arg 1: 20 hosts that refuse.
// Arg 2: no hosts at all, the floor of the loop itself.
void BM_IdleMinuteWith20Hosts(benchmark::State& state)
{
    bench::coreApplication();
    test::TempHome home;
    std::unique_ptr<test::SshdFixture> sshd;
    std::string config;
    const int kind = static_cast<int>(state.range(0));
    const std::size_t hostCount = kind == 2 ? 0 : 20;
    if (kind == 0)
        sshd = std::make_unique<test::SshdFixture>(roomySshd());
    for (std::size_t i = 0; i < hostCount; ++i) {
        if (kind == 0)
            config += hostBlock("login" + std::to_string(i), sshd->port(), loginLines(*sshd));
        else
            config += hostBlock("refused" + std::to_string(i), test::freeLoopbackPort());
    }
    home.write(".ssh/config", config);

    for (auto _ : state) {
        // Monitoring as the application runs it: default settings, 4 s interval.
        AppStore store(true, benchEnvironment(home));
        spinUntil([&] { return store.probesByHostID().size() == hostCount && !store.isProbingNow(); });
        int cycles = 0;
        QObject::connect(&store, &AppStore::isProbingNowChanged, [&] { cycles += store.isProbingNow() ? 1 : 0; });

        const double selfBefore = cpuSeconds(RUSAGE_SELF);
        const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
        QElapsedTimer timer;
        timer.start();
        runEventLoopFor(60'000);
        const double wall = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        const double self = cpuSeconds(RUSAGE_SELF) - selfBefore;
        const double children = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
        store.shutdown();
        spinUntil([&] { return !store.isProbingNow(); });

        state.SetIterationTime(wall);
        state.counters["cycles"] = cycles;
        state.counters["self_cpu_percent"] = 100.0 * self / wall;
        state.counters["children_cpu_percent"] = 100.0 * children / wall;
        std::size_t connected = 0;
        for (const auto& [id, probe] : store.probesByHostID())
            connected += probe.health == ProbeHealth::connected ? 1 : 0;
        state.counters["connected"] = static_cast<double>(connected);
    }
}
BENCHMARK(BM_IdleMinuteWith20Hosts)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace tw
