// Remote metrics and commands: one fetch and one command at a time, for all hosts together.

#include "Store/AppStore.h"

#include "Common/BackgroundWork.h"

#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Remote/RemoteCommandService.h"

namespace tw {

namespace {

// Most results kept per host. Newest come first, so a thirteenth result pushes out the oldest.
constexpr std::size_t commandHistoryLimit = 12;

} // namespace

void AppStore::refreshSystemMetrics(const SSHHostConfig& requested, bool silent)
{
    // The host is looked up again by id, so a host that was removed since the caller read it ends
    // the call with no message.
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    // Tested and set before anything waits, so two requests never both pass.
    if (m_isFetchingMetrics)
        return;
    setIsFetchingMetrics(true);

    // Timeout and path are copied here, so the background job reads nothing from the store.
    const double timeout = timings().metricsFetchTimeout;
    const std::string configPath = paths().sshConfigPath;
    runInBackground(
        m_replyChannel,
        [host = *host, timeout, configPath] {
            return RemoteCommandService::fetchSystemMetrics(host, timeout, configPath);
        },
        [this, hostID = host->id, silent](RemoteSystemMetrics metrics) {
            // Stored under the host it was started for, even after a switch.
            setMetrics(hostID, metrics);
            setIsFetchingMetrics(false);
            // A silent fetch still stores its result and clears the flag. Only the toast is
            // skipped.
            if (silent)
                return;
            if (metrics.errorMessage)
                showToast("指标抓取失败: " + *metrics.errorMessage, true);
            else
                showToast("已刷新远程系统指标", false);
        });
}

void AppStore::runQuickCommand(const SSHHostConfig& requested, const std::string& command, const std::string& title)
{
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    // One command runs at a time across all hosts. A second request is turned away with a toast,
    // not queued.
    if (m_runningCommandKey) {
        showToast("上一条命令仍在执行，请稍候", true);
        return;
    }
    // The key is the command text. The reply below clears it whether the command succeeded or
    // failed.
    setRunningCommandKey(command);

    const double timeout = timings().remoteCommandTimeout;
    const std::string configPath = paths().sshConfigPath;
    runInBackground(
        m_replyChannel,
        [host = *host, command, timeout, configPath] {
            return RemoteCommandService::runCommand(host, command, timeout, configPath);
        },
        [this, hostID = host->id, alias = host->primaryAlias(), title](RemoteCommandResult result) {
            std::vector<RemoteCommandResult> history;
            if (const auto found = m_commandResultsByHostID.find(hostID); found != m_commandResultsByHostID.end())
                history = found->second;
            // The new result goes to the front, and the list is then cut from the back to
            // commandHistoryLimit.
            history.insert(history.begin(), result);
            if (history.size() > commandHistoryLimit)
                history.resize(commandHistoryLimit);
            setCommandResults(hostID, std::move(history));
            setRunningCommandKey(std::nullopt);

            // A timeout or any nonzero exit code counts as a failure.
            const bool failed = result.timedOut || result.exitCode != 0;
            // The detail shows the exit code and the duration in seconds with one decimal. For
            // example, exit 0 with durationMs 2400 gives "exit 0 · 2.4s".
            appendEvent(alias, failed ? EventSeverity::warning : EventSeverity::success,
                        "远程命令「" + title + "」" + (failed ? "执行异常" : "执行成功"),
                        text::format("exit %d · %.1fs", static_cast<int>(result.exitCode), result.durationMs / 1000.0));
            // Only failures raise a toast. A success is recorded in the event log alone.
            if (failed)
                showToast("命令执行异常 (exit " + std::to_string(result.exitCode) + ")", true);
        });
}

} // namespace tw
