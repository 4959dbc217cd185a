/*
 * Reads this process's environment into a sorted map, finds the home and XDG base folders, and
 * builds the environment every child starts with. cleanEnvironment copies the map it is given,
 * removes the launch-service keys and overwrites HOME, TERM and LANG, so the parent's values for
 * those never reach a child. childLocale works out its answer on the first call and reuses it
 * afterwards.
 */
#include "TidewatchCore/Process/SubprocessEnv.h"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace tw {

Environment currentEnvironment()
{
    Environment env;
    // environ may be null. Entries with no '=' or with an empty name are skipped. Because emplace
    // keeps the first of two equal keys, a name that appears twice keeps its earliest value.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return env;
}

namespace {

std::string withoutTrailingSlash(std::string path)
{
    // The size check keeps a lone "/" intact: "/home/a//" becomes "/home/a", while "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::string accountHomeDirectory()
{
    // Only one 16 KiB buffer is tried. A failing getpwuid_r (ERANGE included), a missing entry or
    // a null pw_dir all give "/".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return withoutTrailingSlash(result->pw_dir);
    return "/";
}

std::string homeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return withoutTrailingSlash(home);
    return accountHomeDirectory();
}

std::string xdgBaseDirectory(const char* variable, const char* fallbackBelowHome)
{
    const char* value = std::getenv(variable);
    // A relative or empty value is ignored. For example, a variable set to "data" with
    // HOME=/home/a and fallback "/.local/share" gives /home/a/.local/share.
    if (value && value[0] == '/')
        return value;
    return homeDirectory() + fallbackBelowHome;
}

namespace SubprocessEnv {

namespace {

// Launch-service variables a child must never inherit.
constexpr std::array<std::string_view, 3> strippedKeys{"__CFBundleIdentifier", "XPC_SERVICE_NAME", "XPC_FLAGS"};

} // namespace

const std::string& childLocale()
{
    // Asked once: loading a locale reads the machine's locale archive.
    static const std::string chosen = [] {
        // newlocale succeeds only where the locale is installed. The handle is freed at once
        // because only the name is kept.
        if (const locale_t named = ::newlocale(LC_CTYPE_MASK, preferredLocale, static_cast<locale_t>(nullptr))) {
            ::freelocale(named);
            return std::string(preferredLocale);
        }
        return std::string(fallbackLocale);
    }();
    return chosen;
}

Environment cleanEnvironment(const Environment& from)
{
    Environment env = from;
    for (std::string_view key : strippedKeys)
        env.erase(std::string(key));
    env["HOME"] = accountHomeDirectory();
    env["TERM"] = "xterm-256color";
    env["LANG"] = childLocale();
    const auto path = env.find("PATH");
    // An empty PATH is replaced outright rather than given a trailing ':', since an empty element
    // in PATH means the current directory.
    if (path != env.end() && !path->second.empty())
        path->second = std::string(fixedSearchPath) + ":" + path->second;
    else
        env["PATH"] = fixedSearchPath;
    return env;
}

} // namespace SubprocessEnv
} // namespace tw
