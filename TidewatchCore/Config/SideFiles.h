#pragma once

// Care for the small JSON files the application keeps beside ~/.ssh/config
// (forward rules, host notes): a damaged file is moved aside before anything
// writes over it, each replace keeps the previous file as a backup, and
// temporary files an interrupted save left behind are cleared away.

#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw::SideFiles {

// path + ".damaged-" + the UTC time as 20261216T075500Z.
std::string damagedCopyPath(const std::string& path, std::chrono::system_clock::time_point when);

// Renames the file at path to its damaged-copy name (with "-2", "-3"... when
// that name is taken) and returns the new path; none when nothing could be moved.
std::optional<std::string> setAside(const std::string& path,
                                    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The backup a replace of path leaves: path + ".tidewatch.bak".
std::string backupPath(const std::string& path);
// Copies the current file at path (when there is one and it reads) to its
// backup, owner-only. Best effort: a backup that cannot be made stops nothing.
void keepBackup(const std::string& path);

// Removes, directly in folder, the temporary files this application's
// atomic writes left behind when their writer was killed: regular files of
// this user named "." + a known file name + ".tmp." + the writer's process id
// + "." + a UUID, whose writer is gone (no such process, or, should the id
// have been taken by another process since, the file is no longer locked),
// whatever their age. A file of an older version, named without the process
// id, cannot tell its writer and goes once it is more than
// unnamedWriterMaxAgeSeconds old. Returns how many went.
int removeStaleTemporaryFiles(const std::string& folder, double unnamedWriterMaxAgeSeconds,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The key a JSON file gives an alias: the alias, with every byte that is
// not UTF-8 (a name in an old encoding) written as U+FFFD, as JSON holds it.
inline std::string entryKey(const std::string& alias)
{
    return text::sanitizeUTF8(alias);
}

// Which entry of a file keyed by alias belongs to which host of hosts (the
// document's, in order): a host's primary alias first; a host whose primary
// alias has no entry takes the first of its other aliases that has one and
// that no host took before (an editor that reorders a Host line leaves the
// entry under an alias the host still has). An alias finds its entry as it
// is, or as the file keys it (entryKey). Host id -> key, for the hosts that
// have an entry.
template <typename Entries>
std::map<Uuid, std::string> entryKeys(const Entries& entries, const std::vector<SSHHostConfig>& hosts)
{
    auto keyOf = [&](const std::string& alias) -> std::optional<std::string> {
        if (entries.count(alias))
            return alias;
        if (std::string key = entryKey(alias); key != alias && entries.count(key))
            return key;
        return std::nullopt;
    };
    std::map<Uuid, std::string> keys;
    std::set<std::string> taken;
    for (const SSHHostConfig& host : hosts) {
        const std::optional<std::string> key = keyOf(host.primaryAlias());
        if (key && taken.insert(*key).second)
            keys.emplace(host.id, *key);
    }
    for (const SSHHostConfig& host : hosts) {
        if (keys.count(host.id))
            continue;
        for (const std::string& alias : host.aliases) {
            const std::optional<std::string> key = keyOf(alias);
            if (key && taken.insert(*key).second) {
                keys.emplace(host.id, *key);
                break;
            }
        }
    }
    return keys;
}

} // namespace tw::SideFiles
