/*
 * Finds the known-hosts files a background ssh run should use. lookUp runs ssh -G for the
 * destination and reads the user and global known-hosts files and the host-key name from its
 * key/value output. It then asks ssh-keygen -F, file by file, whether any of them already vouches
 * for that name. The answer and the own file's path go into KnownHostsFiles, and the own file is
 * prepared last.
 */
#include "TidewatchCore/Config/KnownHostsLookup.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/SubprocessEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
        return;
    }
    // Never follow a link or wait on a FIFO planted where the file should be.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat info {};
    // Any bit beyond owner read/write (execute, group, other, setuid, setgid, sticky) triggers the
    // reset. For example, 0644 & 07177 is 0044, so the file becomes 0600, while a file already at
    // 0600 is left untouched.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07177) != 0)
        ::fchmod(fd, 0600);
    ::close(fd);
}

namespace {

using Values = std::map<std::string, std::string>;

std::optional<std::string> effectiveValue(const Values& values, const std::string& key)
{
    const auto found = values.find(key);
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::vector<std::string>> filesFromEffectiveConfig(const Values& values, const std::string& key)
{
    const std::optional<std::string> value = effectiveValue(values, key);
    if (!value)
        return std::nullopt;
    std::vector<std::string> files;
    // An empty value and "none" both give an empty list, which is distinct from the none returned
    // for a missing key; lookUp treats that none as failure.
    if (value->empty() || *value == "none")
        return files;
    // Example: "/home/a b/k /etc/x" splits into "/home/a", "b/k" and "/etc/x". Then "b/k" joins
    // the name before it, giving "/home/a b/k" and "/etc/x". A first piece that doesn't begin with
    // "/" still opens a name.
    for (const std::string& piece : text::split(*value, ' ')) {
        if (files.empty() || text::startsWith(piece, "/"))
            files.push_back(piece);
        else
            files.back() += " " + piece;
    }
    return files;
}

bool isRegularFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::optional<std::vector<std::string>> userFilesFromEffectiveConfig(std::string_view output)
{
    return filesFromEffectiveConfig(SSHCommandLine::effectiveConfigValues(output), "userknownhostsfile");
}

std::optional<std::string> hostKeyNameFromEffectiveConfig(std::string_view output)
{
    const Values values = SSHCommandLine::effectiveConfigValues(output);
    // An empty alias counts as none and falls through to hostname and port.
    if (const std::optional<std::string> alias = effectiveValue(values, "hostkeyalias"); alias && !alias->empty())
        return alias;
    const std::optional<std::string> name = effectiveValue(values, "hostname");
    const std::optional<std::string> port = effectiveValue(values, "port");
    if (!name || name->empty() || !port || port->empty())
        return std::nullopt;
    if (*port == "22")
        return name;
    return "[" + *name + "]:" + *port;
}

bool foundLinesVouch(std::string_view keygenOutput)
{
    // "# Host NAME found: line N" and a marker word, "CA" or "REVOKED", when the line has one.
    for (const std::string& line : text::lines(keygenOutput)) {
        if (!text::startsWith(line, "# Host "))
            continue;
        constexpr std::string_view foundAt = " found: line ";
        // rfind takes the last occurrence, so the line number and marker are read after whatever
        // NAME holds.
        const auto found = line.rfind(foundAt);
        if (found == std::string::npos)
            continue;
        const std::vector<std::string> rest = text::split(line.substr(found + foundAt.size()), ' ');
        // rest[0] is the line number. A line such as "12 REVOKED" is passed over, while a plain
        // key line or a "CA" line returns true at once.
        if (!(rest.size() >= 2 && rest[1] == "REVOKED"))
            return true;
    }
    return false;
}

bool filesKnowHost(const std::vector<std::string>& files, const std::string& name,
                   std::optional<double> timeoutSeconds, const std::string& keygenExecutable)
{
    double spentMs = 0;
    for (const std::string& file : files) {
        // A missing or non-regular file is skipped without a run and spends none of the budget.
        if (!isRegularFile(file))
            continue;
        ProcessSpec spec;
        spec.executable = keygenExecutable;
        spec.arguments = {"-F", name, "-f", file};
        RunOptions options;
        if (timeoutSeconds)
            options.timeoutSeconds = std::max(0.0, *timeoutSeconds - spentMs / 1000.0);
        const ProcessResult run = runProcess(spec, options);
        spentMs += run.durationMs;
        // A run that failed counts as not knowing the host, and the next file is tried.
        if (run.succeeded() && foundLinesVouch(run.standardOutput))
            return true;
    }
    return false;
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
        lookup.run.exitCode = 255;
        lookup.run.standardError = noFilesMessage;
        return lookup;
    }
    SSHCommandLine::KnownHostsFiles files{ownFilePath(), std::move(*user)};
    // A host the user's files or the system's know is judged by them alone;
    // the own file only keeps hosts that neither knows.
    if (const std::optional<std::string> name = hostKeyNameFromEffectiveConfig(lookup.run.standardOutput)) {
        std::vector<std::string> theirs;
        for (const std::string& file : files.user)
            if (file != files.own)
                theirs.push_back(file);
        for (const std::string& file :
             filesFromEffectiveConfig(SSHCommandLine::effectiveConfigValues(lookup.run.standardOutput), "globalknownhostsfile").value_or(std::vector<std::string>{}))
            theirs.push_back(file);
        std::optional<double> left;
        if (timeoutSeconds)
            left = std::max(0.0, *timeoutSeconds - lookup.run.durationMs / 1000.0);
        const auto started = std::chrono::steady_clock::now();
        files.userFilesKnowHost = filesKnowHost(theirs, *name, left);
        // The caller's budget covers these runs too.
        lookup.run.durationMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
    // This runs whether or not the host is known, so the file exists and is owner-only before ssh
    // may append to it.
    prepareOwnFile(files.own);
    lookup.files = std::move(files);
    return lookup;
}

} // namespace tw::KnownHostsLookup
