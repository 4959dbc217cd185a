// The desktop program beside the floor: a Qt Widgets program showing one label
// (FloorLabel.cpp), the cheapest Qt window this machine can show. Both run on
// the same virtual X server in the same run, in interleaved rounds, so a busy
// machine slows both alike; the figures are medians and `_ratio` counters are
// product / floor.
//
// Screen changes are read from the X server's damage reports on the root
// window, so "first pixels" and "last repaint" are the moments the server
// drew them, with no screenshot polling.
//
//   BM_StartBesideFloor   exec -> first pixels, exec -> the last repaint of the start
//   BM_MemoryAndIdle      RSS 20 s after start; idle CPU on the telemetry tab and the
//                         area the server redrew for it (`_damage_pct`: percent of the
//                         main window's area per second); RSS after every tab and a
//                         maximise and restore; RSS after a minute more of switching
//   BM_IdleHUD            idle CPU with the HUD on and its host connected, the X server's too
//   BM_IdleMinimised      idle CPU with the window minimised (under openbox)

#include "DesktopRig.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <benchmark/benchmark.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tw::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The server's damage reports for the whole screen.
class DamageWatch {
public:
    struct Report {
        Clock::time_point at;
        long pixels;
    };

    explicit DamageWatch(const std::string& display)
    {
        m_display = XOpenDisplay(display.c_str());
        int error = 0;
        if (!m_display || !XDamageQueryExtension(m_display, &m_eventBase, &error))
            return;
        m_damage = XDamageCreate(m_display, DefaultRootWindow(m_display), XDamageReportRawRectangles);
        XFlush(m_display);
    }
    ~DamageWatch()
    {
        if (m_display) {
            if (m_damage)
                XDamageDestroy(m_display, m_damage);
            XCloseDisplay(m_display);
        }
    }
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    bool ok() const { return m_damage != 0; }

    // Reports until quiet has passed since the last one (before the first: until
    // one comes) or until limit, whichever is first.
    std::vector<Report> collect(Clock::duration quiet, Clock::time_point limit)
    {
        std::vector<Report> reports;
        for (;;) {
            readPending(reports);
            const Clock::time_point deadline = reports.empty() ? limit : std::min(limit, reports.back().at + quiet);
            const auto now = Clock::now();
            if (now >= deadline)
                return reports;
            pollfd descriptor{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&descriptor, 1, int(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count())));
        }
    }
    // Every report during the next span.
    std::vector<Report> during(Clock::duration span) { return collect(span + 1h, Clock::now() + span); }
    // Forgets what came so far.
    void drain()
    {
        std::vector<Report> ignored;
        readPending(ignored);
    }

private:
    void readPending(std::vector<Report>& reports)
    {
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == m_eventBase + XDamageNotify) {
                const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
                reports.push_back({Clock::now(), long(notify.area.width) * long(notify.area.height)});
            }
        }
    }

    Display* m_display = nullptr;
    Damage m_damage = 0;
    int m_eventBase = 0;
};

long pixelsOf(const std::vector<DamageWatch::Report>& reports)
{
    long sum = 0;
    for (const auto& report : reports)
        sum += report.pixels;
    return sum;
}

struct StartTimes {
    double firstPixels = 0;
    double lastRepaint = 0;
};

// One start until the screen has been still for two seconds, then stop.
StartTimes timeStart(Rig& rig, DamageWatch& damage, const std::string& executable)
{
    damage.drain();
    const auto started = Clock::now();
    auto program = rig.start(executable);
    const auto reports = damage.collect(2s, started + 20s);
    Rig::stop(*program);
    // Let the server take the window down before the next start is timed.
    damage.collect(300ms, Clock::now() + 3s);
    if (reports.empty())
        return {};
    // TIDEWATCH_BENCH_TIMELINE=1 lists every report: when the screen changed, and how much.
    if (qEnvironmentVariableIsSet("TIDEWATCH_BENCH_TIMELINE")) {
        std::fprintf(stderr, "%s:", executable.c_str());
        for (const auto& report : reports)
            std::fprintf(stderr, " %.0f/%ld", millisecondsBetween(started, report.at), report.pixels);
        std::fprintf(stderr, "\n");
    }
    return {millisecondsBetween(started, reports.front().at), millisecondsBetween(started, reports.back().at)};
}

void BM_StartBesideFloor(benchmark::State& state)
{
    Rig rig;
    DamageWatch damage(rig.display.name());
    if (!rig.display.isRunning() || !damage.ok()) {
        state.SkipWithError("no virtual X server with damage reports");
        return;
    }
    rig.storeSettings(false);
    const int rounds = int(state.range(0));
    std::vector<double> floorFirst, floorLast, productFirst, productLast;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            StartTimes floor, product;
            if (round % 2 == 0) {
                floor = timeStart(rig, damage, TIDEWATCH_FLOOR_EXECUTABLE);
                product = timeStart(rig, damage, TIDEWATCH_EXECUTABLE);
            } else {
                product = timeStart(rig, damage, TIDEWATCH_EXECUTABLE);
                floor = timeStart(rig, damage, TIDEWATCH_FLOOR_EXECUTABLE);
            }
            floorFirst.push_back(floor.firstPixels);
            floorLast.push_back(floor.lastRepaint);
            productFirst.push_back(product.firstPixels);
            productLast.push_back(product.lastRepaint);
        }
        state.SetIterationTime(median(productLast) / 1000.0);
    }
    state.counters["floor_first_pixels_ms"] = median(floorFirst);
    state.counters["first_pixels_ms"] = median(productFirst);
    state.counters["first_pixels_ratio"] = median(productFirst) / median(floorFirst);
    state.counters["floor_last_repaint_ms"] = median(floorLast);
    state.counters["last_repaint_ms"] = median(productLast);
    state.counters["last_repaint_ratio"] = median(productLast) / median(floorLast);
    state.counters["first_pixels_max_ms"] = *std::max_element(productFirst.begin(), productFirst.end());
    state.counters["last_repaint_max_ms"] = *std::max_element(productLast.begin(), productLast.end());
}
BENCHMARK(BM_StartBesideFloor)->Arg(7)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The main window's area at its start size, which the benchmarks keep while idle.
constexpr double mainWindowPixels = 1120.0 * 740.0;

struct IdleReading {
    double programMsPerSecond = 0;
    double serverMsPerSecond = 0;
    double floorMsPerSecond = 0;
    double repaintsPerSecond = 0;
    double pixelsPerSecond = 0;

    // The damaged area per second as a percentage of the main window's: 100
    // is one whole-window repaint a second.
    double damagePercentOfWindow() const { return 100 * pixelsPerSecond / mainWindowPixels; }
};

IdleReading measureIdle(Rig& rig, DamageWatch& damage, pid_t program, pid_t floor, Clock::duration span)
{
    const pid_t server = rig.display.serverPid();
    damage.drain();
    const double programBefore = cpuSeconds(program);
    const double serverBefore = cpuSeconds(server);
    const double floorBefore = floor > 0 ? cpuSeconds(floor) : 0;
    const auto from = Clock::now();
    const auto reports = damage.during(span);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const double programAfter = cpuSeconds(program);
    IdleReading reading;
    reading.programMsPerSecond = 1000 * (programAfter - programBefore) / seconds;
    reading.serverMsPerSecond = 1000 * (cpuSeconds(server) - serverBefore) / seconds;
    reading.floorMsPerSecond = floor > 0 ? 1000 * (cpuSeconds(floor) - floorBefore) / seconds : 0;
    reading.repaintsPerSecond = double(reports.size()) / seconds;
    reading.pixelsPerSecond = double(pixelsOf(reports)) / seconds;
    return reading;
}

// The top-level window under the screen's centre (no window manager: the client's own).
std::string windowAtCentre(Rig& rig)
{
    const std::string shell = rig.xdotool({"mousemove", "720", "450", "getmouselocation", "--shell"});
    const auto at = shell.find("WINDOW=");
    if (at == std::string::npos)
        return {};
    return shell.substr(at + 7, shell.find('\n', at) - at - 7);
}

void BM_MemoryAndIdle(benchmark::State& state)
{
    Rig rig;
    DamageWatch damage(rig.display.name());
    if (!rig.display.isRunning() || !damage.ok()) {
        state.SkipWithError("no virtual X server with damage reports");
        return;
    }
    rig.storeSettings(false);
    for (auto _ : state) {
        auto floor = rig.start(TIDEWATCH_FLOOR_EXECUTABLE);
        auto program = rig.start();
        std::this_thread::sleep_for(20s);
        state.counters["floor_rss_20s_MB"] = statusMegabytes(floor->pid());
        state.counters["floor_anon_20s_MB"] = statusMegabytes(floor->pid(), "RssAnon");
        const double start = statusMegabytes(program->pid());
        state.counters["rss_20s_MB"] = start;
        state.counters["anon_20s_MB"] = statusMegabytes(program->pid(), "RssAnon");
        state.counters["rss_20s_ratio"] = start / statusMegabytes(floor->pid());

        // The floor's window leaves the screen, so only the product's repaints count.
        Rig::stop(*floor);
        const IdleReading telemetry = measureIdle(rig, damage, program->pid(), -1, 30s);
        state.counters["idle_telemetry_ms_per_s"] = telemetry.programMsPerSecond;
        state.counters["idle_telemetry_X_ms_per_s"] = telemetry.serverMsPerSecond;
        state.counters["idle_telemetry_repaints_per_s"] = telemetry.repaintsPerSecond;
        state.counters["idle_telemetry_pixels_per_s"] = telemetry.pixelsPerSecond;
        state.counters["idle_telemetry_damage_pct"] = telemetry.damagePercentOfWindow();

        // Every tab, then a maximise and a restore.
        const std::string window = windowAtCentre(rig);
        for (const char* key : {"ctrl+2", "ctrl+3", "ctrl+4", "ctrl+5", "ctrl+1"}) {
            rig.xdotool({"key", key});
            damage.collect(1s, Clock::now() + 10s);
        }
        rig.xdotool({"windowmove", window, "0", "0", "windowsize", window, "1440", "900"});
        damage.collect(1s, Clock::now() + 10s);
        rig.xdotool({"windowsize", window, "1120", "740", "windowmove", window, "160", "80"});
        damage.collect(1s, Clock::now() + 10s);
        const double shown = statusMegabytes(program->pid());
        state.counters["rss_all_tabs_MB"] = shown;
        state.counters["rss_all_tabs_growth_MB"] = shown - start;

        // A minute more of switching through the tabs, resizing now and then.
        const auto until = Clock::now() + 60s;
        for (int turn = 0; Clock::now() < until; ++turn) {
            rig.xdotool({"key", "ctrl+" + std::to_string(turn % 5 + 1)});
            damage.collect(300ms, Clock::now() + 5s);
            if (turn % 10 == 9) {
                rig.xdotool({"windowsize", window, turn % 20 == 19 ? "1120" : "1440", turn % 20 == 19 ? "740" : "900"});
                damage.collect(300ms, Clock::now() + 5s);
            }
        }
        rig.xdotool({"windowsize", window, "1120", "740", "key", "ctrl+1"});
        damage.collect(1s, Clock::now() + 10s);
        state.counters["rss_after_minute_MB"] = statusMegabytes(program->pid());
        state.counters["rss_after_minute_growth_MB"] = statusMegabytes(program->pid()) - shown;

        state.SetIterationTime(1);
        Rig::stop(*program);
    }
}
BENCHMARK(BM_MemoryAndIdle)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_IdleHUD(benchmark::State& state)
{
    Rig rig;
    DamageWatch damage(rig.display.name());
    if (!rig.display.isRunning() || !damage.ok()) {
        state.SkipWithError("no virtual X server with damage reports");
        return;
    }
    rig.storeSettings(true);
    for (auto _ : state) {
        auto floor = rig.start(TIDEWATCH_FLOOR_EXECUTABLE);
        auto program = rig.start();
        // Past the start and the first auth check of the sshd host, which the HUD shows.
        std::this_thread::sleep_for(20s);
        const IdleReading hud = measureIdle(rig, damage, program->pid(), floor->pid(), 30s);
        state.counters["idle_hud_ms_per_s"] = hud.programMsPerSecond;
        state.counters["idle_hud_X_ms_per_s"] = hud.serverMsPerSecond;
        state.counters["idle_hud_with_X_ms_per_s"] = hud.programMsPerSecond + hud.serverMsPerSecond;
        state.counters["idle_hud_repaints_per_s"] = hud.repaintsPerSecond;
        state.counters["idle_hud_pixels_per_s"] = hud.pixelsPerSecond;
        state.counters["idle_hud_damage_pct"] = hud.damagePercentOfWindow();
        state.counters["floor_idle_ms_per_s"] = hud.floorMsPerSecond;
        state.SetIterationTime(1);
        Rig::stop(*program);
        Rig::stop(*floor);
    }
}
BENCHMARK(BM_IdleHUD)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_IdleMinimised(benchmark::State& state)
{
    Rig rig;
    DamageWatch damage(rig.display.name());
    if (!rig.display.isRunning() || !damage.ok()) {
        state.SkipWithError("no virtual X server with damage reports");
        return;
    }
    rig.storeSettings(false);
    test::BackgroundCommand manager({"openbox", "--sm-disable"}, rig.displayOptions());
    for (auto _ : state) {
        auto program = rig.start();
        std::this_thread::sleep_for(15s);
        rig.xdotool({"mousemove", "720", "450", "click", "1", "key", "ctrl+m"});
        damage.collect(1s, Clock::now() + 10s);
        const IdleReading minimised = measureIdle(rig, damage, program->pid(), -1, 20s);
        state.counters["idle_minimised_ms_per_s"] = minimised.programMsPerSecond;
        state.counters["idle_minimised_repaints_per_s"] = minimised.repaintsPerSecond;
        state.counters["idle_minimised_damage_pct"] = minimised.damagePercentOfWindow();
        state.SetIterationTime(1);
        Rig::stop(*program);
    }
}
BENCHMARK(BM_IdleMinimised)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
} // namespace tw::bench
