#pragma once

// Per-host facts that have no place in ~/.ssh/config (the Wake-on-LAN address
// and a free-text note), kept in ~/.ssh/tidewatch_hosts_meta.json keyed by the
// host's primary alias.

#include "TidewatchCore/Model/JsonSupport.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tw {

struct HostMeta {
    std::string wolMACAddress;
    std::string notes;

    // The stored address in the normal form; none when it is not a valid address.
    std::optional<std::string> normalizedWOLMAC() const;

    bool operator==(const HostMeta&) const = default;
};

// Both keys are required when reading.
void to_json(Json& json, const HostMeta& meta);
void from_json(const Json& json, HostMeta& meta);

using HostMetaMap = std::map<std::string, HostMeta>;

namespace HostMetaStore {

// $HOME/.ssh/tidewatch_hosts_meta.json, computed on each call.
std::string defaultMetaURL();

// The file record by record and field by field: a field that is missing or
// not text reads as "", the rest of the record and every other record stay.
// A file that could not be read whole is moved aside first and damageNotice
// says so; held (what the caller holds of the file) then stands for the
// aliases it names, beside the readable records of others, and that is
// written back in the file's place: only what the caller never read is lost.
// held does not count when the file reads whole. Never throws.
struct LoadResult {
    HostMetaMap metas;
    std::optional<std::string> damageNotice;
};
LoadResult loadReporting(const std::string& path, const HostMetaMap& held = {});
// loadReporting without the notice.
HostMetaMap load(const std::string& path);

// Writes the whole map (indented, keys sorted) atomically with mode 0600,
// creating the folder (0700) when missing, after copying the previous file
// to path + ".tidewatch.bak". Throws std::system_error or
// JsonEncodeError on failure; the old file then stays as it was.
void save(const HostMetaMap& metas, const std::string& path);

} // namespace HostMetaStore
} // namespace tw

template <>
struct std::hash<tw::HostMeta> {
    std::size_t operator()(const tw::HostMeta& meta) const noexcept
    {
        const std::size_t a = std::hash<std::string>{}(meta.wolMACAddress);
        const std::size_t b = std::hash<std::string>{}(meta.notes);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
