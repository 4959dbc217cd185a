/*
 * Picks the folder for this user's run-time files and makes sure it is a real folder owned by this
 * user that no one else may enter. runtimeFolder only names the folder, ensure creates or checks
 * it, and isPrivate tests one without changing it.
 */
#include "TidewatchCore/Process/PrivateFolder.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Process/SubprocessEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace tw::PrivateFolder {

std::string runtimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    // Used only when the value is absolute and names an existing folder; otherwise the state
    // folder below is used.
    if (runtime && *runtime == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode))
        return std::string(runtime) + "/tidewatch";
    // Relative values are ignored, as the XDG rules ask.
    return xdgBaseDirectory("XDG_STATE_HOME", "/.local/state") + "/tidewatch";
}

std::string ensure(const std::string& path)
{
    struct stat info {};
    // lstat, not stat, so a symbolic link is seen as a link rather than followed.
    if (::lstat(path.c_str(), &info) != 0) {
        try {
            createDirectories(path, 0700);
        } catch (const std::exception& error) {
            return "cannot create the folder " + path + ": " + error.what();
        }
        // A folder just made is checked like one that was already there.
        if (::lstat(path.c_str(), &info) != 0)
            return "cannot use the folder " + path + ": " + std::strerror(errno);
    }
    if (S_ISLNK(info.st_mode))
        return "refusing the folder " + path + ": it is a symbolic link";
    if (!S_ISDIR(info.st_mode))
        return "refusing " + path + ": it is not a folder";
    if (info.st_uid != ::geteuid())
        return "refusing the folder " + path + ": it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    // Any group or other bit, as in 0750 or 0755, is cleared by a chmod to 0700; a folder already
    // at 0700 is left alone.
    if ((info.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return "cannot make the folder " + path + " private to its owner: " + std::strerror(errno);
    return {};
}

bool isPrivate(const std::string& path)
{
    struct stat info {};
    // Laxer than ensure: only the write bits of group and others count, so 0755 passes here.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 022) == 0;
}

} // namespace tw::PrivateFolder
