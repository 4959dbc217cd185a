/*
 * Picks one launch mode by scanning the whole argument list. A --dump-json anywhere wins before
 * --render-snapshots is even looked for.
 */
#include "App/LaunchMode.h"

#include <algorithm>

namespace tw {

LaunchMode chooseLaunchMode(const std::vector<std::string>& arguments)
{
    if (std::find(arguments.begin(), arguments.end(), "--dump-json") != arguments.end())
        return {LaunchMode::Kind::telemetryDump, {}};
    const auto flag = std::find(arguments.begin(), arguments.end(), "--render-snapshots");
    // Only the first --render-snapshots counts. For example, {prog, --render-snapshots} has
    // nothing after the flag, so it falls through to the desktop application.
    if (flag != arguments.end() && std::next(flag) != arguments.end())
        return {LaunchMode::Kind::renderSnapshots, *std::next(flag)};
    return {LaunchMode::Kind::application, {}};
}

} // namespace tw
