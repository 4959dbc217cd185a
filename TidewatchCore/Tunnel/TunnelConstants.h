#pragma once

// What the tunnel supervisor, its configuration copies and its command line
// must agree on.

namespace tw::TunnelConstants {

// The copy of the user's file in a launch's private folder, beside the
// copies of the files it includes.
inline constexpr const char* privateConfigName = "config";

// How long one reading of the configuration by ssh (ssh -G, the known-hosts
// look-up) may take.
inline constexpr double resolveTimeoutSeconds = 5;

} // namespace tw::TunnelConstants
