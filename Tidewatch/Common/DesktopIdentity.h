#pragma once

// Who the program is to the desktop. Its desktop entry is <desktopId>.desktop
// and its icon goes by the same name; the application name is the class of
// its windows (the entry's StartupWMClass) and the sender of its notifications.

#ifndef TIDEWATCH_DESKTOP_ID
#error "TIDEWATCH_DESKTOP_ID comes from the build"
#endif

namespace tw::DesktopIdentity {

inline constexpr char desktopId[] = TIDEWATCH_DESKTOP_ID;
inline constexpr char applicationName[] = "Tidewatch";
// The icon built into the program: the very file that is installed.
inline constexpr char iconResource[] = ":/icons/" TIDEWATCH_DESKTOP_ID ".svg";

} // namespace tw::DesktopIdentity
