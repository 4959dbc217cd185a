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
// one byte at a time cost more than the rest of the check. The bytes may
// come a piece at a time, so a big file is hashed without being held whole.
class ContentHash {
public:
    explicit ContentHash(std::uint64_t size)
        : m_hash(14695981039346656037ULL ^ size)
    {
    }

    void add(std::string_view piece)
    {
        // A word begun at the end of the last piece is finished first.
        if (m_carried > 0) {
            while (m_carried < 8 && !piece.empty()) {
                m_carry[m_carried++] = piece.front();
                piece.remove_prefix(1);
            }
            if (m_carried < 8)
                return;
            word(m_carry);
            m_carried = 0;
        }
        std::size_t i = 0;
        for (; i + 8 <= piece.size(); i += 8)
            word(piece.data() + i);
        for (; i < piece.size(); ++i)
            m_carry[m_carried++] = piece[i];
    }

    std::uint64_t value() const
    {
        std::uint64_t hash = m_hash;
        for (std::size_t i = 0; i < m_carried; ++i)
            hash = (hash ^ static_cast<unsigned char>(m_carry[i])) * 1099511628211ULL;
        return hash ^ (hash >> 32);
    }

private:
    void word(const char* at)
    {
        constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
        std::uint64_t word = 0;
        std::memcpy(&word, at, 8);
        m_hash = (m_hash ^ word) * multiplier;
        m_hash ^= m_hash >> 29;
    }

    std::uint64_t m_hash;
    char m_carry[8] = {};
    std::size_t m_carried = 0;
};

std::uint64_t hashOfContent(std::string_view bytes)
{
    ContentHash hash(bytes.size());
    hash.add(bytes);
    return hash.value();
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
    // Only a caller that wants the bytes has them held: the others get their
    // hash, taken as they are read.
    std::optional<std::uint64_t> hashed;
    // A writer caught in the middle shows as a stat that moved during the read.
    for (int attempt = 0; attempt < 3; ++attempt) {
        identity = FileIdentity{};
        error = 0;
        hashed.reset();
        if (!statFile(path, identity)) {
            error = errno;
            bytes.reset();
            break;
        }
        bool moved = false;
        if (content) {
            bytes = readRegularFile(path, &error);
        } else {
            ContentHash hash(static_cast<std::uint64_t>(identity.size));
            std::uint64_t read = 0;
            if (readRegularFileInPieces(
                    path,
                    [&](std::string_view piece) {
                        hash.add(piece);
                        read += piece.size();
                    },
                    &error))
                hashed = hash.value();
            moved = hashed && read != static_cast<std::uint64_t>(identity.size);
        }
        FileIdentity after;
        if (!statFile(path, after)) {
            identity = FileIdentity{};
            error = errno;
            bytes.reset();
            hashed.reset();
            break;
        }
        if (after == identity && !moved)
            break;
    }
    if (bytes) {
        identity.readable = true;
        identity.contentHash = hashOfContent(*bytes);
    } else if (hashed) {
        identity.readable = true;
        identity.contentHash = *hashed;
    }
    if (content)
        *content = std::move(bytes);
    if (readError)
        *readError = identity.readable ? 0 : (error != 0 ? error : EIO);
    return identity;
}

} // namespace tw
