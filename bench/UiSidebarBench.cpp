// The host sidebar with 500 configured hosts: the main-thread cost of a probe
// cycle that changes every host (500 probeChanged signals into the list, plus
// the repaint they schedule), and one repaint of the visible list.

#include "Store/AppStore.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Sidebar/HostSidebarModel.h"
#include "Ui/Sidebar/HostSidebarView.h"

#include "BenchSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QApplication>
#include <QImage>
#include <QListView>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace tw {
namespace {

struct Rig {
    QTemporaryDir home;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<HostSidebarView> view;

    explicit Rig(int hosts)
    {
        bench::uiApplication();
        std::string config;
        for (int i = 0; i < hosts; ++i) {
            config += "Host host-" + std::to_string(i) + "\n    HostName 127.0.0." + std::to_string(1 + i % 250)
                      + "\n    User ops\n    Port 1\n\n";
        }
        const std::string root = home.path().toStdString();
        QDir(home.path()).mkpath(QStringLiteral(".ssh"));
        QFile file(home.filePath(QStringLiteral(".ssh/config")));
        file.open(QIODevice::WriteOnly);
        file.write(config.data(), qint64(config.size()));
        file.close();
        AppStoreEnvironment environment;
        environment.clock = std::make_shared<SystemClock>();
        environment.paths.sshDirectory = root + "/.ssh";
        environment.paths.sshConfigPath = root + "/.ssh/config";
        environment.paths.hostMetaPath = root + "/.ssh/tidewatch_hosts_meta.json";
        environment.paths.settingsFilePath = root + "/settings.conf";
        environment.paths.dataDirectory = root + "/data";
        environment.tailscaleCandidates = {root + "/none"};
        store = std::make_unique<AppStore>(false, environment);
        view = std::make_unique<HostSidebarView>(*store);
        view->resize(268, 740);
        view->show();
        QCoreApplication::processEvents();
    }

    // Every host's probe changed, as a cycle's results land one host at a time.
    std::map<Uuid, HostProbeSnapshot> cycle(int round) const
    {
        std::map<Uuid, HostProbeSnapshot> probes;
        for (const SSHHostConfig& host : store->hosts()) {
            HostProbeSnapshot probe;
            probe.hostID = host.id;
            probe.alias = host.primaryAlias();
            probe.health = round % 2 ? ProbeHealth::connected : ProbeHealth::portRefused;
            probe.latestRTTMs = 10.0 + round % 7;
            for (int s = 0; s < 60; ++s)
                probe.samples.push_back(LatencySample{Uuid::generate(), {}, 10.0 + s, true, "direct"});
            probes.emplace(host.id, std::move(probe));
        }
        return probes;
    }
};

// Main-thread time of a cycle that changes all 500 hosts: the store's writes,
// the list's 500 row updates and the one repaint they add up to.
void BM_SidebarProbeCycle500(benchmark::State& state)
{
    Rig rig(500);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto probes = rig.cycle(++round);
        state.ResumeTiming();
        for (const auto& [id, probe] : probes)
            rig.store->setProbe(id, probe);
        QCoreApplication::processEvents(); // the coalesced repaint
    }
}
BENCHMARK(BM_SidebarProbeCycle500)->Unit(benchmark::kMillisecond);

// The list's own share of the same cycle: the signals into the model alone.
void BM_SidebarProbeSignals500(benchmark::State& state)
{
    Rig rig(500);
    const auto hosts = rig.store->hosts();
    for (auto _ : state) {
        for (const SSHHostConfig& host : hosts)
            emit rig.store->probeChanged(host.id);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_SidebarProbeSignals500)->Unit(benchmark::kMillisecond);

// One repaint of the visible part of the list (about a dozen rows).
void BM_SidebarRepaintVisibleList(benchmark::State& state)
{
    Rig rig(500);
    QWidget* viewport = rig.view->list()->viewport();
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    viewport->render(&image);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        viewport->render(&image);
    }
}
BENCHMARK(BM_SidebarRepaintVisibleList)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tw
