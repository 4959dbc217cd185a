#include "TidewatchCore/Config/SSHConfigLoading.h"

#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace tw::SSHConfigEngine {

namespace {

// The text writes an empty or "localhost" listen address as 127.0.0.1, and
// may keep the brackets of an IPv6 one.
std::string listenKey(std::string address)
{
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (address.empty() || address == "localhost")
        return "127.0.0.1";
    return address;
}

bool sameTarget(const PortForwardRule& a, const PortForwardRule& b)
{
    return a.kind == b.kind && a.localPort == b.localPort && a.remoteHost == b.remoteHost
        && a.remotePort == b.remotePort;
}

bool sameRule(const PortForwardRule& a, const PortForwardRule& b)
{
    return sameTarget(a, b) && listenKey(a.bindAddress) == listenKey(b.bindAddress);
}

std::string fileNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::optional<ForwardsStore> decodeForwardsStore(std::string_view content, std::size_t& skipped, std::string& why)
{
    ForwardsStore store;
    try {
        const Json json = parseJson(content);
        if (!json.is_object()) {
            why = "不是 JSON 对象";
            return std::nullopt;
        }
        for (const auto& [alias, rules] : json.items()) {
            if (!rules.is_array()) {
                ++skipped;
                continue;
            }
            std::vector<PortForwardRule>& kept = store[alias];
            for (const Json& rule : rules) {
                try {
                    kept.push_back(rule.get<PortForwardRule>());
                } catch (const std::exception&) {
                    ++skipped;
                }
            }
            if (kept.empty())
                store.erase(alias);
        }
    } catch (const std::exception&) {
        why = "不是有效的 JSON";
        return std::nullopt;
    }
    return store;
}

ForwardsRead readForwardsStore(const std::string& forwardsPath, const ForwardsStore& held)
{
    ForwardsRead read;
    int error = 0;
    std::optional<std::string> content;
    read.identity = FileIdentity::of(forwardsPath, &content, &error);
    if (!content && error == ENOENT)
        return read;
    // A file that could not be read (no permission, a folder, an I/O error)
    // is no damaged file to move: its bytes may be fine. It stays where it
    // is, and a save refuses until it reads.
    if (!content) {
        read.damageNotice = "无法读取 " + forwardsPath + "：" + describeReadError(error) + "，文件保持原样，在它能读取之前保存会被拒绝";
        return read;
    }

    std::size_t skipped = 0;
    bool wholeFileLost = false;
    std::string why;
    if (auto decoded = decodeForwardsStore(*content, skipped, why)) {
        read.store = std::move(*decoded);
    } else {
        wholeFileLost = true;
    }
    if (!wholeFileLost && skipped == 0)
        return read;

    // Moved aside before anything writes the file again, so the next save
    // cannot make the loss permanent.
    const std::string name = fileNameOf(forwardsPath);
    const std::optional<std::string> aside = SideFiles::setAside(forwardsPath);
    const std::string where = aside ? "原文件已移到 " + fileNameOf(*aside) : "原文件无法移走";
    if (wholeFileLost)
        read.store.clear();
    // What we read or wrote ourselves beats what a damaged file still gives.
    for (const auto& [alias, rules] : held)
        read.store[alias] = rules;
    // Written back at once: the next read finds the file sound, and must not
    // take its absence or its remains for the user's word.
    if (aside && (!wholeFileLost || !read.store.empty())) {
        try {
            saveForwardsStore(read.store, forwardsPath);
        } catch (const std::exception&) {
            // The caller holds them; its next save writes them.
        }
    }
    read.identity = FileIdentity::of(forwardsPath);
    read.damageNotice = wholeFileLost
                            ? name + " 无法读取（" + why + "），" + where
                            : name + " 中有 " + std::to_string(skipped) + " 条端口映射记录无法读取，已保留其余记录，" + where;
    return read;
}

void mergeStoredForwards(SSHHostConfig& host, const std::vector<PortForwardRule>& stored)
{
    std::vector<bool> used(stored.size(), false);
    const auto takeFirst = [&](const PortForwardRule& rule, auto matches) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < stored.size(); ++i)
            if (!used[i] && matches(stored[i], rule))
                return i;
        return std::nullopt;
    };
    for (PortForwardRule& rule : host.portForwards) {
        std::optional<std::size_t> match = takeFirst(rule, sameRule);
        if (!match)
            match = takeFirst(rule, sameTarget);
        if (!match)
            continue;
        used[*match] = true;
        // The rule the user named on the tunnels tab: its id keeps its row,
        // its label stays; the text's listen address and state stand.
        changeForwardID(host, rule, stored[*match].id);
        rule.label = stored[*match].label;
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (used[i] || stored[i].isEnabled)
            continue;
        const PortForwardRule& rule = stored[i];
        // A rule of the same id is this one as the configuration now has it:
        // a save cut short leaves the rule as it was beside the rule as it is.
        const bool twin = std::any_of(host.portForwards.begin(), host.portForwards.end(),
                                      [&](const PortForwardRule& held) {
                                          return sameTarget(held, rule) || held.id == rule.id;
                                      });
        if (!twin)
            host.portForwards.push_back(rule);
    }
}

void changeForwardID(SSHHostConfig& host, PortForwardRule& rule, const Uuid& id)
{
    for (SSHBlockLine& line : host.blockLines.edit())
        if (line.kind == SSHBlockLine::Kind::forward && line.forwardID == rule.id)
            line.forwardID = id;
    rule.id = id;
}

FileIdentity configurationFileIdentity(const std::string& path, std::optional<std::string>* content, int* error)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= configurationSizeLimit)
        return FileIdentity::of(path, content, error);
    if (content)
        content->reset();
    if (error)
        *error = EFBIG;
    FileIdentity identity;
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modifiedNanoseconds = std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return identity;
}

std::string configurationReadProblem(int error)
{
    if (error == EFBIG)
        return "文件超过 " + std::to_string(configurationSizeLimit >> 20) + " MB，不像是 ssh 配置文件，未读取";
    return describeReadError(error);
}

DocumentLoad loadDocumentReporting(const std::string& configPath, const ForwardsStore& held)
{
    DocumentLoad load;
    ForwardsRead forwards = readForwardsStore(forwardsPathFor(configPath), held);
    if (forwards.damageNotice)
        load.notices.push_back(std::move(*forwards.damageNotice));
    load.forwards = forwards.store;
    load.forwardsIdentity = forwards.identity;

    std::optional<std::string> content;
    int error = 0;
    load.identity = configurationFileIdentity(configPath, &content, &error);
    const SSHConfigDocument header{{std::string(managedHeaderLine)}, {}};
    if (!content) {
        load.document = header;
        if (error != ENOENT) {
            load.configError = error;
            load.configProblem = "无法读取 " + configPath + "：" + configurationReadProblem(error);
        }
        return load;
    }
    // ssh reads bytes, not text: a comment or a name in another encoding is
    // kept as it stands, and only the views show it decoded.
    load.document = parse(*content);
    load.text = std::make_shared<const std::string>(std::move(*content));
    if (forwards.store.empty())
        return load;
    const std::map<Uuid, std::string> keys = SideFiles::entryKeys(forwards.store, load.document.hosts());
    for (SSHConfigEntry& entry : load.document.entries) {
        SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        if (const auto key = keys.find(host->id); key != keys.end())
            mergeStoredForwards(*host, forwards.store.at(key->second));
    }
    return load;
}

} // namespace tw::SSHConfigEngine
