#pragma once

#include <string>
#include <vector>

namespace tw {

// What one start of the executable does, chosen from its whole argument list.
struct LaunchMode {
    enum class Kind { telemetryDump, renderSnapshots, application };

    Kind kind = Kind::application;
    std::string snapshotFolder; // only for renderSnapshots

    bool operator==(const LaunchMode&) const = default;
};

// "--dump-json" anywhere wins; otherwise the first "--render-snapshots" takes
// the argument after it as its folder (a trailing flag is ignored); otherwise
// the desktop application starts. The list includes the program's own path.
LaunchMode chooseLaunchMode(const std::vector<std::string>& arguments);

} // namespace tw
