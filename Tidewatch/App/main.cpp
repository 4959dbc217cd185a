// Entry point: the command line decides the mode before anything of the
// interface is created, so the telemetry dump runs without a display.
#include "App/LaunchMode.h"
#include "App/SnapshotRenderer.h"
#include "App/TelemetryDump.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    const tw::LaunchMode mode = tw::chooseLaunchMode(arguments);
    switch (mode.kind) {
    case tw::LaunchMode::Kind::telemetryDump:
        return tw::runTelemetryDump(stdout, stderr);
    case tw::LaunchMode::Kind::renderSnapshots:
        return tw::runSnapshotMode(argc, argv, mode.snapshotFolder, stdout, stderr);
    case tw::LaunchMode::Kind::application:
        break;
    }
    std::fputs("tidewatch: the desktop interface is not part of this build; use --dump-json\n", stderr);
    return 1;
}
