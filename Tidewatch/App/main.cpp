// Entry point: the command line decides the mode before anything of the
// interface is created, so the telemetry dump runs without a display.
#include "App/LaunchMode.h"
#include "App/SnapshotRenderer.h"
#include "App/TelemetryDump.h"
#include "App/TidewatchApp.h"

#include "TidewatchCore/Process/ChildGuardian.h"

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The soft descriptor limit (often 1024) is a default, not the user's
// choice; the hard one is. Every mode may hold many sockets and pipes at
// once, and Qt and GLib fail hard when one is refused.
void raiseDescriptorLimitToHard()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // While the program has one thread: whatever it starts ends with it,
    // even when it dies by a signal no code of its own sees.
    tw::ChildGuardian::start();
    raiseDescriptorLimitToHard();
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
    return tw::runDesktopApplication(argc, argv);
}
