#pragma once

#include <map>
#include <string>

namespace tw {

using Environment = std::map<std::string, std::string>;

// The environment of this process as it is now.
Environment currentEnvironment();

// The home folder of the program's own files: $HOME when set, else the passwd entry.
std::string homeDirectory();
// The account's home folder from the passwd entry, whatever $HOME says.
std::string accountHomeDirectory();
// An XDG base folder: the variable when it holds an absolute path, else
// homeDirectory() + fallbackBelowHome ("/.local/share").
std::string xdgBaseDirectory(const char* variable, const char* fallbackBelowHome);

namespace SubprocessEnv {

// Builds a child's complete environment from the given one: drops the three
// launch-service variables, sets HOME (account's home), TERM and LANG (to
// childLocale()), and puts the fixed tool folders in front of PATH.
Environment cleanEnvironment(const Environment& from);

// The UTF-8 locale children run in: ssh writes text that is not ASCII as
// octal escapes unless its locale is UTF-8. preferredLocale where this
// machine has it installed, else fallbackLocale, which glibc carries built in.
const std::string& childLocale();
inline constexpr const char* preferredLocale = "en_US.UTF-8";
inline constexpr const char* fallbackLocale = "C.UTF-8";

// The fixed search path that leads every child's PATH.
inline constexpr const char* fixedSearchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

} // namespace SubprocessEnv
} // namespace tw
