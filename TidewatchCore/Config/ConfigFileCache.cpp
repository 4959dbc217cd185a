#include "TidewatchCore/Config/ConfigFileCache.h"

#include "TidewatchCore/Config/SSHConfigLoading.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace tw {

namespace {

// What stat says of a file: any write moves its change time, which no
// program can set back.
struct StatKey {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    bool operator==(const StatKey&) const = default;
};

std::int64_t nanoseconds(const timespec& time)
{
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

StatKey statKey(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {};
    return {true, info.st_dev, info.st_ino, info.st_size, info.st_mode, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

std::int64_t wallNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Longer than any file system's step of its time stamps: a file changed less
// than this before it was read may have changed again since under the same
// times.
constexpr std::int64_t stillFor = 100'000'000;

// Beyond this the texts are not kept (the identities still are).
constexpr std::size_t keptBytesLimit = 64u << 20;

} // namespace

struct ConfigFileCache::State {
    struct Entry {
        StatKey key;
        bool trusted = false; // the file had been still for stillFor when it was read
        FileIdentity identity;
        int error = 0;
        std::shared_ptr<const std::string> text; // none when not kept
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::size_t keptBytes = 0;
    std::atomic<std::uint64_t> diskReads{0};

    // The entry for path when it still stands for the file (and holds its
    // text when needed).
    const Entry* fresh(const std::string& path, const StatKey& key, bool needText)
    {
        const auto found = entries.find(path);
        if (found == entries.end() || !found->second.trusted || !(found->second.key == key))
            return nullptr;
        if (needText && !found->second.text && found->second.identity.readable)
            return nullptr;
        return &found->second;
    }

    void store(const std::string& path, const StatKey& key, std::int64_t readAt, const FileIdentity& identity,
               int error, std::shared_ptr<const std::string> text)
    {
        Entry& entry = entries[path];
        if (entry.text)
            keptBytes -= entry.text->size();
        entry.key = key;
        entry.trusted = key.exists && readAt - key.changed > stillFor && readAt - key.modified > stillFor;
        entry.identity = identity;
        entry.error = error;
        entry.text = nullptr;
        if (text && keptBytes + text->size() <= keptBytesLimit) {
            keptBytes += text->size();
            entry.text = std::move(text);
        }
    }
};

ConfigFileCache::ConfigFileCache() : m_state(std::make_unique<State>()) {}
ConfigFileCache::~ConfigFileCache() = default;

ConfigFileCache& ConfigFileCache::shared()
{
    static ConfigFileCache* const cache = new ConfigFileCache;
    return *cache;
}

ConfigFileCache::Read ConfigFileCache::read(const std::string& path)
{
    const StatKey key = statKey(path);
    {
        std::lock_guard lock(m_state->mutex);
        if (const State::Entry* entry = m_state->fresh(path, key, true))
            return {entry->text, entry->error, entry->identity};
    }
    const std::int64_t readAt = wallNanoseconds();
    std::optional<std::string> content;
    Read read;
    read.identity = SSHConfigEngine::configurationFileIdentity(path, &content, &read.error);
    ++m_state->diskReads;
    if (content)
        read.text = std::make_shared<const std::string>(std::move(*content));
    // Stored under what stat said before the read: a change during it shows
    // as a new key next time.
    std::lock_guard lock(m_state->mutex);
    m_state->store(path, key, readAt, read.identity, read.error, read.text);
    return read;
}

FileIdentity ConfigFileCache::identity(const std::string& path)
{
    const StatKey key = statKey(path);
    {
        std::lock_guard lock(m_state->mutex);
        if (const State::Entry* entry = m_state->fresh(path, key, false))
            return entry->identity;
    }
    const std::int64_t readAt = wallNanoseconds();
    int error = 0;
    const FileIdentity identity = SSHConfigEngine::configurationFileIdentity(path, nullptr, &error);
    ++m_state->diskReads;
    std::lock_guard lock(m_state->mutex);
    // A text kept before goes: it may no longer be the file's.
    m_state->store(path, key, readAt, identity, error, nullptr);
    return identity;
}

std::uint64_t ConfigFileCache::diskReads() const
{
    return m_state->diskReads.load();
}

void ConfigFileCache::clear()
{
    std::lock_guard lock(m_state->mutex);
    m_state->entries.clear();
    m_state->keptBytes = 0;
}

} // namespace tw
