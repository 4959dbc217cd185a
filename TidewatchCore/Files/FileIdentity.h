#pragma once

// What a file held when it was read: enough to tell, before writing it back,
// whether anybody has changed it since. Size, modification time and inode
// catch a replace or an append; the content hash catches an in-place rewrite
// that kept size and time (an editor, a restore from backup, a clock jump).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct FileIdentity {
    bool exists = false;
    // Stat worked but the bytes could not be read (no permission, a folder, an I/O error).
    bool readable = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint64_t contentHash = 0;

    bool operator==(const FileIdentity&) const = default;

    // The file at path now; content (when given) gets the bytes that were
    // hashed, and readError the errno when they could not be read (ENOENT
    // for a missing file). A file that changes while it is read is read again.
    static FileIdentity of(const std::string& path, std::optional<std::string>* content = nullptr,
                           int* readError = nullptr);
    // The same for a file this process has just written with bytes: hashed
    // from them rather than read back. Should the file there now not be
    // those bytes, the identity is one no read of it gives, so a check
    // against it takes the file for changed; a file of another size, or no
    // regular file, is read as of does.
    static FileIdentity ofWritten(const std::string& path, std::string_view bytes);
    // 64-bit FNV-1a: stable across runs, which std::hash is not.
    static std::uint64_t hashBytes(std::string_view bytes);
};

} // namespace tw
