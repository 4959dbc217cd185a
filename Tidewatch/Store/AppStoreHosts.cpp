// Saving, deleting and importing hosts, switching tunnels, and the Mac's key pair.

#include "Store/AppStore.h"

#include "Common/BackgroundWork.h"
#include "Store/Launchers.h"

#include "TidewatchCore/Config/HostSave.h"
#include "TidewatchCore/Config/HostValidation.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <QTimer>

#include <algorithm>
#include <utility>
#include <variant>

namespace tw {

namespace {

const std::string localAlias(localMachineAlias);

std::string firstLabel(std::string_view name)
{
    while (!name.empty() && name.front() == '.')
        name.remove_prefix(1);
    return std::string(name.substr(0, name.find('.')));
}

// The alias of a host made from peer: the first label of its DNS name, else
// of its host name, so a peer can't name itself after a domain of the outside
// world.
std::string importAlias(const TailscalePeer& peer)
{
    std::string alias = firstLabel(peer.dnsName);
    if (alias.empty())
        alias = firstLabel(peer.hostName);
    return alias;
}

} // namespace

std::optional<std::string> AppStore::peerImportRefusal(const TailscalePeer& peer, const std::string& alias) const
{
    if (const auto problem = HostValidation::peerImportProblem(peer))
        return problem;
    if (alias.empty())
        return "节点没有可用作别名的名称";
    // What ssh reads now, Includes too: a name one of its Host lines already
    // gives would go to the peer from then on, the user's own ssh and git included.
    const std::string& configPath = paths().sshConfigPath;
    const std::vector<SSHConfigResolver::Source> named = SSHConfigResolver::fromFile(configPath).hostLinesNaming(alias);
    if (named.empty())
        return std::nullopt;
    const SSHConfigResolver::Source& first = named.front();
    std::string file = first.file;
    if (file == configPath)
        file = "~/.ssh/config";
    else if (file.rfind(paths().sshDirectory + "/", 0) == 0)
        file = "~/.ssh/" + file.substr(paths().sshDirectory.size() + 1);
    return "别名「" + alias + "」已由 " + file + " 第 " + std::to_string(first.line) + " 行的「"
           + text::boundedMessage(first.block, 200) + "」使用，导入会改变 ssh 连接 " + alias + " 时的去向";
}

SSHHostConfig AppStore::standardManagedHost()
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.port = 22;
    host.identityFile = "~/.ssh/id_ed25519";
    host.serverAliveInterval = 30;
    host.serverAliveCountMax = 3;
    host.connectTimeout = 6;
    host.controlMaster = true;
    host.controlPath = "~/.ssh/cm-%C";
    host.controlPersist = "10m";
    return host;
}

std::optional<SSHHostConfig> AppStore::saveHost(const SSHHostConfig& edited)
{
    // Refused before the file is read again: nothing it holds makes this record writable.
    if (const auto problem = HostValidation::validateHost(edited)) {
        showToast("保存失败: " + *problem, true);
        return std::nullopt;
    }
    // The views hear of the hosts once, when the save is over: a reload the
    // save starts must not reach them while it runs.
    m_hostsChangeHeld = false;
    HostSave::Outcome outcome = writeHost(edited);
    if (outcome.saved()) {
        m_configWatcher->noteInternalConfigSave(outcome.text, std::move(outcome.read));
        m_configWatcher->noteSideFileWritten(std::move(outcome.forwards), !outcome.forwardsWritten,
                                             std::move(outcome.forwardsText));
        setSSHDocumentFromText(std::move(outcome.document), outcome.text);
    }
    if (*std::exchange(m_hostsChangeHeld, std::nullopt))
        emit hostsChanged();
    if (!outcome.saved()) {
        showSaveToast("保存失败: " + *outcome.refusal, true);
        return std::nullopt;
    }
    const SSHHostConfig& host = outcome.host;
    setSelectedHostID(host.id);
    // A wanted tunnel picks up changed forwards and options; a paused one
    // whose host this save brings back starts.
    m_tunnelManager->restartTunnelIfActive(host, paths().sshConfigPath);
    resumePausedTunnels();
    announceSave(outcome);
    QTimer::singleShot(0, this, [this] { refreshAll(true); });
    return host;
}

HostSave::Outcome AppStore::writeHost(const SSHHostConfig& edited)
{
    // Never written over an outside edit: the edit goes onto what the file holds now.
    const std::optional<SSHHostConfig> before = currentHost(edited.id);
    if (!takeInOutsideEditBeforeSave()) {
        HostSave::Outcome refused;
        refused.refusal = configLoadProblem().value_or("无法读取 ~/.ssh/config");
        return refused;
    }
    // What ssh made of the file before, read before the document goes to the save.
    const HostSave::Target target{paths().sshConfigPath, &m_configWatcher->sideFileForwards(),
                                  before ? &sshResolver() : nullptr};
    HostSave::Outcome outcome = HostSave::save(std::move(m_sshDocument), {edited, before}, target);
    if (!outcome.saved())
        m_sshDocument = std::move(outcome.document);
    return outcome;
}

void AppStore::announceSave(const HostSave::Outcome& saved)
{
    const SSHHostConfig& host = saved.host;
    // Where ssh connects and the keep-alive it sends, wherever in the configuration each comes from.
    const SSHHostConfig effective = sshHost(host);
    std::string detail = effective.user.empty() ? std::string() : effective.user + "@";
    detail += effective.hostName + ":" + std::to_string(effective.port) + " · KeepAlive "
              + std::to_string(effective.serverAliveInterval) + "s";
    appendEvent(host.primaryAlias(), EventSeverity::info, "已保存 ~/.ssh/config", detail);
    const std::optional<std::string> metaProblem =
        saved.renamedFrom ? followRenameInHostMeta(*saved.renamedFrom, host, saved.hostsBefore) : std::nullopt;
    if (metaProblem)
        showSaveToast("已保存，但备注未能随改名写入 tidewatch_hosts_meta.json: " + *metaProblem, true);
    else if (saved.aliasMovedNotice)
        showSaveToast(*saved.aliasMovedNotice, true);
    else if (const auto notice = sshIgnoresNotice(host, saved.writtenAnew))
        showSaveToast(*notice, true);
    else
        showSaveToast("已保存配置到 ~/.ssh/config", false);
}

void AppStore::deleteHost(const Uuid& hostID)
{
    auto host = currentHost(hostID);
    if (!host)
        return;
    if (!takeInOutsideEditBeforeSave()) {
        m_tunnelManager->stopTunnel(hostID);
        forgetPausedTunnels(*host);
        showSaveToast("删除失败: " + configLoadProblem().value_or("无法读取 ~/.ssh/config"), true);
        return;
    }
    host = currentHost(hostID);
    if (!host) {
        showSaveToast("删除失败: 该主机已不在 ~/.ssh/config 中", true);
        return;
    }
    // Stopped before the write, so a failed write leaves the host with its
    // tunnel stopped rather than a tunnel to a host about to go.
    m_tunnelManager->stopTunnel(hostID);
    forgetPausedTunnels(*host);
    const std::vector<SSHHostConfig> hostsBefore = hosts();

    // Taken out of the document itself, and put back should the save fail.
    std::vector<SSHConfigEntry>& entries = m_sshDocument.entries;
    const auto at = std::find_if(entries.begin(), entries.end(), [&](const SSHConfigEntry& entry) {
        return entry.hostConfig() && entry.hostConfig()->id == hostID;
    });
    const auto index = at - entries.begin();
    SSHConfigEntry removed = std::move(*at);
    entries.erase(at);

    // The one place a host's side-file entries go: a host merely missing
    // from the file (commented out, moved to an Include) keeps them.
    std::vector<std::string> released = host->aliases;
    released.push_back(host->primaryAlias());
    SSHConfigEngine::SavedFiles saved;
    try {
        saved = SSHConfigEngine::saveDocument(m_sshDocument, paths().sshConfigPath, m_configWatcher->sideFileForwards(),
                                              released);
    } catch (const std::exception& error) {
        entries.insert(entries.begin() + index, std::move(removed));
        showSaveToast(std::string("删除失败: ") + error.what(), true);
        return;
    }
    std::shared_ptr<const std::string> writtenText = std::move(saved.text);

    m_configWatcher->noteInternalConfigSave(writtenText);
    m_configWatcher->noteSideFileWritten(std::move(saved.forwards), !saved.forwardsWritten,
                                         std::move(saved.forwardsText));
    // The document changed in place; the views hear of it as of any change.
    m_sshDocumentText = std::move(writtenText);
    emit hostsChanged();
    removeProbe(hostID);
    if (m_selectedHostID == hostID) {
        const std::vector<SSHHostConfig> remaining = hosts();
        setSelectedHostID(remaining.empty() ? std::nullopt : std::optional<Uuid>(remaining.front().id));
    }
    appendEvent(host->primaryAlias(), EventSeverity::info, "已移除主机配置", text::join(host->aliases, " "));
    if (const auto problem = dropHostMeta(*host, hostsBefore))
        showSaveToast("已删除 " + host->primaryAlias() + "，但其备注未能从 tidewatch_hosts_meta.json 中移除: " + *problem,
                  true);
    else
        showSaveToast("已删除 " + host->primaryAlias(), false);
}

std::optional<std::string> AppStore::dropHostMeta(const SSHHostConfig& host, const std::vector<SSHHostConfig>& hostsBefore)
{
    readHostMetaAgainIfChanged();
    HostMetaMap metas = m_hostMetaByAlias;
    bool dropped = false;
    if (const auto key = hostMetaKey(metas, host, hostsBefore))
        dropped = metas.erase(*key) > 0;
    // Twins under its other names go too, unless another host goes by that name.
    for (const std::string& alias : host.aliases) {
        const bool named = std::any_of(hostsBefore.begin(), hostsBefore.end(), [&](const SSHHostConfig& other) {
            return other.id != host.id
                   && std::find(other.aliases.begin(), other.aliases.end(), alias) != other.aliases.end();
        });
        if (!named && metas.erase(alias) > 0)
            dropped = true;
    }
    if (!dropped)
        return std::nullopt;
    return writeHostMeta(std::move(metas));
}

std::optional<std::string> AppStore::followRenameInHostMeta(const SSHHostConfig& before, const SSHHostConfig& renamed,
                                                            const std::vector<SSHHostConfig>& hostsBefore)
{
    readHostMetaAgainIfChanged();
    HostMetaMap metas = m_hostMetaByAlias;
    const auto key = hostMetaKey(metas, before, hostsBefore);
    const bool stillNamed =
        key && std::find(renamed.aliases.begin(), renamed.aliases.end(), *key) != renamed.aliases.end();
    if (!key || stillNamed || metas.count(renamed.primaryAlias()))
        return std::nullopt;
    // The name it was kept under is gone from the host: it moves with the host.
    metas[renamed.primaryAlias()] = metas.at(*key);
    metas.erase(*key);
    return writeHostMeta(std::move(metas));
}

std::optional<std::string> AppStore::writeHostMeta(HostMetaMap metas)
{
    setHostMetaByAlias(metas);
    try {
        HostMetaStore::save(metas, paths().hostMetaPath);
        m_seenHostMetaIdentity = FileIdentity::of(paths().hostMetaPath);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

void AppStore::importTailscalePeer(const TailscalePeer& peer)
{
    const std::string alias = importAlias(peer);
    if (const auto refusal = peerImportRefusal(peer, alias)) {
        showToast("导入失败: " + *refusal, true);
        setSelectedTab(WorkspaceTab::config);
        return;
    }
    SSHHostConfig host = standardManagedHost();
    host.aliases = {alias};
    const std::string ipv4 = peer.ipv4();
    host.hostName = ipv4.empty() ? peer.dnsName : ipv4;
    host.isWindowsHint = peer.isWindows();
    if (host.isWindowsHint) {
        // The account the user's other machines use, whatever their system.
        host.user = std::string(defaultWindowsUserName);
        for (const SSHHostConfig& existing : hosts()) {
            if (!existing.user.empty()) {
                host.user = existing.user;
                break;
            }
        }
    } else {
        host.user = Launchers::localUserName();
    }

    // A name that would make an unusable alias, or one another host has, is refused by the save.
    saveHost(host);
    setSelectedTab(WorkspaceTab::config);
}

void AppStore::toggleTunnel(const Uuid& hostID)
{
    const auto host = currentHost(hostID);
    if (!host)
        return;
    const TunnelRuntimeState state = m_tunnelManager->state(hostID);
    if (state.isDesiredActive || state.isRunning) {
        m_tunnelManager->stopTunnel(hostID);
        forgetPausedTunnels(*host);
        showToast("已停止 " + host->primaryAlias() + " 后台隧道", false);
    } else {
        m_tunnelManager->startTunnel(*host, paths().sshConfigPath);
        showToast("已启动 " + host->primaryAlias() + " 保活守护隧道", false);
    }
}

void AppStore::ensureMacSSHKey()
{
    // ssh-keygen runs off the main thread; a second request while it runs
    // would only race it for the same files.
    if (m_isEnsuringMacKey)
        return;
    m_isEnsuringMacKey = true;
    using Outcome = std::variant<SSHConfigEngine::MacPublicKey, std::string>;
    runInBackground(
        m_replyChannel,
        [sshDirectory = paths().sshDirectory]() -> Outcome {
            try {
                return SSHConfigEngine::ensureEd25519KeyPair(sshDirectory);
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        },
        [this](Outcome outcome) {
            m_isEnsuringMacKey = false;
            if (const auto* error = std::get_if<std::string>(&outcome)) {
                showToast("生成密钥失败: " + *error, true);
                return;
            }
            const auto& key = std::get<SSHConfigEngine::MacPublicKey>(outcome);
            setMacPublicKeyPath(key.path);
            setMacPublicKey(key.publicKey);
            appendEvent(localAlias, EventSeverity::success, "SSH 公钥已就绪", key.path);
            showToast("已准备好 Ed25519 公钥", false);
        });
}

} // namespace tw
