// The user's network, Wake-on-LAN and repair actions, and the diagnostic copies.

#include "Store/StoreActions.h"

#include "Common/BackgroundWork.h"
#include "Store/Launchers.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Probe/HostMetaStore.h"
#include "TidewatchCore/Probe/WakeOnLANService.h"
#include "TidewatchCore/Tailscale/TailscaleService.h"

#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace tw {

namespace {

// Events about this machine itself, rather than about a configured host, are logged under this
// alias.
const std::string localAlias(localMachineAlias);

// How one down or up run went, for the event; none when it succeeded.
std::optional<std::string> stackCommandFailure(const char* name, const ProcessResult& result)
{
    // The checks run in this order: a run that never started, then one ended by a signal (its exit
    // code is ignored), then a nonzero exit. For example, down exiting with 1 gives "tailscale
    // down 退出码 1".
    if (!result.launched)
        return std::string("tailscale ") + name + ": " + result.launchError;
    if (result.terminationSignal != 0)
        return std::string("tailscale ") + name + " 被信号 " + std::to_string(result.terminationSignal) + " 终止";
    if (result.exitCode != 0)
        return std::string("tailscale ") + name + " 退出码 " + std::to_string(result.exitCode);
    return std::nullopt;
}

} // namespace

std::optional<std::string> hostMetaKey(const HostMetaMap& metas, const SSHHostConfig& host,
                                       const std::vector<SSHHostConfig>& hosts)
{
    // With no notes at all there is nothing to match, so no alias keys are built.
    if (metas.empty())
        return std::nullopt;
    std::map<Uuid, std::string> keys;
    // A host that has left the document is matched on a copy of the list with it appended, so its
    // aliases still count. The document's own list is never changed.
    if (std::none_of(hosts.begin(), hosts.end(), [&](const SSHHostConfig& known) { return known.id == host.id; })) {
        std::vector<SSHHostConfig> withHost = hosts;
        withHost.push_back(host);
        keys = SideFiles::entryKeys(metas, withHost);
    } else {
        keys = SideFiles::entryKeys(metas, hosts);
    }
    // A host whose aliases match no entry has no key in the result, so the answer is none.
    const auto found = keys.find(host.id);
    return found == keys.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void StoreActions::copyText(const std::string& text)
{
    // Without a desktop platform the copy does nothing, and callers still show their own toast.
    if (environment().platform)
        environment().platform->copyText(QString::fromStdString(text));
}

// --- Tailscale ping and network check ----------------------------------------------

void StoreActions::pingTailscaleForSelected()
{
    // With nothing selected there is no ping and no event.
    const auto host = m_state.selectedHost();
    if (!host)
        return;
    // The target and the candidates are copied out here because the ping runs off the main thread
    // and captures them by value.
    const std::string target = sshHost(*host).effectiveTargetHost();
    const std::string alias = host->primaryAlias();
    const std::vector<std::string> candidates = environment().tailscaleCandidates;
    runInBackground(
        replyChannel(), [target, candidates] { return TailscaleService::pingPeer(target, candidates); },
        [this, alias](TailscaleService::PingResult result) {
            appendEvent(alias, result.success ? EventSeverity::success : EventSeverity::warning,
                        result.success ? "Tailscale Ping 成功" : "Tailscale Ping 超时", result.summary);
            showToast(result.summary, !result.success);
            // The refresh does not force a new authentication check.
            refreshAll(false);
        });
}

void StoreActions::refreshNetworkEnvironment()
{
    const double timeout = timings().networkCheckTimeout;
    const std::vector<std::string> candidates = environment().tailscaleCandidates;
    runInBackground(
        replyChannel(), [timeout, candidates] { return TailscaleService::fetchNetworkSnapshot(timeout, candidates); },
        [this](TailscaleNetworkSnapshot snapshot) {
            // The snapshot is stored before the check time is noted, so anything that reads the
            // time also sees the new snapshot.
            m_state.setNetwork(snapshot);
            m_state.noteNetworkChecked();
            const bool healthy = snapshot.isHealthy();
            const std::string summary = snapshot.summary();
            appendEvent("local-network", healthy ? EventSeverity::success : EventSeverity::warning, "已更新本机网络环境",
                        summary);
            showToast(summary, !healthy);
        });
}

// --- Wake-on-LAN ---------------------------------------------------------------------

std::optional<std::string> StoreActions::wolMAC(const SSHHostConfig& host) const
{
    // The current record is preferred. A host that is no longer configured is matched by the
    // record passed in, so its stored address can still be found.
    const auto current = currentHost(host.id);
    const auto key = hostMetaKey(m_state.hostMetaByAlias(), current ? *current : host, m_state.hosts());
    if (!key)
        return std::nullopt;
    // The key came from this same map, so at finds it. Text saved as typed that does not read as
    // an address gives none here, just as a missing entry does.
    return WakeOnLANService::normalizeMAC(m_state.hostMetaByAlias().at(*key).wolMACAddress);
}

void StoreActions::setWOLMAC(const std::string& text, const SSHHostConfig& requested)
{
    // A host that is no longer configured is left alone: nothing is read or written.
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    const std::string alias = host->primaryAlias();
    // Onto the file as it is now: what another program wrote there since the
    // store read it stays, rather than the map read earlier replacing it.
    m_state.readHostMetaAgainIfChanged();
    HostMetaMap metas = m_state.hostMetaByAlias();
    HostMeta meta;
    // Only the notes move over from the entry that was found. Every other field of the new entry
    // starts from HostMeta's defaults.
    if (const auto key = hostMetaKey(metas, *host, m_state.hosts())) {
        meta.notes = metas.at(*key).notes;
        // Written under the primary alias, as always: no stale twin stays
        // under the alias it was found by.
        metas.erase(*key);
    }
    // What does not read as an address is kept as typed, so the user sees it again.
    meta.wolMACAddress = WakeOnLANService::normalizeMAC(text).value_or(text);
    // This overwrites any entry already stored under the primary alias.
    metas[alias] = meta;
    // The new map is in the state before the save. If the save throws, the state keeps the new
    // address and only the toast reports the failure.
    m_state.setHostMetaByAlias(std::move(metas));
    try {
        HostMetaStore::save(m_state.hostMetaByAlias(), paths().hostMetaPath);
        // The write is noted only after a save that did not throw.
        m_state.noteHostMetaWritten();
        m_state.showSaveToast("已保存 " + alias + " 的 WoL MAC 地址", false);
    } catch (const std::exception& error) {
        m_state.showSaveToast(std::string("保存 MAC 失败: ") + error.what(), true);
    }
}

void StoreActions::sendWakeOnLAN(const SSHHostConfig& requested)
{
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    const std::string alias = host->primaryAlias();
    // This is none both when there is no entry and when the stored text does not read as a MAC
    // address.
    const auto mac = wolMAC(*host);
    if (!mac) {
        showToast("请先在「配对与防掉线」页填入 " + alias + " 的网卡 MAC 地址", true);
        return;
    }
    // The broadcast addresses are read here on the main thread only for the event's text. The send
    // in the background does not use this list.
    const std::vector<std::string> addresses = WakeOnLANService::activeBroadcastAddresses();
    runInBackground(
        replyChannel(), [mac = *mac] { return WakeOnLANService::sendMagicPacketAsync(mac); },
        [this, alias, mac = *mac, addresses](int successes) {
            // One successful broadcast is enough to count the packet as sent.
            if (successes > 0) {
                appendEvent(alias, EventSeverity::info, "已发送 Wake-on-LAN 魔术包",
                            "目标 " + mac + " · 广播到 " + text::join(addresses, ", ")
                                + " 的 UDP 7/9 端口 · 若主板已启用 WoL，约 30~90 秒后上线");
                showToast("魔术包已广播，Windows 约 30~90 秒后苏醒", false);
            } else {
                appendEvent(alias, EventSeverity::error, "WoL 魔术包发送失败", "UDP 广播全部失败，请检查本机网络");
                showToast("WoL 发送失败", true);
            }
            // Probed again once the machine may have woken; a store that is
            // gone by then takes its timer with it.
            const int delayMs = static_cast<int>(timings().wakeOnLANReprobeDelay * 1000.0);
            QTimer::singleShot(delayMs, &m_alive, [this] { refreshAll(false); });
        });
}

// --- ControlMaster sockets --------------------------------------------------------------

void StoreActions::clearControlMasterSockets()
{
    // One listing of the folder itself: nothing below it is looked at, and
    // every test and removal goes through the folder's descriptor, so a name
    // swapped for a link meanwhile is never followed.
    const int folder = ::open(paths().sshDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success fdopendir takes over the descriptor, so the closedir below closes it. When
    // fdopendir fails, the descriptor is closed by hand.
    DIR* listing = folder >= 0 ? ::fdopendir(folder) : nullptr;
    if (!listing) {
        if (folder >= 0)
            ::close(folder);
        showToast("无法读取 ~/.ssh 目录", true);
        return;
    }
    std::vector<std::string> names;
    // All names are collected before anything is removed, so the directory does not change while
    // readdir is still walking it.
    while (const dirent* entry = ::readdir(listing)) {
        if (text::startsWith(entry->d_name, "cm-"))
            names.emplace_back(entry->d_name);
    }

    int removed = 0;
    for (const std::string& name : names) {
        struct stat info {};
        // The entry is examined itself, not its target, so a link named cm-* is skipped. So is an
        // entry that is gone, or that fails the stat, or that is no socket.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        // A removal that fails is not counted and is not reported on its own.
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(listing);

    const std::string count = std::to_string(removed);
    appendEvent(localAlias, EventSeverity::info, "已清理 ControlMaster 僵尸套接字",
                removed > 0 ? "移除 " + count + " 个残留 cm-* 套接字" : std::string("没有发现残留套接字"));
    showToast(removed > 0 ? "已清理 " + count + " 个僵尸连接套接字" : std::string("没有需要清理的僵尸套接字"), false);
}

// --- Tailscale restart --------------------------------------------------------------------

void StoreActions::restartTailscaleStack()
{
    // Without the CLI nothing runs and no event is logged, only the toast.
    const auto path = TailscaleService::resolveBinaryPath(environment().tailscaleCandidates);
    if (!path) {
        showToast("未找到 Tailscale CLI", true);
        return;
    }
    appendEvent(localAlias, EventSeverity::info, "正在重启 Tailscale 网络栈", "tailscale down && tailscale up");
    showToast("正在重启 Tailscale，约 5~10 秒恢复...", false);

    const double pause = timings().tailscaleRestartPause;
    // Both commands run untimed on a thread of their own (up may wait for a
    // login); quitting never waits for them.
    runInBackground(
        replyChannel(),
        [tool = *path, pause] {
            // Up runs even when down failed, after the pause. The failures of both are gathered,
            // down first.
            const ProcessResult down = TailscaleService::runStackCommand(tool, TailscaleService::StackCommand::down);
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            const ProcessResult up = TailscaleService::runStackCommand(tool, TailscaleService::StackCommand::up);
            std::vector<std::string> failures;
            if (auto failure = stackCommandFailure("down", down))
                failures.push_back(*failure);
            if (auto failure = stackCommandFailure("up", up))
                failures.push_back(*failure);
            return failures;
        },
        [this](std::vector<std::string> failures) {
            // No failures means both commands started and exited with 0 without being killed by a
            // signal.
            if (failures.empty()) {
                appendEvent(localAlias, EventSeverity::success, "Tailscale 网络栈已重启", "正在重新执行 netcheck 与节点探测");
                showToast("Tailscale 已重启完成", false);
            } else {
                const std::string detail = text::join(failures, " · ");
                appendEvent(localAlias, EventSeverity::error, "Tailscale 网络栈重启失败", detail);
                showToast("Tailscale 重启失败: " + detail, true);
            }
            // Whatever happened, the tailnet may look different now.
            refreshAll(false);
        });
}

// --- Copies -----------------------------------------------------------------------------------

void StoreActions::copySSHDiagnostics(const SSHHostConfig& requested)
{
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    // The command is built from the primary alias of the current record, not from the record
    // passed in.
    copyText(Launchers::diagnosticCommand(host->primaryAlias()));
    showToast("已复制 SSH 详细诊断命令", false);
}

void StoreActions::copyToClipboard(const std::string& text, const std::string& label)
{
    copyText(text);
    showToast(label, false);
}

void StoreActions::copyTelemetryReport()
{
    // The report is put together on the main thread from the state as it is now.
    TelemetryDumpReport report;
    report.generatedAt = now();
    report.sshConfigPath = paths().sshConfigPath;
    report.macPublicKey = m_state.macPublicKey();
    report.tailscale = m_state.tailscale();
    report.network = m_state.network();
    report.hosts = m_state.hosts();
    // Probes go in the map's order of host ids; the ids themselves are left out.
    for (const auto& [hostID, probe] : m_state.probesByHostID())
        report.probes.push_back(probe);

    std::string text;
    try {
        // The dump's form, without the line end the dump prints after it.
        text = encodeJson(Json(report), JsonStyle::prettyEscapedSlashes);
    } catch (const std::exception&) {
        // A throw is folded into empty text, so the single check below handles both ways of
        // failing.
        text.clear();
    }
    // Nothing is copied when the text is empty or is not valid UTF-8.
    if (text.empty() || !text::isValidUTF8(text)) {
        showToast("生成诊断报告失败", true);
        return;
    }
    copyText(text);
    showToast("已复制完整诊断 JSON", false);
}

} // namespace tw
