#pragma once

// What the desktop benchmarks share: a home of their own with 20 hosts (one a
// loopback sshd that accepts the key login, the others loopback ports that
// refuse), a virtual X server, the program started as a user starts it, and
// readings of a process from /proc.
//
// A Rig lives inside one benchmark function: its sshd, X server and every
// program it started stop with it, so nothing a benchmark starts outlives it.

#include "BenchStatistics.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/VirtualDisplay.h"

#include <QSettings>
#include <QString>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tw::bench {

struct Rig {
    test::TempHome home;
    test::SshdFixture sshd;
    test::VirtualDisplay display;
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

    test::CommandOptions displayOptions() const
    {
        test::CommandOptions options;
        options.extraEnvironment = {{"DISPLAY", display.name()}, {"XDG_RUNTIME_DIR", runtimeDir}, {"QT_QPA_PLATFORM", "xcb"}};
        return options;
    }

    std::unique_ptr<test::BackgroundCommand> start(const std::string& executable = TIDEWATCH_EXECUTABLE) const
    {
        return std::make_unique<test::BackgroundCommand>(std::vector<std::string>{executable}, displayOptions());
    }

    // xdotool against this display (keys go to the window under the pointer).
    std::string xdotool(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), "xdotool");
        return test::runCommand(arguments, displayOptions()).standardOutput;
    }

    static void stop(test::BackgroundCommand& program)
    {
        ::kill(program.pid(), SIGTERM);
        program.waitForExit(30);
    }
};

// CPU seconds a process has used (all its threads).
inline double cpuSeconds(pid_t pid)
{
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    if (stat.empty())
        return 0;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; index <= 15 && rest >> field; ++index) {
        if (index == 14 || index == 15)
            ticks += std::stoull(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in megabytes ("VmRSS", "RssAnon").
inline double statusMegabytes(pid_t pid, const std::string& field = "VmRSS")
{
    std::istringstream status(test::readFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

} // namespace tw::bench
