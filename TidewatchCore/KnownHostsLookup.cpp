/*
 * Finds the known_hosts files ssh would use for a destination. lookUp runs ssh to print its
 * effective configuration and parses the userknownhostsfile line into a list of paths. It pairs
 * that list with the program's own known_hosts file under the XDG data directory, which
 * prepareOwnFile creates owner-only. A failed run is returned unchanged; output with no such line
 * becomes a failure with exit code 255 and noFilesMessage.
 */
#include "TidewatchCore/KnownHostsLookup.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/SubprocessEnv.h"
#include "TidewatchCore/TextUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tw::KnownHostsLookup {

std::string ownFilePath()
{
    return joinPath(joinPath(xdgBaseDirectory("XDG_DATA_HOME", "/.local/share"), "Tidewatch"), "known_hosts");
}

void prepareOwnFile(const std::string& path)
{
    try {
        createDirectories(parentDirectory(path), 0700);
    } catch (const std::system_error&) {
        // Without the directory the file can't be made, so preparation is skipped.
        return;
    }
    // Never follow a link or wait on a FIFO planted where the file should be.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat info {};
    // 07177 is every bit beyond owner read and write: special bits, owner execute, and all group
    // and other bits. Any of them resets the mode to 0600, and only for a regular file.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07177) != 0)
        ::fchmod(fd, 0600);
    ::close(fd);
}

std::optional<std::vector<std::string>> userFilesFromEffectiveConfig(std::string_view output)
{
    constexpr std::string_view key = "userknownhostsfile";
    for (std::string line : text::lines(output)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the whole keyword counts: a line whose key merely begins with it is skipped, and
        // the bare keyword gives an empty value.
        if (!text::startsWith(line, key) || (line.size() > key.size() && line[key.size()] != ' '))
            continue;
        const std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : std::string();
        std::vector<std::string> files;
        // Empty or "none" means no user files: an empty list, unlike nullopt, which means the line
        // was absent.
        if (value.empty() || value == "none")
            return files;
        // Pieces not starting with "/" are joined back onto the previous path, so "/home/a b/kh
        // /etc/kh" gives "/home/a b/kh" and "/etc/kh". The first piece always starts a path.
        for (const std::string& piece : text::split(value, ' ')) {
            if (files.empty() || text::startsWith(piece, "/"))
                files.push_back(piece);
            else
                files.back() += " " + piece;
        }
        return files;
    }
    return std::nullopt;
}

Lookup lookUp(const std::string& configPath, std::int64_t port, const std::string& destination,
              std::optional<double> timeoutSeconds, const std::string& sshExecutable)
{
    ProcessSpec spec;
    spec.executable = sshExecutable;
    spec.arguments = SSHCommandLine::effectiveConfigArguments(configPath, port, destination);
    RunOptions options;
    options.timeoutSeconds = timeoutSeconds;

    Lookup lookup;
    lookup.run = runProcess(spec, options);
    if (!lookup.run.succeeded())
        return lookup;
    std::optional<std::vector<std::string>> user = userFilesFromEffectiveConfig(lookup.run.standardOutput);
    if (!user) {
        // A successful run without the line is reported as a failed one.
        lookup.run.exitCode = 255;
        lookup.run.standardError = noFilesMessage;
        return lookup;
    }
    SSHCommandLine::KnownHostsFiles files{ownFilePath(), std::move(*user)};
    prepareOwnFile(files.own);
    lookup.files = std::move(files);
    return lookup;
}

} // namespace tw::KnownHostsLookup
