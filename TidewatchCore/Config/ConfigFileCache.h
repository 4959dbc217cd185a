#pragma once

// The files a configuration includes, as last read: the watcher's check and
// every reading of the configuration ask for each included file again, and a
// web of Include lines can name thousands of them. A file whose place on
// disk, size and change times are those it had when it was read is not read
// again; everything else is. A file changed within a moment of its read
// could still change again within the file system's time resolution, so it
// is read again until it has been still for longer than that.
//
// Safe from several threads at once.

#include "TidewatchCore/Files/FileIdentity.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tw {

class ConfigFileCache {
public:
    struct Read {
        // The bytes; none when they could not be read (error says why: an
        // errno, EFBIG past the size limit of configuration files).
        std::shared_ptr<const std::string> text;
        int error = 0;
        FileIdentity identity;
    };

    // The file at path as it stands now, read only when it changed since
    // the last time.
    Read read(const std::string& path);
    // Its identity alone, as FileIdentity::of gives it, by the same rule;
    // the bytes are not kept (the configuration itself can be large).
    FileIdentity identity(const std::string& path);

    // How many times a file's bytes were read from disk so far (for tests).
    std::uint64_t diskReads() const;
    // Forgets everything (for tests).
    void clear();

    // The one the program shares.
    static ConfigFileCache& shared();

    ConfigFileCache();
    ~ConfigFileCache();
    ConfigFileCache(const ConfigFileCache&) = delete;
    ConfigFileCache& operator=(const ConfigFileCache&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tw
