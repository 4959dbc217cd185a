#include "TidewatchCore/Config/SideFiles.h"

#include "TidewatchCore/Files/AtomicFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace tw::SideFiles {

namespace {

// The files whose atomic writes leave "." + name + ".tmp." + UUID behind when cut short.
constexpr std::array<std::string_view, 6> writtenNames = {
    "config",
    "config.tidewatch.bak",
    "tidewatch_forwards.json",
    "tidewatch_forwards.json.tidewatch.bak",
    "tidewatch_hosts_meta.json",
    "tidewatch_hosts_meta.json.tidewatch.bak",
};

bool looksLikeUuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool isOurTemporaryName(std::string_view name)
{
    for (const std::string_view base : writtenNames) {
        const std::string prefix = "." + std::string(base) + ".tmp.";
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix
            && looksLikeUuid(name.substr(prefix.size())))
            return true;
    }
    return false;
}

} // namespace

std::string damagedCopyPath(const std::string& path, std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return path + ".damaged-" + stamp;
}

std::optional<std::string> setAside(const std::string& path, std::chrono::system_clock::time_point when)
{
    const std::string base = damagedCopyPath(path, when);
    for (int n = 1; n < 100; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (pathExists(target))
            continue;
        // link + unlink would refuse an existing target; a rename within the
        // folder is one step, and the name was free a moment ago.
        if (::rename(path.c_str(), target.c_str()) == 0)
            return target;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string backupPath(const std::string& path)
{
    return path + ".tidewatch.bak";
}

void keepBackup(const std::string& path)
{
    const std::string target = resolveSymlinks(path);
    const std::optional<std::string> previous = readRegularFile(target);
    if (!previous)
        return;
    try {
        writeFileAtomically(backupPath(path), *previous, 0600);
    } catch (const std::exception&) {
        // A courtesy copy; the save itself goes on.
    }
}

int removeStaleTemporaryFiles(const std::string& folder, double maxAgeSeconds,
                              std::chrono::system_clock::time_point now)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return 0;
    int removed = 0;
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (!isOurTemporaryName(name))
            continue;
        const std::string path = joinPath(folder, name);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        if (nowSeconds - modified <= maxAgeSeconds)
            continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(directory);
    return removed;
}

} // namespace tw::SideFiles
