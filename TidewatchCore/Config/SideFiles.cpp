#include "TidewatchCore/Config/SideFiles.h"

#include "TidewatchCore/Files/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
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

// A file whose writer's id lives on in another process is left this long,
// as a save is still at work on a file it has only just created.
constexpr double reusedWriterIdGraceSeconds = 10;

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

// A process id as temporaryPathFor writes it: decimal, no sign, no leading zero.
std::optional<pid_t> processIdIn(std::string_view text)
{
    if (text.empty() || text.size() > 10 || text.front() == '0')
        return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(value);
}

struct TemporaryName {
    std::optional<pid_t> writer; // none: a name of an older version, which says no writer
};

std::optional<TemporaryName> parseTemporaryName(std::string_view name)
{
    for (const std::string_view base : writtenNames) {
        const std::string prefix = "." + std::string(base) + ".tmp.";
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view rest = name.substr(prefix.size());
        if (looksLikeUuid(rest))
            return TemporaryName{};
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || !looksLikeUuid(rest.substr(dot + 1)))
            continue;
        if (const auto writer = processIdIn(rest.substr(0, dot)))
            return TemporaryName{writer};
    }
    return std::nullopt;
}

bool processIsGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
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

int removeStaleTemporaryFiles(const std::string& folder, double unnamedWriterMaxAgeSeconds,
                              std::chrono::system_clock::time_point now)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return 0;
    int removed = 0;
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        const std::optional<TemporaryName> temporary = parseTemporaryName(name);
        if (!temporary || (temporary->writer && *temporary->writer == ::getpid()))
            continue;
        const std::string path = joinPath(folder, name);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        bool gone = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
                    && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (gone && !temporary->writer) {
            const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
            gone = nowSeconds - modified > unnamedWriterMaxAgeSeconds;
        } else if (gone && !processIsGone(*temporary->writer)) {
            // The id is alive but the file is not locked: another process
            // took the id, or its writer has just created the file and not
            // locked it yet. Only the first lasts beyond a moment.
            const double changed = static_cast<double>(info.st_ctim.tv_sec) + info.st_ctim.tv_nsec / 1e9;
            gone = nowSeconds - changed > reusedWriterIdGraceSeconds;
        }
        // Unlinked while locked, so no writer can be half-way through it.
        if (gone && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(directory);
    return removed;
}

} // namespace tw::SideFiles
