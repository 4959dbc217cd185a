#include "TidewatchCore/Files/AtomicFile.h"

#include "TidewatchCore/Model/Uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tw {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

std::string fileName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void syncFolder(const std::string& folder)
{
    // Durability of the rename only: the new content is already in place, so
    // a file system that cannot sync folders is no reason to report failure.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::string resolveSymlinks(const std::string& path)
{
    std::string resolved = path;
    // The kernel's own bound on a chain of links.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return resolved;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(resolved.c_str(), target.data(), target.size());
        if (length < 0)
            throwErrno(errno, "cannot read the link " + resolved);
        if (static_cast<std::size_t>(length) >= target.size())
            throwErrno(ENAMETOOLONG, "the link " + resolved + " changed while it was read");
        target.resize(static_cast<std::size_t>(length));
        resolved = !target.empty() && target.front() == '/' ? target : joinPath(parentDirectory(resolved), target);
    }
    throwErrno(ELOOP, "too many links from " + path);
}

std::string parentDirectory(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    std::string path = folder;
    if (path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}

void writeFileAtomicallyThroughLinks(const std::string& path, std::string_view bytes, mode_t mode)
{
    writeFileAtomically(resolveSymlinks(path), bytes, mode);
}

void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    const std::string folder = parentDirectory(path);
    const std::string temporary = joinPath(folder, "." + fileName(path) + ".tmp." + Uuid::generate().toString());

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        throwErrno(errno, "cannot create temporary file " + temporary);

    auto fail = [&](int error, const std::string& what, bool stillOpen) {
        if (stillOpen)
            ::close(fd);
        ::unlink(temporary.c_str());
        throwErrno(error, what);
    };

    // The umask may have taken bits the caller asked for.
    if (::fchmod(fd, mode) != 0)
        fail(errno, "cannot set the mode of " + temporary, true);
    if (!writeAll(fd, bytes))
        fail(errno, "cannot write " + temporary, true);
    if (::fsync(fd) != 0)
        fail(errno, "cannot sync " + temporary, true);
    if (::close(fd) != 0)
        fail(errno, "cannot close " + temporary, false);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail(errno, "cannot move " + temporary + " to " + path, false);
    syncFolder(folder);
}

bool fileHolds(const std::string& path, std::string_view bytes, mode_t mode)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != mode
        || static_cast<std::size_t>(info.st_size) != bytes.size())
        return false;
    const auto content = readRegularFile(path);
    return content && *content == bytes;
}

bool writeFileAtomicallyIfChanged(const std::string& path, std::string_view bytes, mode_t mode)
{
    // A link is replaced by the write, so only a file in path's own place counts as holding the bytes.
    if (struct stat info {}; ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && fileHolds(path, bytes, mode))
        return false;
    writeFileAtomically(path, bytes, mode);
    return true;
}

bool writeFileAtomicallyThroughLinksIfChanged(const std::string& path, std::string_view bytes, mode_t mode)
{
    const std::string target = resolveSymlinks(path);
    if (fileHolds(target, bytes, mode))
        return false;
    writeFileAtomically(target, bytes, mode);
    return true;
}

std::optional<std::string> readRegularFile(const std::string& path, int* errorNumber)
{
    auto failed = [&](int error) -> std::optional<std::string> {
        if (errorNumber)
            *errorNumber = error;
        return std::nullopt;
    };

    // O_NONBLOCK so a FIFO in the file's place cannot hang the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failed(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return failed(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }

    std::string content;
    if (info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (errorNumber)
        *errorNumber = 0;
    return content;
}

bool pathExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void createDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        throwErrno(ENOENT, "cannot create a folder with an empty path");

    std::size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        const std::string prefix = path.substr(0, position);
        if (prefix.empty() || prefix == "/")
            continue;

        struct stat info {};
        if (::stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                throwErrno(ENOTDIR, "cannot create folder " + path + " (" + prefix + " is not a folder)");
            continue;
        }
        if (::mkdir(prefix.c_str(), mode) != 0) {
            if (errno == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                continue; // someone else made it meanwhile
            throwErrno(errno, "cannot create folder " + prefix);
        }
        // The umask may have taken bits; a folder we just made gets exactly mode.
        if (::chmod(prefix.c_str(), mode) != 0)
            throwErrno(errno, "cannot set the mode of " + prefix);
    }
}

} // namespace tw
