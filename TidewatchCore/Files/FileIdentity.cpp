#include "TidewatchCore/Files/FileIdentity.h"

#include "TidewatchCore/Files/AtomicFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tw {

namespace {

bool statFile(const std::string& path, FileIdentity& identity)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modifiedNanoseconds =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000LL + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return true;
}

// The hash of a file's bytes, eight at a time: the configuration and its
// side files are read and hashed several times a save, and megabytes of them
// one byte at a time cost more than the rest of the check.
std::uint64_t hashOfContent(std::string_view bytes)
{
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = 14695981039346656037ULL ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    }
    for (; i < bytes.size(); ++i)
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
    return hash ^ (hash >> 32);
}

} // namespace

std::uint64_t FileIdentity::hashBytes(std::string_view bytes)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    return hash;
}

FileIdentity FileIdentity::ofWritten(const std::string& path, std::string_view bytes)
{
    struct stat info {};
    FileIdentity identity;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) != bytes.size()
        || !statFile(path, identity) || identity.inode != info.st_ino || identity.size != info.st_size)
        return of(path);
    identity.readable = true;
    identity.contentHash = hashOfContent(bytes);
    return identity;
}

FileIdentity FileIdentity::of(const std::string& path, std::optional<std::string>* content, int* readError)
{
    FileIdentity identity;
    int error = 0;
    std::optional<std::string> bytes;
    // A writer caught in the middle shows as a stat that moved during the read.
    for (int attempt = 0; attempt < 3; ++attempt) {
        identity = FileIdentity{};
        error = 0;
        if (!statFile(path, identity)) {
            error = errno;
            bytes.reset();
            break;
        }
        bytes = readRegularFile(path, &error);
        FileIdentity after;
        if (!statFile(path, after)) {
            identity = FileIdentity{};
            error = errno;
            bytes.reset();
            break;
        }
        if (after == identity)
            break;
    }
    if (bytes) {
        identity.readable = true;
        identity.contentHash = hashOfContent(*bytes);
    }
    if (content)
        *content = std::move(bytes);
    if (readError)
        *readError = identity.readable ? 0 : (error != 0 ? error : EIO);
    return identity;
}

} // namespace tw
