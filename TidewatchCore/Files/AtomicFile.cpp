/*
 * Writes and reads the user's small files with plain POSIX calls. StagedFile writes the bytes to a
 * hidden file beside the target, locked and fsync'ed, and commit then renames it into place and
 * syncs the folder; on any failure discard removes that hidden file. writeFileAtomically stages
 * and commits in one step. The IfChanged variants first ask fileHolds, which reads through
 * readRegularFile and so through readRegularFileInPieces. The helpers parentDirectory and joinPath
 * build the names that resolveSymlinks and temporaryPathFor return.
 */
#include "TidewatchCore/Files/AtomicFile.h"

#include "TidewatchCore/Model/Uuid.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tw {

namespace {

// Uses the generic category so callers can compare the error with std::errc values.
[[noreturn]] void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

std::string fileName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take fewer bytes than offered, so the loop resends the rest. An EINTR is retried; any
// other error returns false with errno left set for the caller's message.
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
    // A folder that cannot be opened is passed over silently, for the same reason as the sync.
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// Example: "/h/.ssh/config" linked to "dots/cfg" resolves to "/h/.ssh/dots/cfg". If that is a link
// too, it is followed on the next hop.
std::string resolveSymlinks(const std::string& path)
{
    std::string resolved = path;
    // The kernel's own bound on a chain of links.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return resolved;
        // Takes st_size + 1 bytes, or 256 when st_size is 0. readlink truncates without error, so
        // a result that fills the buffer means the target grew after lstat.
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(resolved.c_str(), target.data(), target.size());
        if (length < 0)
            throwErrno(errno, "cannot read the link " + resolved);
        if (static_cast<std::size_t>(length) >= target.size())
            throwErrno(ENAMETOOLONG, "the link " + resolved + " changed while it was read");
        target.resize(static_cast<std::size_t>(length));
        // A relative target is resolved against the link's own folder, not the working directory.
        resolved = !target.empty() && target.front() == '/' ? target : joinPath(parentDirectory(resolved), target);
    }
    throwErrno(ELOOP, "too many links from " + path);
}

// Examples: "config" gives ".", "/config" gives "/", "a/b/c" gives "a/b".
std::string parentDirectory(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// An empty folder gives name alone rather than "/name".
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

// Example: "/h/.ssh/config" gives "/h/.ssh/.config.tmp.<pid>.<uuid>". It is placed in the same
// folder so that the later rename stays on one file system.
std::string temporaryPathFor(const std::string& path)
{
    return joinPath(parentDirectory(path), "." + fileName(path) + ".tmp." + std::to_string(::getpid()) + "."
                                               + Uuid::generate().toString());
}

StagedFile::StagedFile(std::string path, std::string_view bytes, mode_t mode)
    : m_path(std::move(path))
    , m_temporary(temporaryPathFor(m_path))
{
    // O_EXCL refuses a name that already exists, and O_NOFOLLOW refuses a link planted under it,
    // so this process always writes a file of its own.
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (m_fd < 0)
        throwErrno(errno, "cannot create temporary file " + m_temporary);

    // errno is saved first, because discard's unlink and close may overwrite it.
    auto fail = [&](const std::string& what) {
        const int error = errno;
        discard();
        throwErrno(error, what);
    };
    // Held until the rename: a start that finds the file locked leaves it to its writer.
    if (::flock(m_fd, LOCK_EX) != 0)
        fail("cannot lock " + m_temporary);
    // The umask may have taken bits the caller asked for.
    if (::fchmod(m_fd, mode) != 0)
        fail("cannot set the mode of " + m_temporary);
    if (!writeAll(m_fd, bytes))
        fail("cannot write " + m_temporary);
    if (::fsync(m_fd) != 0)
        fail("cannot sync " + m_temporary);
}

// Adopts a name and descriptor that already exist, without writing anything.
StagedFile::StagedFile(Taken, std::string path, std::string temporary, int fd)
    : m_path(std::move(path))
    , m_temporary(std::move(temporary))
    , m_fd(fd)
{
}

std::optional<StagedFile> StagedFile::sameBytesAs(std::string path, const std::string& source, const struct stat& seen)
{
    // A file with more names is refused: nlink must then read exactly 2 to show that nobody else
    // linked it meanwhile.
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1)
        return std::nullopt;
    std::string temporary = temporaryPathFor(path);
    // This fails across file systems or when the name is taken, and the caller then writes the
    // bytes itself.
    if (::link(source.c_str(), temporary.c_str()) != 0)
        return std::nullopt;
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The staged file is built before the checks, so every early return destroys it and unlinks
    // the new name. When open failed, m_fd is -1 and close is skipped.
    StagedFile staged(Taken{}, std::move(path), std::move(temporary), fd);
    // The name is the file's second now, and the file the one read: a
    // writer that came between would have left another inode or time. Its
    // bytes are synced like a written file's (mostly they are already); the
    // new name is synced with the folder when it is put in place.
    struct stat now {};
    // Every field must match what was seen, and nlink must be 2: the source's name plus the
    // temporary one.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &now) != 0 || now.st_dev != seen.st_dev
        || now.st_ino != seen.st_ino || now.st_size != seen.st_size || now.st_mode != seen.st_mode || now.st_nlink != 2
        || now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec
        || ::fdatasync(fd) != 0)
        return std::nullopt;
    return staged;
}

// Clearing other's name keeps its destructor from unlinking the file that is now this object's.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_temporary(std::move(other.m_temporary))
    , m_fd(std::exchange(other.m_fd, -1))
{
    other.m_temporary.clear();
}

StagedFile::~StagedFile()
{
    discard();
}

// An empty m_temporary marks a file already committed or discarded, so a second call does nothing.
void StagedFile::discard() noexcept
{
    if (m_temporary.empty())
        return;
    ::unlink(m_temporary.c_str());
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_temporary.clear();
}

void StagedFile::commit()
{
    // A commit after a commit or a discard throws EINVAL.
    if (m_temporary.empty())
        throwErrno(EINVAL, "nothing staged for " + m_path);
    if (::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
        const int error = errno;
        const std::string what = "cannot move " + m_temporary + " to " + m_path;
        discard();
        throwErrno(error, what);
    }
    // Cleared before anything else, so that neither the destructor nor a later discard unlinks
    // anything under that name. Closing the descriptor also releases the flock, which was held
    // until the rename.
    m_temporary.clear();
    // Written and synced already: a failed close loses nothing.
    ::close(std::exchange(m_fd, -1));
    syncFolder(parentDirectory(m_path));
}

void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    // If commit throws, it has already discarded, so the destructor finds nothing left to do.
    StagedFile(path, bytes, mode).commit();
}

bool fileHolds(const std::string& path, std::string_view bytes, mode_t mode)
{
    struct stat info {};
    // Cheap stat checks come first: a wrong type, permission bits or size rules the file out
    // without reading it. stat follows links here.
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
    // Compares the file that the link leads to, which is the one that would be written.
    if (fileHolds(target, bytes, mode))
        return false;
    writeFileAtomically(target, bytes, mode);
    return true;
}

std::optional<std::string> readRegularFile(const std::string& path, int* errorNumber)
{
    std::string content;
    std::size_t size = 0;
    const bool read = readRegularFileInPieces(
        path,
        [&](std::string_view piece) {
            // Reserves once, at the size fstat reported before the first piece arrives.
            if (content.empty())
                content.reserve(size);
            content.append(piece);
        },
        errorNumber, &size);
    if (!read)
        return std::nullopt;
    return content;
}

bool readRegularFileInPieces(const std::string& path, const std::function<void(std::string_view)>& take,
                             int* errorNumber, std::size_t* size)
{
    auto failed = [&](int error) {
        if (errorNumber)
            *errorNumber = error;
        return false;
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
        // A FIFO, socket or device becomes EINVAL, which describeReadError reports as "not a
        // regular file".
        return failed(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }

    if (size)
        *size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    char buffer[65536];
    for (;;) {
        // Reads until end of file, so a file that grew since fstat hands over more bytes than
        // size.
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
        take(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
    ::close(fd);
    // Cleared on success so that a caller's stale value is not mistaken for an error.
    if (errorNumber)
        *errorNumber = 0;
    return true;
}

std::string describeReadError(int errorNumber)
{
    if (errorNumber == EINVAL)
        return "not a regular file";
    return std::strerror(errorNumber);
}

bool pathExists(const std::string& path)
{
    struct stat info {};
    // lstat, so a dangling link still counts as present.
    return ::lstat(path.c_str(), &info) == 0;
}

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    // stat follows links; access checks against the real user and group ids.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void createDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        throwErrno(ENOENT, "cannot create a folder with an empty path");

    // Walks each prefix ending before a '/'. Example: "/a/b" checks "/a", then "/a/b"; the leading
    // slash is never a prefix of its own.
    std::size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        const std::string prefix = path.substr(0, position);
        // The prefix "/" comes from a doubled leading slash such as "//a".
        if (prefix.empty() || prefix == "/")
            continue;

        struct stat info {};
        // stat follows links, so a link to a folder is accepted as it stands.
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
