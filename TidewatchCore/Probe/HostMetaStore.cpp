/*
 * Reads and writes the per-alias host notes file as JSON. loadReporting salvages what it can,
 * record by record and field by field; when the file cannot be read or is partly broken, it moves
 * the file aside through SideFiles, lays the caller's held map over what survived, and writes the
 * result back through save. save backs up the previous file, writes atomically and sets mode 0600.
 * load is loadReporting with no held map and no notice.
 */
#include "TidewatchCore/Probe/HostMetaStore.h"

#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Probe/WakeOnLANService.h"
#include "TidewatchCore/Process/SubprocessEnv.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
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

// Strict: a missing or non-string key throws, unlike loadReporting's lenient reading, which does
// not call this.
void from_json(const Json& json, HostMeta& meta)
{
    json::requireObject(json, "HostMeta");
    meta.wolMACAddress = json::requireString(json, "wolMACAddress");
    meta.notes = json::requireString(json, "notes");
}

namespace HostMetaStore {

std::string defaultMetaURL()
{
    return homeDirectory() + "/.ssh/tidewatch_hosts_meta.json";
}

LoadResult loadReporting(const std::string& path, const HostMetaMap& held)
{
    LoadResult result;
    int error = 0;
    // A missing file (ENOENT) gives an empty map and no notice; any other read error becomes the
    // whole-file reason below.
    const std::optional<std::string> bytes = readRegularFile(path, &error);
    // Something other than a file there (a folder) is no damaged file to move; the save reports it.
    if (!bytes && (error == ENOENT || error == EISDIR || error == EINVAL))
        return result;

    // Either a non-empty why (whole file lost) or a non-zero damaged count sends the load down the
    // set-aside path.
    std::size_t damaged = 0;
    std::string why;
    if (!bytes) {
        why = std::strerror(error);
    } else {
        try {
            const Json document = parseJson(*bytes);
            if (!document.is_object()) {
                why = "不是 JSON 对象";
            } else {
                // A record that is not an object is counted and dropped; an object is kept even
                // when incomplete. Example: {"a":{"wolMACAddress":"x","notes":null}} keeps a with
                // MAC x and notes "", and damaged becomes 1.
                for (const auto& [alias, value] : document.items()) {
                    if (!value.is_object()) {
                        ++damaged;
                        continue;
                    }
                    // A note that is null must not cost the Wake-on-LAN address beside it.
                    HostMeta meta;
                    bool whole = true;
                    for (auto [key, field] : {std::pair{"wolMACAddress", &meta.wolMACAddress},
                                              std::pair{"notes", &meta.notes}}) {
                        const auto found = value.find(key);
                        if (found != value.end() && found->is_string())
                            *field = found->get<std::string>();
                        else
                            whole = false;
                    }
                    damaged += whole ? 0 : 1;
                    result.metas.emplace(alias, std::move(meta));
                }
            }
        } catch (const std::exception&) {
            why = "不是有效的 JSON";
        }
    }
    if (why.empty() && damaged == 0)
        return result;

    // The text after the last '/'. With no '/', rfind gives npos, and npos + 1 wraps to 0, so name
    // is the whole path.
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::optional<std::string> aside = SideFiles::setAside(path);
    const std::string where = aside ? "原文件已移到 " + aside->substr(aside->rfind('/') + 1) : "原文件无法移走";
    const bool wholeFileLost = !why.empty();
    if (wholeFileLost)
        result.metas.clear();
    // What the caller read or wrote itself beats what a damaged file still gives.
    for (const auto& [alias, meta] : held)
        result.metas[alias] = meta;
    // Writes back only when the file was moved aside and there is something to write; a failed
    // save is swallowed so this never throws.
    if (aside && (!wholeFileLost || !result.metas.empty())) {
        try {
            save(result.metas, path);
        } catch (const std::exception&) {
            // The store holds them; its next save writes them.
        }
    }
    result.damageNotice = wholeFileLost
                              ? name + " 无法读取（" + why + "），" + where
                              : name + " 中有 " + std::to_string(damaged) + " 条主机备注记录不完整，已保留可读的部分，" + where;
    return result;
}

HostMetaMap load(const std::string& path)
{
    return loadReporting(path).metas;
}

void save(const HostMetaMap& metas, const std::string& path)
{
    // The folder is created with 0700 first, and keepBackup copies the old file before it is
    // replaced.
    createDirectories(parentDirectory(path), 0700);
    SideFiles::keepBackup(path);
    Json document = Json::object();
    for (const auto& [alias, meta] : metas)
        document[alias] = meta;
    const std::string bytes = encodeJson(document, JsonStyle::pretty);
    writeFileAtomicallyThroughLinks(path, bytes);
    // A chmod failure throws even though the new contents are already in place.
    if (::chmod(path.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod " + path);
}

} // namespace HostMetaStore
} // namespace tw
