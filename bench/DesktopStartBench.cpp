// What the desktop program costs as a user runs it, on a virtual X server,
// with 20 hosts (one a loopback sshd that accepts the key login, the others
// loopback ports that refuse): the time from exec to its main window on
// screen, its resident memory with the window open, and the CPU it uses over
// a minute at the default probe interval, with and without the HUD's pulsing
// dot.

#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/VirtualDisplay.h"

#include <QSettings>
#include <QString>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace tw::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Rig {
    TempHome home;
    SshdFixture sshd;
    VirtualDisplay display;
    std::string runtimeDir = home.file("run");

    Rig()
    {
        ::mkdir(runtimeDir.c_str(), 0700);
        std::string config = sshd.clientConfigBlock("lab") + "\n";
        for (int index = 2; index <= 20; ++index)
            config += "Host host" + std::to_string(index) + "\n    HostName 127.0.0." + std::to_string(index)
                      + "\n    Port 1\n\n";
        home.write(".ssh/config", config);
    }

    void storeSettings(bool hud)
    {
        QSettings stored(QString::fromStdString(home.file(".config/Tidewatch/Tidewatch.conf")), QSettings::IniFormat);
        stored.setValue(QStringLiteral("com.tidewatch.settings.v1"),
                        QString::fromStdString(std::string(R"({"authVerifyIntervalSeconds":30,"hideDockWhenClosed":false,)")
                                               + R"("notifyOnDrop":false,"preferredEditor":"VS Code","probeIntervalSeconds":4,)"
                                               + R"("showFloatingHUD":)" + (hud ? "true" : "false")
                                               + R"(,"showMenuBarItem":true})"));
        stored.sync();
    }

    std::unique_ptr<BackgroundCommand> start()
    {
        CommandOptions options;
        options.extraEnvironment = {{"DISPLAY", display.name()}, {"XDG_RUNTIME_DIR", runtimeDir}, {"QT_QPA_PLATFORM", "xcb"}};
        return std::make_unique<BackgroundCommand>(std::vector<std::string>{TIDEWATCH_EXECUTABLE}, options);
    }

    bool windowViewable() const { return display.mainWindowViewable(); }

    static void stop(BackgroundCommand& program)
    {
        ::kill(program.pid(), SIGTERM);
        program.waitForExit(30);
    }
};

Rig& rig()
{
    static Rig* made = new Rig;
    return *made;
}

double cpuSeconds(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; index <= 15 && rest >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentMegabytes(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_ExecToMainWindowOnScreen(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.display.isRunning()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    r.storeSettings(false);
    for (auto _ : state) {
        const auto started = Clock::now();
        auto program = r.start();
        waitUntil([&] { return r.windowViewable() || program->hasExited(); }, std::chrono::seconds(30),
                  std::chrono::milliseconds(1));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        Rig::stop(*program);
    }
}
BENCHMARK(BM_ExecToMainWindowOnScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// arg 0: HUD off (nothing animates); 1: HUD on, its dot pulsing for the connected host.
void BM_IdleMinute(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.display.isRunning()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    r.storeSettings(state.range(0) == 1);
    for (auto _ : state) {
        auto program = r.start();
        waitUntil([&] { return r.windowViewable() || program->hasExited(); }, std::chrono::seconds(30));
        // Past the start-up and the first cycles.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["rss_MB"] = residentMegabytes(program->pid());
        const double before = cpuSeconds(program->pid());
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const double wall = std::chrono::duration<double>(Clock::now() - from).count();
        state.counters["cpu_percent"] = 100.0 * (cpuSeconds(program->pid()) - before) / wall;
        state.counters["rss_after_MB"] = residentMegabytes(program->pid());
        state.SetIterationTime(wall);
        Rig::stop(*program);
    }
}
BENCHMARK(BM_IdleMinute)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
} // namespace tw::test
