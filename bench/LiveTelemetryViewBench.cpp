// What the live telemetry tab costs the main thread: one new probe snapshot
// of the shown host (signal, refresh, layout and the repaint it asks for),
// painting the full 60-sample chart, and the CPU of a minute with the tab on
// screen while 20 connected hosts get a new snapshot every 4 s.

#include "Store/AppStore.h"
#include "Store/PlatformActions.h"
#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/Views/LatencyChartWidget.h"
#include "Ui/Views/LiveTelemetryView.h"

#include "support/TempHome.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmapCache>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>

namespace tw {
namespace {

// Creates the shared bench application on the first call only; each Rig calls this before building
// its store so widgets have a QApplication. When BENCH_PIXMAP_CACHE_KB is set, its value becomes
// the pixmap cache limit in kilobytes before anything paints; unset, Qt's default stays.
QApplication& application()
{
    static QApplication* app = [] {
        QApplication* created = &bench::uiApplication();
        if (const char* limit = std::getenv("BENCH_PIXMAP_CACHE_KB"))
            QPixmapCache::setCacheLimit(std::atoi(limit));
        return created;
    }();
    return *app;
}

// User plus system CPU time of the whole process so far. The seconds and the microseconds are
// summed separately, e.g. 1 s 400000 µs user and 0 s 700000 µs system gives 1 + 1.1 = 2.1 s.
double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A store without monitoring holding 20 connected hosts whose probes the bench writes itself.
struct Rig {
    test::TempHome home;
    std::unique_ptr<AppStore> store;
    std::vector<SSHHostConfig> hosts;
    // The last snapshot handed to each host, so next() can slide that host's window rather than
    // start over.
    std::map<Uuid, HostProbeSnapshot> probes;
    // Counts next() calls across all hosts and drives every changing figure.
    long long tick = 0;

    // Host 0 gets alias "win0" and the others "host1" onward; even-indexed hosts carry the Windows
    // hint. Each host starts connected with a full 60-sample window.
    explicit Rig(int hostCount = 20)
    {
        application();
        AppStoreEnvironment environment = AppStoreEnvironment::standard(std::make_shared<bench::SilentDesktop>());
        environment.tailscaleCandidates = {home.file("no-tailscale")};
        store = std::make_unique<AppStore>(false, environment);
        SSHConfigDocument document;
        for (int i = 0; i < hostCount; ++i) {
            SSHHostConfig host;
            host.id = Uuid::generate();
            host.aliases = {(i == 0 ? "win" : "host") + std::to_string(i)};
            host.hostName = "127.0.0." + std::to_string(i + 1);
            host.user = "dev";
            host.port = 22;
            host.isWindowsHint = i % 2 == 0;
            hosts.push_back(host);
            document.entries.push_back(SSHConfigEntry::host(host));
        }
        store->setSSHDocument(document);
        // The first host is the one the benchmarks update, so the tab shows the chart being
        // changed.
        store->setSelectedHostID(hosts.front().id);
        const Date now = std::chrono::system_clock::now();
        for (const SSHHostConfig& host : hosts) {
            HostProbeSnapshot probe;
            probe.hostID = host.id;
            probe.alias = host.primaryAlias();
            probe.health = ProbeHealth::connected;
            probe.authVerified = true;
            probe.authMessage = "ok";
            probe.sshBanner = "SSH-2.0-OpenSSH_9.6";
            probe.stages = {{"tailscale", "网络目标", "LAN", DiagnosticStepStatus::passed},
                            {"route", "往返延迟", "RTT", DiagnosticStepStatus::passed},
                            {"tcp", "SSH 端口", "开放", DiagnosticStepStatus::passed},
                            {"auth", "密钥登录", "已验证", DiagnosticStepStatus::passed}};
            for (int s = 0; s < 60; ++s)
                probe.samples.push_back({Uuid::generate(), now - std::chrono::seconds(4 * (60 - s)), 2.0 + s % 5, true, "LAN"});
            probes[host.id] = probe;
            store->setProbe(host.id, probe);
        }
    }

    // The host's next probe: the window moves on by one sample, the figures change.
    HostProbeSnapshot next(const SSHHostConfig& host)
    {
        // Works on a copy and stores it back at the end, so successive calls build on each other.
        HostProbeSnapshot probe = probes[host.id];
        ++tick;
        // Stays between 0.5 and 3.5 ms; tick 3 gives 2.0 + 1.5 × sin(1) ≈ 3.26.
        const double rtt = 2.0 + 1.5 * std::sin(static_cast<double>(tick) / 3.0);
        // Dropping the oldest before appending keeps exactly 60 samples. The new timestamp is read
        // from back() before the push, so it is 4 s after the previous newest.
        probe.samples.erase(probe.samples.begin());
        probe.samples.push_back({Uuid::generate(), probe.samples.back().timestamp + std::chrono::seconds(4),
                                 tick % 17 == 0 ? std::nullopt : std::optional<double>(rtt), tick % 17 != 0, "LAN"});
        probe.latestRTTMs = rtt;
        probe.avgRTTMs = 2.5 + 0.01 * static_cast<double>(tick % 10);
        probe.jitterMs = 0.4 + 0.01 * static_cast<double>(tick % 7);
        probe.lastCheckedAt = probe.samples.back().timestamp;
        probes[host.id] = probe;
        return probe;
    }
};

void BM_TabUpdateForOneProbeSnapshot(benchmark::State& state)
{
    Rig rig;
    LiveTelemetryView view(*rig.store);
    view.resize(980, 1400);
    view.show();
    // The first layout and paint run here, outside the timed loop.
    QApplication::processEvents();
    for (auto _ : state) {
        state.PauseTiming();
        // Building the snapshot is kept out of the timing; only the store update and the work it
        // causes are measured.
        HostProbeSnapshot probe = rig.next(rig.hosts.front());
        state.ResumeTiming();
        rig.store->setProbe(probe.hostID, std::move(probe));
        // The layout and the repaint the update asked for, as the event loop would run them.
        QApplication::processEvents();
    }
}
BENCHMARK(BM_TabUpdateForOneProbeSnapshot)->Unit(benchmark::kMillisecond);

void BM_TabRefreshAndFullRender(benchmark::State& state)
{
    Rig rig;
    LiveTelemetryView view(*rig.store);
    view.resize(980, 1400);
    view.show();
    QApplication::processEvents();
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        HostProbeSnapshot probe = rig.next(rig.hosts.front());
        state.ResumeTiming();
        rig.store->setProbe(probe.hostID, std::move(probe));
        // Every card painted again, an upper bound of what one snapshot can cost.
        view.render(&image);
    }
}
BENCHMARK(BM_TabRefreshAndFullRender)->Unit(benchmark::kMillisecond);

void BM_ChartPaintSixtySamples(benchmark::State& state)
{
    Rig rig(1);
    LatencyChartWidget chart;
    chart.setColors({Qt::cyan, Qt::red, Qt::gray, Qt::darkGray});
    chart.resize(900, LatencyChartWidget::chartHeight);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    // Argument 0 repaints an unchanged window. Argument 1 also times setSamples with a new window
    // each pass.
    const bool newWindowEachTime = state.range(0) != 0;
    // Sets the samples before the loop so that argument 0 paints a populated chart.
    chart.setSamples(rig.next(rig.hosts.front()).samples);
    for (auto _ : state) {
        if (newWindowEachTime) {
            state.PauseTiming();
            const auto samples = rig.next(rig.hosts.front()).samples;
            state.ResumeTiming();
            chart.setSamples(samples);
        }
        // Clearing each pass makes every paint start from the same transparent image.
        image.fill(Qt::transparent);
        chart.render(&image);
    }
    state.SetLabel(newWindowEachTime ? "new window (geometry + paint)" : "same window (paint)");
}
BENCHMARK(BM_ChartPaintSixtySamples)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A minute with the tab on screen while every host gets a new snapshot every 4 s.
void BM_TabShownWhileTwentyHostsAreProbed(benchmark::State& state)
{
    Rig rig;
    LiveTelemetryView view(*rig.store);
    view.resize(980, 1400);
    view.show();
    QApplication::processEvents();
    const int seconds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        QTimer cycle;
        cycle.setInterval(4000);
        // Each timeout gives every host a new snapshot. Over 60 s that is about 15 rounds of 20
        // updates.
        QObject::connect(&cycle, &QTimer::timeout, [&] {
            for (const SSHHostConfig& host : rig.hosts)
                rig.store->setProbe(host.id, rig.next(host));
        });
        // Process-wide CPU time, so anything else the process runs during the minute counts too.
        const double cpuBefore = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        cycle.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = cpuSeconds() - cpuBefore;
        // For example, 0.9 s of CPU over 60,000 ms of wall time gives 100 × 0.9 / 60 = 1.5 %.
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / (static_cast<double>(wall.elapsed()) / 1000.0);
        state.counters["chart_paints"] = view.latencyChart()->paintCount();
    }
}
// A single iteration timed by wall clock, since the minute is mostly spent sleeping in the event
// loop.
BENCHMARK(BM_TabShownWhileTwentyHostsAreProbed)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace tw
