// What ssh makes of the configuration for each host, for everything that
// shows an address or connects: the file on disk as ssh reads it, with its
// Includes, wildcard blocks and Match blocks.

#include "Store/AppStore.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"

namespace tw {

std::shared_ptr<const SSHConfigResolver> AppStore::buildSSHResolver() const
{
    // The text the document was read from or saved as (after every load and
    // save), so line numbers are the file's; otherwise the text the document
    // would be written as. The watcher's reading of that same text, which it
    // made for the Include lines, serves when there is one; else the Includes
    // are read from disk as they are now.
    if (std::shared_ptr<const SSHConfigResolver> read = m_configWatcher->resolverFor(m_sshDocumentText))
        return read;
    const std::string& path = paths().sshConfigPath;
    if (m_sshDocumentText)
        return std::make_shared<const SSHConfigResolver>(SSHConfigResolver::fromText(*m_sshDocumentText, path));
    return std::make_shared<const SSHConfigResolver>(
        SSHConfigResolver::fromText(SSHConfigEngine::serialize(m_sshDocument), path));
}

const SSHConfigResolver& AppStore::sshResolver() const
{
    if (!m_sshResolver)
        m_sshResolver = buildSSHResolver();
    return *m_sshResolver;
}

SSHConfigResolver::Resolution AppStore::sshResolution(const SSHHostConfig& host) const
{
    return sshResolver().resolve(host.primaryAlias());
}

void AppStore::adoptReadConfiguration(SSHConfigDocument document)
{
    // Held, so a resolver built during the adoption cannot reuse its address.
    const std::shared_ptr<const SSHConfigResolver> before = m_sshResolver;
    adoptLoadedDocument(std::move(document));
    // A changed document has told every view already, and what they read
    // since comes from the files as they are now. None read since the last
    // change: the next read builds from the files too.
    if (!before || before != m_sshResolver || !m_configWatcher->includedFilesChangedAtLastRead())
        return;
    // The same document, but a file it includes changed, and with it maybe
    // what ssh uses: every view and the next probe cycle go by the files.
    m_sshResolver = buildSSHResolver();
    for (const SSHHostConfig& host : hosts()) {
        if (before->resolve(host.primaryAlias()) != m_sshResolver->resolve(host.primaryAlias())) {
            noteHostsChanged();
            return;
        }
    }
}

SSHHostConfig AppStore::sshHost(const SSHHostConfig& host) const
{
    return SSHConfigResolver::applied(host, sshResolution(host));
}

std::optional<std::string> AppStore::sshIgnoresNotice(const SSHHostConfig& host, unsigned fields) const
{
    SSHHostConfig asked = host;
    asked.fieldsInBlock &= fields;
    asked.fieldsSetByUser &= fields;
    // Every name of the block: a pattern above may take one of them and not the others.
    const std::vector<std::string> names = host.aliases.empty() ? std::vector<std::string>{host.primaryAlias()}
                                                                : host.aliases;
    // Where ssh connecting as name takes another value: "连接 b 时" for a name but the first.
    auto asName = [&](const std::string& name) {
        return name == host.primaryAlias() ? std::string() : "连接 " + name + " 时";
    };
    std::vector<std::pair<std::string, SSHConfigResolver::Shadowed>> shadowed;
    std::vector<std::pair<std::string, SSHConfigResolver::Shadowed>> undecided;
    for (const std::string& name : names) {
        const SSHConfigResolver::Resolution resolution = sshResolver().resolve(name);
        if (!resolution.refusal.empty())
            return "已保存，但 ssh " + asName(name) + "拒绝读取此配置：" + resolution.refusal;
        for (SSHConfigResolver::Shadowed& field : SSHConfigResolver::shadowedFields(asked, resolution))
            shadowed.emplace_back(name, std::move(field));
        for (SSHConfigResolver::Shadowed& field : SSHConfigResolver::undecidedFields(asked, resolution))
            undecided.emplace_back(name, std::move(field));
    }
    const std::string& configPath = paths().sshConfigPath;
    if (!shadowed.empty()) {
        const auto& [name, first] = shadowed.front();
        std::string notice = "已保存，但 ssh " + asName(name) + "仍使用 " + first.field + " " + first.sshValue
            + "：生效值来自 " + SSHConfigResolver::describe(first.source, configPath);
        if (shadowed.size() > 1)
            notice += "（另有 " + std::to_string(shadowed.size() - 1) + " 项同样被覆盖）";
        return notice;
    }
    // An earlier line whose condition can't be decided here (a Match exec) may win.
    if (!undecided.empty()) {
        const auto& [name, first] = undecided.front();
        std::string notice = "已保存，但 ssh " + asName(name) + "可能仍使用 " + first.field + " " + first.sshValue
            + "：取决于 " + SSHConfigResolver::describe(first.source, configPath)
            + " 的运行时条件，ssh 连接时才能确定";
        if (undecided.size() > 1)
            notice += "（另有 " + std::to_string(undecided.size() - 1) + " 项同样可能被覆盖）";
        return notice;
    }
    return std::nullopt;
}

std::vector<SSHHostConfig> AppStore::sshHosts() const
{
    std::vector<SSHHostConfig> result = hosts();
    for (SSHHostConfig& host : result)
        host = sshHost(host);
    return result;
}

} // namespace tw
