// The remote-control tab's console: showing a long command output (300 lines,
// about 40 KB) as the latest result, one as large as a result keeps, and
// replacing a full history of 12 such results, each measured up to a painted
// frame of the view.

#include "App/DemoStore.h"
#include "Store/AppStore.h"
#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/Views/RemoteControlView.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tw {
namespace {

RemoteCommandResult longResult(int seed)
{
    RemoteCommandResult result;
    result.command = "journalctl -n 300 --no-pager # " + std::to_string(seed);
    std::string out;
    for (int line = 0; line < 300; ++line) {
        std::string text = "Dec 16 01:20:" + std::to_string(line % 60) + " host sshd[" + std::to_string(1000 + line)
                           + "]: session opened for user tidewatch seed " + std::to_string(seed) + " ";
        text.resize(133, '.');
        out += text + "\n";
    }
    result.stdout = out;
    result.exitCode = 0;
    result.durationMs = 412;
    result.finishedAt = std::chrono::system_clock::now();
    return result;
}

struct Rig {
    std::unique_ptr<AppStore> store = makeDemoConnectedStore(WorkspaceTab::control);
    RemoteControlView view{*store};
    QImage frame{1000, 1400, QImage::Format_ARGB32_Premultiplied};
    Uuid host = store->selectedHost()->id;
    Rig()
    {
        view.resize(1000, 1400);
        view.show();
        paint();
    }
    void paint() { view.render(&frame); }
};

void BM_ShowLongOutput(benchmark::State& state)
{
    bench::uiApplication();
    Rig rig;
    const RemoteCommandResult results[] = {longResult(1), longResult(2)};
    state.counters["bytes"] = double(results[0].stdout.size());
    int i = 0;
    for (auto _ : state) {
        rig.store->setCommandResults(rig.host, {results[i++ % 2]});
        rig.paint();
    }
}
BENCHMARK(BM_ShowLongOutput)->Unit(benchmark::kMillisecond);

// The same change with only the output area painted: the text's own cost.
void BM_ShowLongOutputConsoleOnly(benchmark::State& state)
{
    bench::uiApplication();
    Rig rig;
    const RemoteCommandResult results[] = {longResult(1), longResult(2)};
    rig.store->setCommandResults(rig.host, {results[0]});
    QWidget* output = rig.view.findChild<QWidget*>(QStringLiteral("consoleOutput"));
    QImage image(output->size(), QImage::Format_ARGB32_Premultiplied);
    int i = 1;
    for (auto _ : state) {
        rig.store->setCommandResults(rig.host, {results[i++ % 2]});
        output->render(&image);
    }
}
BENCHMARK(BM_ShowLongOutputConsoleOnly)->Unit(benchmark::kMillisecond);

// The most a result keeps: stdout cut at its limit, in the shortest lines a
// remote side can send, and the tail of stderr.
RemoteCommandResult resultAtTheLimits(int seed)
{
    RemoteCommandResult result;
    result.command = "yes # " + std::to_string(seed);
    while (result.stdout.size() + 2 <= RemoteCommandService::commandOutputByteLimit)
        result.stdout += seed % 2 ? "y\n" : "n\n";
    result.stderr = std::string(RemoteCommandService::commandErrorByteLimit, 'e');
    result.stdoutTruncated = true;
    result.stderrTruncated = true;
    result.exitCode = 0;
    result.finishedAt = std::chrono::system_clock::now();
    return result;
}

void BM_ShowOutputAtTheLimits(benchmark::State& state)
{
    bench::uiApplication();
    Rig rig;
    const RemoteCommandResult results[] = {resultAtTheLimits(1), resultAtTheLimits(2)};
    state.counters["lines"] = double(results[0].stdout.size() / 2);
    int i = 0;
    for (auto _ : state) {
        rig.store->setCommandResults(rig.host, {results[i++ % 2]});
        rig.paint();
    }
}
BENCHMARK(BM_ShowOutputAtTheLimits)->Unit(benchmark::kMillisecond);

void BM_ReplaceTwelveResults(benchmark::State& state)
{
    bench::uiApplication();
    Rig rig;
    std::vector<RemoteCommandResult> history;
    for (int i = 0; i < 13; ++i)
        history.push_back(longResult(i));
    int shift = 0;
    for (auto _ : state) {
        // A new result arrives: the newest first, the oldest drops out.
        std::vector<RemoteCommandResult> kept(history.begin() + shift % 2, history.begin() + shift % 2 + 12);
        ++shift;
        rig.store->setCommandResults(rig.host, std::move(kept));
        rig.paint();
    }
}
BENCHMARK(BM_ReplaceTwelveResults)->Unit(benchmark::kMillisecond);

void BM_RepaintWithTwelveResults(benchmark::State& state)
{
    bench::uiApplication();
    Rig rig;
    std::vector<RemoteCommandResult> history;
    for (int i = 0; i < 12; ++i)
        history.push_back(longResult(i));
    rig.store->setCommandResults(rig.host, history);
    rig.paint();
    for (auto _ : state)
        rig.paint();
}
BENCHMARK(BM_RepaintWithTwelveResults)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tw
