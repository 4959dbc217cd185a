#include "TidewatchCore/Tunnel/TunnelConfigCopies.h"

#include "TidewatchCore/Config/BackgroundConfig.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Tunnel/TunnelChildRecords.h"
#include "TidewatchCore/Tunnel/TunnelConstants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace tw::TunnelConfigCopies {

namespace {

using TunnelConstants::privateConfigName;
// ssh gives up on Include chains deeper than this; copies beyond it are not made.
constexpr int includeDepthLimit = SSHConfigResolver::includeDepthLimit;
constexpr std::size_t includeCopyLimit = 256;

// The keyword of one configuration line as ssh reads it (a quoted keyword
// unquoted, a lone "=" before it skipped), lower-case; empty for blank and
// comment lines. The value is the rest.
std::pair<std::string, std::string> directiveOf(std::string_view line)
{
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.front() == '#')
        return {};
    auto [key, value] = SSHConfigEngine::splitDirective(trimmed);
    if (key.empty() && !value.empty())
        std::tie(key, value) = SSHConfigEngine::splitDirective(text::trim(value));
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
        key = key.substr(1, key.size() - 2);
    return {text::toLowerASCII(key), std::move(value)};
}

bool isForwardKeyword(const std::string& keyword)
{
    return keyword == "localforward" || keyword == "remoteforward" || keyword == "dynamicforward";
}

bool isWritableDirectory(const char* path)
{
    struct stat info{};
    return path && *path && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

constexpr const char* privateCopyPrefix = "tidewatch-tunnel-";

// Every argument of every live process of this user: a copy one of them
// names is in use.
std::vector<std::string> commandLinesOfOurProcesses()
{
    std::vector<std::string> arguments;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return arguments;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info{};
        if (::stat(("/proc/" + name).c_str(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        const std::optional<std::string> commandLine = readRegularFile("/proc/" + name + "/cmdline");
        if (!commandLine)
            continue;
        for (std::size_t start = 0; start < commandLine->size();) {
            const std::size_t end = std::min(commandLine->find('\0', start), commandLine->size());
            arguments.push_back(commandLine->substr(start, end - start));
            start = end + 1;
        }
    }
    ::closedir(proc);
    return arguments;
}

// Each copy's folder is named for the run that made it (its pid and start
// time), so the next start tells a copy of a run that is gone, however
// recent, from one of a run that still runs. Empty when this run can't be told
// apart that way; its copies are then named as older builds named theirs.
const std::string& ownCopyTag()
{
    static const std::string tag = [] {
        const std::optional<TunnelChildRecords::ProcessStamp> self = TunnelChildRecords::stampOf(::getpid());
        if (!self || self->startTime == 0)
            return std::string();
        return std::to_string(self->pid) + "." + std::to_string(self->startTime) + "-";
    }();
    return tag;
}

// The run a copy's folder name (after the prefix) names; none for a name without one.
std::optional<TunnelChildRecords::ProcessStamp> copyOwner(std::string_view name)
{
    const std::size_t dot = name.find('.');
    const std::size_t dash = name.find('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos || dot > dash || dash + 1 >= name.size())
        return std::nullopt;
    long long pid = 0;
    unsigned long long startTime = 0;
    const char* first = name.data();
    if (const auto [end, error] = std::from_chars(first, first + dot, pid);
        error != std::errc() || end != first + dot || pid <= 0)
        return std::nullopt;
    if (const auto [end, error] = std::from_chars(first + dot + 1, first + dash, startTime);
        error != std::errc() || end != first + dash || startTime == 0)
        return std::nullopt;
    return TunnelChildRecords::ProcessStamp{static_cast<pid_t>(pid), startTime};
}

// A copy without its run's name that is younger than this may be one another
// run has just written and not yet handed to its ssh.
constexpr double freshCopySeconds = 10;

// Writes text as a new 0600 file; false with error set.
bool writePrivateFile(const std::string& file, const std::string& text, std::string* error)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = file + ": " + std::strerror(errno);
        return false;
    }
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = file + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        offset += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) {
        *error = file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// The Include rewriter

std::string withoutForwardDirectives(std::string_view configText, const IncludeRewriter& includeLine)
{
    std::string result;
    result.reserve(configText.size() + 64);
    std::size_t start = 0;
    while (start <= configText.size()) {
        const std::size_t end = configText.find('\n', start);
        const std::string_view line =
            configText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const auto [keyword, value] = directiveOf(line);
        if (isForwardKeyword(keyword)) {
            result += '#';
            result.append(line);
        } else if (keyword == "include" && includeLine) {
            const std::size_t indent = line.find_first_not_of(" \t");
            result += includeLine(line.substr(0, indent == std::string_view::npos ? line.size() : indent),
                                  configArguments(value));
            if (!line.empty() && line.back() == '\r')
                result += '\r';
        } else {
            result.append(line);
        }
        if (end == std::string_view::npos)
            break;
        result += '\n';
        start = end + 1;
    }
    return result;
}

std::vector<std::string> configArguments(std::string_view value)
{
    // ssh refuses an unclosed quote; the unfinished word is kept all the same.
    std::vector<std::string> arguments;
    SSHConfigEngine::splitConfigWords(value, arguments);
    return arguments;
}

std::string includePattern(const std::string& argument, const std::string& home)
{
    return SSHConfigResolver::includePattern(argument, home);
}

// ---------------------------------------------------------------------------
// The folders

std::string privateCopyBase(const std::string& chosen)
{
    if (!chosen.empty())
        return chosen;
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (isWritableDirectory(value))
            return value;
    }
    return "/tmp";
}

// The folder holds only the copies this file writes; nothing in it is followed.
void removePrivateCopy(const std::string& directory)
{
    if (directory.empty())
        return;
    if (DIR* folder = ::opendir(directory.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(folder))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(folder);
        for (const std::string& name : names)
            ::unlink((directory + "/" + name).c_str());
    }
    ::rmdir(directory.c_str());
}

void removeStaleCopies(const std::string& base)
{
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(base.c_str())) {
        while (dirent* entry = ::readdir(folder))
            if (std::strncmp(entry->d_name, privateCopyPrefix, std::strlen(privateCopyPrefix)) == 0)
                names.emplace_back(entry->d_name);
        ::closedir(folder);
    }
    if (names.empty())
        return;
    const std::vector<std::string> inUse = commandLinesOfOurProcesses();
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : names) {
        const std::string folder = base + "/" + name;
        struct stat info{};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (const auto owner = copyOwner(std::string_view(name).substr(std::strlen(privateCopyPrefix)))) {
            // Its run still runs and looks after its own.
            if (TunnelChildRecords::stampOf(owner->pid) == owner)
                continue;
        } else {
            const auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
            if (std::chrono::duration<double>(now - modified).count() < freshCopySeconds)
                continue;
        }
        const bool used = std::any_of(inUse.begin(), inUse.end(), [&](const std::string& argument) {
            return argument == folder || argument.rfind(folder + "/", 0) == 0;
        });
        if (!used)
            removePrivateCopy(folder);
    }
}

std::optional<std::string> makePrivateDirectory(const std::string& base, std::string* error)
{
    std::string pattern = base + "/" + privateCopyPrefix + ownCopyTag() + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        *error = "mkdtemp: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    return pattern;
}

// ---------------------------------------------------------------------------
// The copies

ForwardFreeCopies::ForwardFreeCopies(std::string directory, std::string home)
    : m_directory(std::move(directory)), m_home(std::move(home))
{
}

bool ForwardFreeCopies::copyMain(const std::string& text, std::string* error)
{
    const std::string file = m_directory + "/" + privateConfigName;
    const std::string body = rewrite(text, 0);
    m_failed = m_failed || !writePrivateFile(file, body, &m_error);
    if (m_failed) {
        *error = m_error;
        return false;
    }
    m_copies.emplace_back(file, m_mainOriginal);
    return true;
}

std::string ForwardFreeCopies::rewrite(const std::string& text, int depth)
{
    return withoutForwardDirectives(text, [&](std::string_view indentation, const std::vector<std::string>& arguments) {
        std::string line(indentation);
        line += "Include";
        bool any = false;
        for (const std::string& argument : arguments)
            for (const std::string& file : SSHConfigResolver::includeFiles(argument, m_home)) {
                line += " " + SSHConfigEngine::quotedConfigWord(copyOf(file, depth + 1));
                any = true;
            }
        // Patterns that match nothing are nothing to ssh either.
        return any ? line : "#" + line;
    });
}

std::string ForwardFreeCopies::copyOf(const std::string& original, int depth)
{
    if (auto known = m_byOriginal.find(original); known != m_byOriginal.end())
        return known->second;
    // What can't be read or copied goes to ssh as it is; ssh then reports it.
    if (m_failed || depth > includeDepthLimit || m_byOriginal.size() >= includeCopyLimit)
        return original;
    const std::optional<std::string> text = readRegularFile(original);
    if (!text)
        return original;
    const std::string file = m_directory + "/include-" + std::to_string(m_byOriginal.size() + 1);
    m_byOriginal.emplace(original, file); // before its own includes, so a loop ends in ssh's depth limit
    if (!writePrivateFile(file, rewrite(*text, depth), &m_error)) {
        m_failed = true;
        m_byOriginal[original] = original;
        return original;
    }
    m_copies.emplace_back(file, original);
    return file;
}

std::optional<LaunchCopies> writeForLaunch(const std::string& base, const std::string& home,
                                           const std::string& configPath, std::string* error)
{
    int readError = 0;
    const std::optional<std::string> text = readRegularFile(configPath, &readError);
    if (!text) {
        // Changed since the attempt read it; a FIFO or device in its place would hold ssh for ever.
        *error = configPath + ": " + std::strerror(readError);
        return std::nullopt;
    }
    // Said so, with where: a full or refused folder is the user's to clear.
    const auto cannotWrite = [&] { *error = "无法在 " + base + " 写入隧道的配置副本（" + *error + "）"; };
    std::optional<std::string> directory = makePrivateDirectory(base, error);
    if (!directory) {
        cannotWrite();
        return std::nullopt;
    }
    ForwardFreeCopies writer(*directory, home);
    writer.setMainOriginal(configPath);
    if (!writer.copyMain(*text, error)) {
        cannotWrite();
        removePrivateCopy(*directory);
        return std::nullopt;
    }
    LaunchCopies launch;
    launch.directory = *directory;
    launch.sshConfigPath = launch.directory + "/" + privateConfigName;
    launch.copies = writer.copies();
    // What ssh reads: the program's lines for every hop of a ProxyJump, then
    // the copy; the copy itself where the folder's path would not reach a hop.
    // Neither the tunnel nor its hop rides on a shared master: the forwards
    // would belong to it and end with it.
    launch.sshReads = launch.sshConfigPath;
    if (const std::optional<std::string> standIn =
            BackgroundConfig::writeInto(launch.directory, launch.sshConfigPath, BackgroundConfig::Sharing::never)) {
        launch.sshReads = *standIn;
        launch.copies.emplace_back(*standIn, configPath);
    }
    return launch;
}

} // namespace tw::TunnelConfigCopies
