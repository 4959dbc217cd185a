#pragma once

// Small POSIX file helpers shared by everything that writes the user's files
// under ~/.ssh: an atomic, owner-only replace and a read that never blocks on
// a FIFO or device someone put where a file should be.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// New bytes for path, written beside it and put in its place later in one
// step, so several files can be made ready before any of them changes: a
// full disk then stops the lot with nothing replaced. The temporary file
// (temporaryPathFor) is created with O_CREAT|O_EXCL and mode, so the bytes are
// never readable by others, not even for a moment; it is written and
// fsync'ed, and stays locked (flock) by this process until it is renamed or
// removed, which tells a later start that its writer is still at work.
class StagedFile {
public:
    // Throws std::system_error, leaving no temporary file behind.
    StagedFile(std::string path, std::string_view bytes, mode_t mode = 0600);
    // The bytes of the regular file at source staged for path as another
    // name of that same file, not as a copy: nothing is written but the
    // name. Only for a file that is replaced, never written in place, and
    // only while it is still the one read (same inode, size, mode and
    // modification time as seen) and has no other name: none otherwise
    // (another file system among them), and the caller writes the bytes.
    static std::optional<StagedFile> sameBytesAs(std::string path, const std::string& source, const struct stat& seen);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~StagedFile();

    // Renames the temporary file over path (a symbolic link at path is
    // replaced itself), then fsyncs the folder. Throws std::system_error; the
    // temporary file is then removed and whatever was at path is untouched.
    void commit();
    const std::string& path() const { return m_path; }

private:
    struct Taken {};
    StagedFile(Taken, std::string path, std::string temporary, int fd);
    void discard() noexcept;

    std::string m_path;
    std::string m_temporary;
    int m_fd = -1;
};

// "." + path's name + ".tmp." + this process's id + "." + a fresh UUID, in
// path's folder: the name of a temporary file of this program says who wrote it.
std::string temporaryPathFor(const std::string& path);

// Replaces path with bytes in one step (a symbolic link at path is replaced
// itself, so a planted link cannot redirect the write): a StagedFile
// committed at once. Throws std::system_error; on any failure the temporary
// file is removed and whatever was at path is untouched.
void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// The same for the user's own files that a dotfile manager may keep
// elsewhere and link in: a symbolic link at path is followed and the file it
// leads to is replaced in its own folder; the link stays.
void writeFileAtomicallyThroughLinks(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// The same two, but a file that already holds exactly bytes with exactly mode
// is left alone (no write, no new inode, no change of its times): a save that
// changes nothing costs a read instead of a synced write. True when they wrote.
bool writeFileAtomicallyIfChanged(const std::string& path, std::string_view bytes, mode_t mode = 0600);
bool writeFileAtomicallyThroughLinksIfChanged(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// True when a regular file at path (links followed) holds exactly bytes and has exactly mode.
bool fileHolds(const std::string& path, std::string_view bytes, mode_t mode);

// path with the links of its last part followed (to a target that may not
// exist yet); path itself when it is no link. Throws std::system_error (ELOOP
// for a loop).
std::string resolveSymlinks(const std::string& path);

// The whole content of a regular file. None when it is missing, unreadable or
// not a regular file; errorNumber (when given) then holds the errno
// (ENOENT for a missing file, EISDIR for a folder, EINVAL for anything else
// that is not a regular file: a FIFO, a socket, a device).
std::optional<std::string> readRegularFile(const std::string& path, int* errorNumber = nullptr);
// The same read, its bytes handed to take a piece at a time in order rather
// than held whole; size, when given, gets the file's size before the first
// piece. False where readRegularFile gives none.
bool readRegularFileInPieces(const std::string& path, const std::function<void(std::string_view)>& take,
                             int* errorNumber = nullptr, std::size_t* size = nullptr);
// Why a read of readRegularFile failed, in English: strerror, except that
// EINVAL says the path holds no regular file.
std::string describeReadError(int errorNumber);

// True when something (a file, folder, symlink, even a dangling one) is at path.
bool pathExists(const std::string& path);
// A regular file (links followed) that this process may execute.
bool isExecutableFile(const std::string& path);

// Creates path and its missing parents; the folders it creates get exactly
// mode. An existing folder (or a symlink to one) is no failure and keeps its
// mode. Throws std::system_error.
void createDirectories(const std::string& path, mode_t mode = 0700);

// The folder part of path ("." when it has none, "/" for a file at the root).
std::string parentDirectory(const std::string& path);
// folder + "/" + name, without doubling a trailing slash.
std::string joinPath(const std::string& folder, std::string_view name);

} // namespace tw
