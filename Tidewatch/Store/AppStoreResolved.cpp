// What ssh makes of the configuration for each host, for everything that
// shows an address or connects: the file on disk as ssh reads it, with its
// Includes, wildcard blocks and Match blocks.

#include "Store/AppStore.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/SSHConfigEngine.h"

namespace tw {

SSHConfigResolver::Resolution AppStore::sshResolution(const SSHHostConfig& host) const
{
    if (!m_sshResolver) {
        // The file itself where it holds this document (after every load and
        // save), so line numbers are the file's; otherwise the text the
        // document would be written as.
        const std::string& path = paths().sshConfigPath;
        std::string text = SSHConfigEngine::serialize(m_sshDocument);
        if (std::optional<std::string> onDisk = readRegularFile(path);
            onDisk && SSHConfigEngine::serialize(SSHConfigEngine::parse(*onDisk)) == text)
            text = std::move(*onDisk);
        m_sshResolver = std::make_shared<const SSHConfigResolver>(SSHConfigResolver::fromText(text, path));
    }
    return m_sshResolver->resolve(host.primaryAlias());
}

SSHHostConfig AppStore::sshHost(const SSHHostConfig& host) const
{
    return SSHConfigResolver::applied(host, sshResolution(host));
}

std::optional<std::string> AppStore::sshIgnoresNotice(const SSHHostConfig& host) const
{
    const SSHConfigResolver::Resolution resolution = sshResolution(host);
    if (!resolution.refusal.empty())
        return "已保存，但 ssh 拒绝读取此配置：" + resolution.refusal;
    auto shadowed = SSHConfigResolver::shadowedFields(host, resolution);
    // Keep-alive, time-out and sharing values the block sets that an earlier
    // line (Host *, a Match block, an Include) decides instead.
    auto check = [&](unsigned field, const char* name, bool same, const SSHConfigResolver::Value& value) {
        if ((host.fieldsInBlock & field) && value.isSet && !value.uncertain && !same)
            shadowed.push_back(SSHConfigResolver::Shadowed{name, value.text, value.source});
    };
    check(SSHHostField::serverAliveInterval, "ServerAliveInterval",
          host.serverAliveInterval == resolution.serverAliveIntervalSeconds(), resolution.serverAliveInterval);
    check(SSHHostField::serverAliveCountMax, "ServerAliveCountMax",
          host.serverAliveCountMax == resolution.serverAliveCountMaxNumber(), resolution.serverAliveCountMax);
    check(SSHHostField::connectTimeout, "ConnectTimeout", host.connectTimeout == resolution.connectTimeoutSeconds(),
          resolution.connectTimeout);
    check(SSHHostField::controlMaster, "ControlMaster", host.controlMaster == resolution.sharesConnections(),
          resolution.controlMaster);
    check(SSHHostField::controlPath, "ControlPath", host.controlPath == resolution.controlPath.text,
          resolution.controlPath);
    check(SSHHostField::controlPersist, "ControlPersist", host.controlPersist == resolution.controlPersist.text,
          resolution.controlPersist);
    if (shadowed.empty())
        return std::nullopt;
    const auto& first = shadowed.front();
    std::string notice = "已保存，但 ssh 仍使用 " + first.field + " " + first.sshValue + "：生效值来自 "
        + SSHConfigResolver::describe(first.source, paths().sshConfigPath);
    if (shadowed.size() > 1)
        notice += "（另有 " + std::to_string(shadowed.size() - 1) + " 项同样被覆盖）";
    return notice;
}

std::vector<SSHHostConfig> AppStore::sshHosts() const
{
    std::vector<SSHHostConfig> result = hosts();
    for (SSHHostConfig& host : result)
        host = sshHost(host);
    return result;
}

} // namespace tw
