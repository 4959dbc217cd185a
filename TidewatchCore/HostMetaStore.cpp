/*
 * Keeps per-alias host metadata, a Wake-on-LAN MAC address and notes, in one JSON object keyed by
 * alias, stored in a file under the home directory's .ssh folder. load reads the whole file into a
 * map and falls back to an empty map on any failure. save writes the whole map back at once and
 * then limits the file to its owner.
 */
#include "TidewatchCore/HostMetaStore.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/SubprocessEnv.h"
#include "TidewatchCore/WakeOnLANService.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tw {

std::optional<std::string> HostMeta::normalizedWOLMAC() const
{
    return WakeOnLANService::normalizeMAC(wolMACAddress);
}

void to_json(Json& json, const HostMeta& meta)
{
    json = Json::object();
    json["wolMACAddress"] = meta.wolMACAddress;
    json["notes"] = meta.notes;
}

void from_json(const Json& json, HostMeta& meta)
{
    // Both keys are required, so a record missing either throws, and load then drops the whole
    // file, not just that record.
    json::requireObject(json, "HostMeta");
    meta.wolMACAddress = json::requireString(json, "wolMACAddress");
    meta.notes = json::requireString(json, "notes");
}

namespace HostMetaStore {

std::string defaultMetaURL()
{
    return homeDirectory() + "/.ssh/tidewatch_hosts_meta.json";
}

HostMetaMap load(const std::string& path)
{
    try {
        const std::optional<std::string> bytes = readRegularFile(path);
        // No readable regular file gives an empty map without reaching the parser.
        if (!bytes)
            return {};
        const Json document = parseJson(*bytes);
        json::requireObject(document, "host notes");
        HostMetaMap metas;
        for (const auto& [alias, value] : document.items())
            metas.emplace(alias, value.get<HostMeta>());
        return metas;
    } catch (...) {
        // Missing, unreadable or undecodable: start empty; the next save replaces it.
        return {};
    }
}

void save(const HostMetaMap& metas, const std::string& path)
{
    // The parent directory is created owner-only before the file is written into it.
    createDirectories(parentDirectory(path), 0700);
    Json document = Json::object();
    for (const auto& [alias, meta] : metas)
        document[alias] = meta;
    const std::string bytes = encodeJson(document, JsonStyle::pretty);
    writeFileAtomicallyThroughLinks(path, bytes);
    // The mode is set after the write, so the file ends up 0600 whether or not it existed before;
    // a failure throws with the errno of chmod.
    if (::chmod(path.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod " + path);
}

} // namespace HostMetaStore
} // namespace tw
