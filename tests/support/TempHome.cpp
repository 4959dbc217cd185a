/*
 * Gives tests throwaway folders and a throwaway home. Small POSIX helpers create, read, list and
 * delete files. TempDir makes a private folder with mkdtemp and deletes it recursively on
 * destruction. TempHome builds on a TempDir and points HOME and the three XDG variables at it. Its
 * constructor records each variable's previous value, or its absence, before overwriting it, and
 * its destructor puts them back before its TempDir member is destroyed. Only writeFile reports
 * errors as gtest failures; the other helpers signal failure through their return values.
 */
#include "support/TempHome.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tw::test {

namespace {

std::string errnoText(const std::string& what)
{
    // Must be called right after the failing call, before anything else can overwrite errno.
    return what + ": " + std::strerror(errno);
}

std::string parentOf(const std::string& path)
{
    // Only the last slash counts, so "a/b/c" gives "a/b", a bare name gives "." and "/x" gives
    // "/".
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string temporaryRoot()
{
    // Keep paths short: ssh's ControlPath sockets under ~/.ssh must fit in a
    // sockaddr_un (108 bytes), and some sandboxes set a long TMPDIR.
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is absolute and at most 40 characters; otherwise /tmp, so a
    // relative or long value never becomes the root.
    if (tmp && tmp[0] == '/' && std::strlen(tmp) <= 40)
        return tmp;
    return "/tmp";
}

} // namespace

bool makeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    struct stat st {};
    // An existing path ends the recursion, and the result is true only if it is a folder, so a
    // regular file in the way makes the whole call fail. stat follows symbolic links, so a link to
    // a folder counts as a folder.
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent = parentOf(path);
    // Parents are made first. The parent != path test stops the recursion at "/" and ".", whose
    // parent is themselves. For "a/b" with neither present, this finds ".", makes "a" and then
    // makes "a/b".
    if (parent != path && !makeDirectories(parent, mode))
        return false;
    // EEXIST is accepted because another process may create the same folder between the stat and
    // this mkdir.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return true;
}

bool writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    // Missing parent folders get the default 0700 mode, not the file's mode.
    if (!makeDirectories(parentOf(path))) {
        ADD_FAILURE() << errnoText("cannot create the folder of " + path);
        return false;
    }
    // O_TRUNC discards any old content. The mode argument applies only when the file is created,
    // hence the fchmod below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << errnoText("cannot open " + path);
        return false;
    }
    size_t done = 0;
    // write may store fewer bytes than asked, so it loops until all of content is out; EINTR
    // retries without advancing.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ADD_FAILURE() << errnoText("cannot write " + path);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode); // open() leaves an existing file's mode alone
    ::close(fd);
    return true;
}

std::optional<std::string> readFile(const std::string& path)
{
    // nullopt marks a failure to open or read, while an empty file yields an empty string, so
    // callers can tell the two apart.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool pathExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow the link, so a dangling symbolic link is reported as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    // 07777 keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
    // drops the file type bits. A link is reported by its own mode, not its target's.
    return static_cast<int>(st.st_mode & 07777);
}

void removeTree(const std::string& path)
{
    struct stat st {};
    // Because of lstat, a symbolic link is removed itself by unlink and never descended into, and
    // a missing path is ignored.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have made a folder unreadable on purpose.
        ::chmod(path.c_str(), 0700);
        if (DIR* dir = ::opendir(path.c_str())) {
            // Names are collected first and the handle is closed before recursing, so deletions
            // don't happen while the listing is open and deep trees don't hold one descriptor per
            // level.
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            ::closedir(dir);
            for (const auto& name : names)
                removeTree(path + "/" + name);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

TempDir::TempDir(const std::string& prefix)
{
    // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy
    // rather than the string's own buffer.
    std::string pattern = temporaryRoot() + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error(errnoText("mkdtemp " + pattern));
    m_path = buffer.data();
    ::chmod(m_path.c_str(), 0700);
}

TempDir::~TempDir()
{
    // Only the exact value "1" keeps the folder; any other value, or none, removes it.
    const char* keep = std::getenv("TIDEWATCH_KEEP_TEMP");
    if (keep && std::strcmp(keep, "1") == 0) {
        std::fprintf(stderr, "[tidewatch] kept temporary folder %s\n", m_path.c_str());
        return;
    }
    removeTree(m_path);
}

std::string TempDir::file(const std::string& relative) const
{
    // An empty relative name yields the folder itself rather than a path with a trailing slash.
    if (relative.empty())
        return m_path;
    return m_path + "/" + relative;
}

bool TempDir::write(const std::string& relative, const std::string& content, mode_t mode) const
{
    return writeFile(file(relative), content, mode);
}

std::optional<std::string> TempDir::read(const std::string& relative) const
{
    return readFile(file(relative));
}

TempHome::TempHome()
    : m_dir("tidewatch-home")
{
    // The two arrays are indexed together, so values[i] is the new value of names[i]. m_dir is
    // already set here because it is declared before m_saved.
    const char* names[4] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    const std::string values[4] = {m_dir.path(), m_dir.file(".config"), m_dir.file(".local/share"),
                                   m_dir.file(".cache")};
    for (int i = 0; i < 4; ++i) {
        const char* old = std::getenv(names[i]);
        m_saved[i].name = names[i];
        // An unset variable keeps an empty optional, which the destructor turns into unsetenv
        // rather than setting an empty string.
        if (old)
            m_saved[i].value = std::string(old);
        // The folder is created before the variable points at it, so code reading the variable
        // finds it present.
        makeDirectories(values[i], 0700);
        ::setenv(names[i], values[i].c_str(), 1);
    }
    // mkdir's mode is reduced by the umask, so the chmod that follows sets 0700 exactly.
    makeDirectories(sshDir(), 0700);
    ::chmod(sshDir().c_str(), 0700);
}

TempHome::~TempHome()
{
    // All four variables are restored, including any that the test itself changed after
    // construction.
    for (const auto& saved : m_saved) {
        if (saved.value)
            ::setenv(saved.name.c_str(), saved.value->c_str(), 1);
        else
            ::unsetenv(saved.name.c_str());
    }
}

std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir order is unspecified, so sorting makes the result comparable in assertions.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tw::test
