// Entry point: the command line decides the mode before anything of the
// interface is created, so the telemetry dump runs without a display.
#include "App/LaunchMode.h"
#include "App/SnapshotRenderer.h"
#include "App/TelemetryDump.h"
#include "App/TidewatchApp.h"

#include "TidewatchCore/Process/ChildGuardian.h"
#include "TidewatchCore/Process/SpawnSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Descriptors a launcher left open belong to it: none may reach a child,
// whoever starts that child (Qt or a library included).
void keepInheritedDescriptorsFromChildren()
{
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    const long last = ::sysconf(_SC_OPEN_MAX);
    for (int fd = STDERR_FILENO + 1; fd < (last > 0 && last < 65536 ? last : 65536); ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace

int main(int argc, char** argv)
{
    keepInheritedDescriptorsFromChildren();
    // While the program has one thread: whatever it starts ends with it,
    // even when it dies by a signal no code of its own sees.
    tw::ChildGuardian::start();
    tw::spawn::raiseOpenFileLimit();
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
