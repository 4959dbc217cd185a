// The interface's costs: painting each design piece, a palette lookup (and
// that it allocates nothing), switching the main window's tab (building and
// showing the new tab's view), and a whole snapshot run with no hosts.

#include "App/DemoStore.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Windows/MainControlCenterView.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Counts every call to the global operator new below, from any thread, for the whole process.
// BM_PaletteLookup reads it before and after its loop to report how many allocations the lookups
// made.
std::atomic<long> allocations{0};

} // namespace

// Replaces the global operator new for the whole benchmark binary. It counts the call and then
// takes memory from malloc. A zero-byte request asks malloc for one byte so that a usable pointer
// comes back. If malloc fails, it throws bad_alloc as the language requires. The default array
// forms call this operator, so their allocations are counted too.
void* operator new(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Every block now comes from malloc, so both delete forms hand it back to free. The sized form
// ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tw {
namespace {

// The image is sized from the widget when the function is entered, so callers resize the widget
// first. The output is always the same image, so only rendering is timed, not allocating the
// image.
void paintLoop(benchmark::State& state, QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    widget.render(&image); // warm the shadow cache and the fonts
    for (auto _ : state) {
        // Passing only DrawChildren drops the default DrawWindowBackground. Each frame then
        // measures the widget's own painting and its children, not a background fill. The empty
        // QRegion means the whole widget.
        widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_PaintCard(benchmark::State& state)
{
    // Each paint benchmark makes sure the application object exists before it builds a widget, as
    // Qt widgets need one.
    bench::uiApplication();
    ConcentricContentCard card(18, 16, TWPalette::accentCyan());
    card.resize(360, 160);
    paintLoop(state, card);
}
BENCHMARK(BM_PaintCard)->Unit(benchmark::kMicrosecond);

void BM_PaintButton(benchmark::State& state)
{
    bench::uiApplication();
    LiquidGlassButton button(QStringLiteral("复制命令"), Symbol::docOnDoc, {true, TWPalette::accentCyan(), false});
    // The button is sized to its own size hint, so the frame covers exactly its natural size; the
    // badge below is sized the same way.
    button.resize(button.sizeHint());
    paintLoop(state, button);
}
BENCHMARK(BM_PaintButton)->Unit(benchmark::kMicrosecond);

void BM_PaintBadge(benchmark::State& state)
{
    bench::uiApplication();
    GlassBadgePill badge(QStringLiteral("P2P 直连"), Symbol::boltFill, TWPalette::connectedPrimary());
    badge.resize(badge.sizeHint());
    paintLoop(state, badge);
}
BENCHMARK(BM_PaintBadge)->Unit(benchmark::kMicrosecond);

void BM_PaintTile(benchmark::State& state)
{
    bench::uiApplication();
    MetricReadoutTile tile(QStringLiteral("内存"), QStringLiteral("18.6 / 32 GB"), QStringLiteral("58%"),
                           Symbol::memorychip, TWPalette::accentIndigo());
    tile.resize(220, tile.sizeHint().height());
    paintLoop(state, tile);
}
BENCHMARK(BM_PaintTile)->Unit(benchmark::kMicrosecond);

void BM_PaintDot(benchmark::State& state)
{
    bench::uiApplication();
    // The dot is never resized, so paintLoop renders it at whatever size it has after
    // construction.
    LivePulseDot dot(TWPalette::connectedPrimary(), true);
    paintLoop(state, dot);
}
BENCHMARK(BM_PaintDot)->Unit(benchmark::kMicrosecond);

void BM_PaletteLookup(benchmark::State& state)
{
    bench::uiApplication();
    const ProbeHealth healths[] = {ProbeHealth::connected, ProbeHealth::probing, ProbeHealth::unreachable,
                                   ProbeHealth::unknown};
    TWPalette::gradient(ProbeHealth::unknown); // built once, before counting
    // The counter is global, so an allocation made by any thread during the loop would also show
    // in the result.
    long before = allocations.load();
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 3 cycles through the four health values without a bounds check, and it
        // keeps working after i wraps. For example, i = 5 gives index 1, which is probing.
        const ProbeHealth h = healths[i++ & 3];
        // Taking the address needs an lvalue, so color and gradient return references; the address
        // also stops the lookup from being optimized away.
        benchmark::DoNotOptimize(&TWPalette::color(h));
        benchmark::DoNotOptimize(&TWPalette::gradient(h));
        benchmark::DoNotOptimize(&TWPalette::color(DiagnosticStepStatus::pending));
    }
    // The counter is the total for all iterations, not a rate; any value above zero means some
    // lookup allocated.
    state.counters["allocations"] = double(allocations.load() - before);
}
BENCHMARK(BM_PaletteLookup);

void BM_SwitchTab(benchmark::State& state)
{
    bench::uiApplication();
    auto store = makeDemoConnectedStore(WorkspaceTab::telemetry);
    MainControlCenterView view(*store);
    view.resize(1084, 704);
    view.show();
    QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
    int next = 0;
    for (auto _ : state) {
        // next runs 1, 2, 3, 4, 0, so the tab goes config, telemetry, config, telemetry,
        // telemetry. Once every five iterations the same tab is set again.
        next = (next + 1) % 5;
        // The real telemetry and configuration tabs: the remote-control tab would start its metrics refresh.
        store->setSelectedTab(next % 2 ? WorkspaceTab::config : WorkspaceTab::telemetry);
        // Pending deleteLater deletions run here, so their cost counts in this iteration and they
        // do not pile up across iterations.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        view.render(&frame); // lays out and paints the new tab, as its first frame
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(BM_SwitchTab)->Unit(benchmark::kMillisecond);

// The whole mode as a user starts it, in a fresh HOME without hosts.
void BM_SnapshotRunWithoutHosts(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir home;
        const std::string h = home.path().toStdString();
        const std::string command = "env HOME='" + h + "' XDG_CONFIG_HOME='" + h + "/.config' XDG_DATA_HOME='" + h +
                                    "/.local/share' '" TIDEWATCH_EXECUTABLE "' --render-snapshots '" + h +
                                    "/out' >/dev/null 2>&1";
        // With manual time, only the child run is timed: creating and removing the temporary home
        // each iteration are left out.
        QElapsedTimer timer;
        timer.start();
        const int status = std::system(command.c_str());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // Any nonzero status, including a shell that could not start, marks the run as failed.
        // Output goes to /dev/null, so the reason is not shown.
        if (status != 0)
            state.SkipWithError("the snapshot run failed");
    }
}
// Each iteration starts the whole program, so the count is fixed at three and the result is given
// in seconds.
BENCHMARK(BM_SnapshotRunWithoutHosts)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

} // namespace
} // namespace tw
