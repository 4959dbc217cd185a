// Saving ~/.ssh/config: the checks that keep a document that must not be
// written from the disk, the forwards side file, the backup of the file as
// it was, and the new text put in its place.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/HostValidation.h"
#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <system_error>

namespace tw {
namespace SSHConfigEngine {

std::optional<std::string> unwritableReason(const SSHConfigDocument& document)
{
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            if (auto problem = HostValidation::writeProblem(*host))
                return problem;
    return std::nullopt;
}

namespace {

[[noreturn]] void rethrowAsWriteFailed(const std::exception& error)
{
    throw SSHConfigError::writeFailed(error.what());
}

// The rules a save last left in a side file, and the file as it was then. While
// the file is still that one (same inode, size, mode and times), it holds those
// rules: a save that did not touch any forward needs neither the encoding of
// every host's rules nor a write.
struct WrittenSideFile {
    std::string path;
    ForwardsStore store;
    struct stat identity {};
};

std::mutex writtenSideFileMutex;
WrittenSideFile writtenSideFile;

std::optional<struct stat> sideFileIdentity(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info;
}

bool sameIdentity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool sideFileStillHolds(const std::string& path, const ForwardsStore& store)
{
    const auto identity = sideFileIdentity(path);
    std::lock_guard lock(writtenSideFileMutex);
    return identity && writtenSideFile.path == path && sameIdentity(*identity, writtenSideFile.identity)
           && writtenSideFile.store == store;
}

void rememberSideFile(const std::string& path, const ForwardsStore& store)
{
    const auto identity = sideFileIdentity(path);
    std::lock_guard lock(writtenSideFileMutex);
    writtenSideFile.path = identity ? path : std::string();
    writtenSideFile.store = identity ? store : ForwardsStore();
    writtenSideFile.identity = {};
    if (identity)
        writtenSideFile.identity = *identity;
}

} // namespace

bool saveForwardsStore(const ForwardsStore& store, const std::string& forwardsPath)
{
    createDirectories(parentDirectory(forwardsPath), 0700);
    if (sideFileStillHolds(forwardsPath, store))
        return false;
    SideFiles::keepBackup(forwardsPath);
    Json json = Json::object();
    for (const auto& [alias, rules] : store)
        json[alias] = rules;
    writeFileAtomicallyThroughLinksIfChanged(forwardsPath, encodeJson(json, JsonStyle::pretty) + "\n", 0600);
    rememberSideFile(forwardsPath, store);
    return true;
}

ForwardsStore forwardsToSave(const SSHConfigDocument& document, const ForwardsStore& kept)
{
    // Keyed as the file holds them, so an alias in another encoding finds
    // its entry again and never has two.
    ForwardsStore store;
    std::set<std::string> named;
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            for (const std::string& alias : host->aliases) {
                named.insert(alias);
                named.insert(SideFiles::entryKey(alias));
            }
    for (const auto& [alias, rules] : kept)
        if (!named.count(alias))
            store.emplace(alias, rules);
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig(); host && !host->portForwards.empty())
            store[SideFiles::entryKey(host->primaryAlias())] = host->portForwards;
    return store;
}

SavedFiles saveDocument(const SSHConfigDocument& document, const std::string& configPath, const ForwardsStore& kept)
{
    if (auto problem = unwritableReason(document))
        throw SSHConfigError::writeFailed(*problem);

    const std::string folder = parentDirectory(configPath);

    // A configuration we could not read came back as the header-only document;
    // writing that would replace the user's file, and then its only backup.
    std::optional<std::string> previous;
    mode_t previousMode = 0600;
    if (pathExists(configPath)) {
        int error = 0;
        previous = readRegularFile(configPath, &error);
        if (!previous)
            throw SSHConfigError::writeFailed("无法读取现有的 " + configPath + " (" + std::generic_category().message(error)
                                              + ")，为免覆盖它，已取消保存");
        struct stat info {};
        if (::stat(configPath.c_str(), &info) == 0)
            previousMode = info.st_mode & 07777;
    }

    try {
        createDirectories(folder, 0700);
    } catch (const std::exception& error) {
        rethrowAsWriteFailed(error);
    }
    ::chmod(folder.c_str(), 0700); // best effort: the folder may belong to someone else's scheme

    SavedFiles saved;
    saved.forwards = forwardsToSave(document, kept);
    try {
        saved.forwardsWritten = saveForwardsStore(saved.forwards, forwardsPathFor(configPath));
    } catch (const std::exception& error) {
        rethrowAsWriteFailed(error);
    }

    saved.text = serialize(document, saved.partStarts);
    const std::string& text = saved.text;

    if (previous) {
        try {
            writeFileAtomicallyIfChanged(configPath + std::string(backupSuffix), *previous, previousMode);
        } catch (const std::exception&) {
            // The backup is a courtesy; the save itself is still atomic.
        }
    }

    try {
        writeFileAtomicallyThroughLinksIfChanged(configPath, text, 0600);
    } catch (const std::exception& error) {
        rethrowAsWriteFailed(error);
    }
    return saved;
}

} // namespace SSHConfigEngine
} // namespace tw
