// The configuration tab's two costs a user feels: the live block redrawn for one
// keystroke, and a save of one host in a 1,000-host configuration from the
// click to the renamed file. Hosts point at a refused loopback port, so the
// probe cycle a save starts stays on this machine.

#include "Store/AppStore.h"
#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/Views/HostConfigStudioView.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace tw {
namespace {

// A home of its own, so the bench never touches the user's ~/.ssh.
struct BenchHome {
    std::string path;
    explicit BenchHome(int hosts)
    {
        char pattern[] = "/tmp/tidewatch-bench-XXXXXX";
        path = ::mkdtemp(pattern);
        ::setenv("HOME", path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path + "/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (path + "/.cache").c_str(), 1);
        std::system(("mkdir -p '" + path + "/.ssh' && chmod 700 '" + path + "/.ssh'").c_str());
        std::ofstream out(path + "/.ssh/config");
        out << "Include ~/.orbstack/ssh/config\n\n";
        for (int i = 0; i < hosts; ++i) {
            out << "# machine " << i << "\nHost box-" << i << " box-" << i << "-lan\n    HostName 127.0.0.1\n"
                << "    User dev\n    Port 1\n    ServerAliveInterval 30\n    ServerAliveCountMax 3\n"
                << "    LocalForward " << (20000 + i) << " 127.0.0.1:80\n    Compression yes\n\n";
        }
    }
    ~BenchHome() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::unique_ptr<AppStore> makeStore(const BenchHome& home)
{
    AppStoreEnvironment environment = AppStoreEnvironment::standard(nullptr);
    environment.tailscaleCandidates = {home.path + "/no-tailscale"};
    environment.vscodeCLICandidates = {};
    return std::make_unique<AppStore>(false, environment);
}

void BM_PreviewOneKeystroke(benchmark::State& state)
{
    bench::uiApplication();
    BenchHome home(int(state.range(0)));
    auto store = makeStore(home);
    HostConfigStudioView view(*store);
    view.resize(1000, 800);
    auto* user = view.findChild<QLineEdit*>(QStringLiteral("userField"));
    const QString texts[] = {QStringLiteral("deve"), QStringLiteral("dev")};
    int i = 0;
    for (auto _ : state) {
        const QString& text = texts[i++ & 1];
        user->setText(text);
        Q_EMIT user->textEdited(text);
        benchmark::DoNotOptimize(view.previewText());
    }
}
BENCHMARK(BM_PreviewOneKeystroke)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SaveHostIn1000(benchmark::State& state)
{
    bench::uiApplication();
    BenchHome home(1000);
    auto store = makeStore(home);
    HostConfigStudioView view(*store);
    auto* user = view.findChild<QLineEdit*>(QStringLiteral("userField"));
    auto* save = view.findChild<QAbstractButton*>(QStringLiteral("saveHostButton"));
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString text = QStringLiteral("user%1").arg(i++);
        user->setText(text);
        Q_EMIT user->textEdited(text);
        state.ResumeTiming();
        // saveHost writes and renames the file before it returns.
        save->click();
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    store->shutdown();
}
BENCHMARK(BM_SaveHostIn1000)->Unit(benchmark::kMillisecond)->Iterations(30);

// The store's own save of the same host, for comparison: what the click adds on top.
void BM_StoreSaveHostIn1000(benchmark::State& state)
{
    bench::uiApplication();
    BenchHome home(1000);
    auto store = makeStore(home);
    SSHHostConfig host = store->hosts().front();
    int i = 0;
    for (auto _ : state) {
        host.user = "user" + std::to_string(i++);
        store->saveHost(host);
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    store->shutdown();
}
BENCHMARK(BM_StoreSaveHostIn1000)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace
} // namespace tw
