// Handing a host over to another program: a terminal login, an editor's
// remote workspace, a remote desktop, the Tailscale app. Each falls back to
// copying what the user can paste.

#include "Store/StoreActions.h"

#include "Common/BackgroundWork.h"
#include "Store/Launchers.h"

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Process/DetachedProcess.h"
#include "TidewatchCore/Process/SubprocessEnv.h"

#include <QPointer>

namespace tw {

namespace {

// How long a started tool is watched for a failure it reports at once.
constexpr double toolStartGraceSeconds = 1.0;

// Only called for a failed outcome. A tool that never started gives its launch error alone;
// otherwise the path comes with the signal or, failing that, the exit code.
std::string describeToolFailure(const std::string& path, const DetachedProcess::Outcome& outcome)
{
    if (!outcome.launched)
        return outcome.launchError;
    if (outcome.terminationSignal != 0)
        return path + " 被信号 " + std::to_string(outcome.terminationSignal) + " 终止";
    return path + " 退出码 " + std::to_string(outcome.exitCode);
}

} // namespace

std::string StoreActions::toolSearchPath() const
{
    // An explicitly configured search path wins. Otherwise PATH from the cleaned current
    // environment is used, or the fixed search path when that has none.
    if (environment().toolSearchPath)
        return *environment().toolSearchPath;
    const Environment environment = SubprocessEnv::cleanEnvironment(currentEnvironment());
    const auto path = environment.find("PATH");
    return path == environment.end() ? std::string(SubprocessEnv::fixedSearchPath) : path->second;
}

// --- Terminal ---------------------------------------------------------------------------

void StoreActions::openTerminalSSH(const SSHHostConfig& requested)
{
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    const std::string alias = host->primaryAlias();
    // An alias the launcher refuses stops the action before any script is written.
    if (const auto refusal = Launchers::launcherAliasRefusal(alias)) {
        showToast("生成终端启动脚本失败: " + *refusal, true);
        return;
    }
    const std::string script =
        Launchers::launcherScript(sshHost(*host), Launchers::LauncherScriptOptions{.loginShell = Launchers::accountLoginShell()});
    // The script is written before the platform is checked, so it is on disk even when no terminal
    // can be opened.
    const auto written = Launchers::writeLauncher(Launchers::launcherFolder(paths().dataDirectory),
                                                  Launchers::launcherFileName(alias), script);
    if (!written.succeeded) {
        showToast("生成终端启动脚本失败: " + written.errorDescription, true);
        return;
    }
    if (!environment().platform) {
        showToast("打开终端失败: 没有可用的桌面环境", true);
        return;
    }
    // The answer may arrive after the actions are gone. The QPointer is null by then, and the
    // callback returns without touching this.
    const QPointer<QObject> alive(&m_alive);
    environment().platform->openInTerminal(QString::fromStdString(written.path),
                                           [this, alive, alias](const PlatformActionResult& result) {
                                               if (!alive)
                                                   return;
                                               if (result.succeeded)
                                                   showToast("已在终端打开 ssh " + alias, false);
                                               else
                                                   showToast("打开终端失败: " + result.errorDescription.toStdString(),
                                                             true);
                                           });
}

// --- Editors ----------------------------------------------------------------------------

void StoreActions::openInEditor(const SSHHostConfig& requested)
{
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    const std::string alias = host->primaryAlias();
    // The remote folder depends on the host, on the Tailscale peer it matches (if any) and on the
    // local user name.
    const Launchers::RemoteFolder folder = Launchers::remoteFolder(
        sshHost(*host), ConnectionProbeService::matchTailscalePeer(sshHost(*host), m_state.tailscale()), Launchers::localUserName());
    const PreferredEditor editor = m_state.settings().preferredEditor;

    // Only a VS Code preference with a CLI found takes this branch. VS Code without a CLI, and
    // every other editor, fall through to the URL below.
    if (editor == PreferredEditor::vscode) {
        if (const auto cli = Launchers::findVSCodeCLI(toolSearchPath(), environment().vscodeCLICandidates)) {
            const std::string uri = Launchers::vscodeFolderURI(alias, folder);
            // With Remote-SSH already in the extensions folder, the folder opens at once and
            // nothing is installed.
            if (Launchers::hasRemoteSSHExtension(Launchers::vscodeExtensionsFolder(homeDirectory()))) {
                launchCodeCLI(*cli, {"--folder-uri", uri});
                showToast("已在 VS Code 打开远程目录 " + folder.path(), false);
                return;
            }
            showToast("正在为 VS Code 安装 Remote-SSH 并打开...", false);
            DetachedProcess::Spec install;
            install.executable = *cli;
            install.arguments = {"--install-extension", Launchers::remoteSSHExtensionID};
            install.inheritStandardInput = true;
            // The install runs in the background, and only its outcome reaches the callback. That
            // callback captures this directly and is not guarded by m_alive.
            runInBackground(
                replyChannel(), [install] { return DetachedProcess::run(install); },
                [this, cli = *cli, uri](DetachedProcess::Outcome outcome) {
                    // The folder is opened whatever the install said: the
                    // extension may well be there by another way.
                    launchCodeCLI(cli, {"--folder-uri", uri});
                    if (outcome.succeeded())
                        showToast("已打开 VS Code 远程工作区", false);
                    else
                        showToast("安装 Remote-SSH 扩展失败: " + describeToolFailure(cli, outcome), true);
                });
            return;
        }
    }

    // The URL is handed to the desktop's opener. When that is refused, the Remote-SSH command is
    // copied for the user to paste.
    const std::string url = Launchers::editorURL(editor, alias, folder);
    openURLThen(url, [this, editor, alias, folder](bool opened) {
        if (opened) {
            // The toast names the editor by its raw value.
            showToast("正在 " + std::string(rawValue(editor)) + " 打开远程工作区", false);
            return;
        }
        copyText(Launchers::copiedEditorCommand(alias, folder));
        showToast("已复制 Remote-SSH 打开命令", false);
    });
}

void StoreActions::openURL(const std::string& url)
{
    const QPointer<QObject> alive(&m_alive);
    openURLThen(url, [this, alive, url](bool opened) {
        // Only a refusal shows anything, and only while the actions still exist.
        if (alive && !opened)
            showToast("无法打开 " + url, true);
    });
}

void StoreActions::openURLThen(const std::string& url, std::function<void(bool opened)> done)
{
    const std::shared_ptr<PlatformActions> platform = environment().platform;
    // A missing platform or a malformed URL calls done(false) at once on the caller's thread, so
    // the caller's fallback runs before this returns.
    if (!platform || !Launchers::isWellFormedURL(url)) {
        done(false);
        return;
    }
    // Handing a URL over can take the opener's whole grace time; the answer
    // comes back through the reply channel, so it is dropped once the store is gone.
    runInBackground(
        replyChannel(), [platform, text = QString::fromStdString(url)] { return platform->openUrlText(text); },
        [done = std::move(done)](bool opened) { done(opened); });
}

void StoreActions::launchCodeCLI(const std::string& path, const std::vector<std::string>& arguments)
{
    DetachedProcess::Spec spec;
    spec.executable = path;
    spec.arguments = arguments;
    // The tool gets this program's standard input, as the extension install does.
    spec.inheritStandardInput = true;
    // Never waited for beyond a short watch, and the watch runs off the main thread.
    runInBackground(
        replyChannel(), [spec] { return DetachedProcess::start(spec, toolStartGraceSeconds); },
        [this, path](DetachedProcess::Outcome outcome) {
            // Success is silent, because the caller shows its own toast.
            if (!outcome.succeeded())
                showToast("打开 VS Code 失败: " + describeToolFailure(path, outcome), true);
        });
}

// --- Remote desktop and Tailscale ------------------------------------------------------------

bool StoreActions::hasUURemoteApp() const
{
    // The platform is asked each time, so a client installed or removed since is seen.
    return environment().platform && environment().platform->remoteDesktopClient().has_value();
}

void StoreActions::openRemoteDesktop(const SSHHostConfig& requested)
{
    const auto host = currentHost(requested.id);
    if (!host)
        return;
    const std::string hostName = sshHost(*host).hostName;
    const QPointer<QObject> alive(&m_alive);
    // The rdp URL, then the address: without a client, or when it does not start.
    const auto fallBack = [this, alive, hostName] {
        if (!alive)
            return;
        openURLThen(Launchers::rdpURL(hostName), [this, alive, hostName](bool opened) {
            if (!alive)
                return;
            if (opened) {
                showToast("正在打开 RDP 远程桌面", false);
                return;
            }
            copyText(Launchers::rdpClipboardText(hostName));
            showToast("已复制 Windows RDP 地址", false);
        });
    };
    // Without a platform there is no client, and the fallback runs at once.
    const auto client = environment().platform ? environment().platform->remoteDesktopClient() : std::nullopt;
    if (!client) {
        fallBack();
        return;
    }
    // The name is copied out now, so the callback does not reach back into the client.
    const std::string name = client->name.toStdString();
    environment().platform->openRemoteDesktop(
        *client, QString::fromStdString(Launchers::rdpClipboardText(hostName)),
        [this, alive, name, fallBack](const PlatformActionResult& result) {
            if (!alive)
                return;
            if (result.succeeded)
                showToast("已启动 " + name + " 远程桌面", false);
            else
                fallBack();
        });
}

void StoreActions::openTailscaleApp()
{
    // Linux has no Tailscale application to start: the install command it is.
    copyText(Launchers::tailscaleInstallCommand);
    // This is never an error toast, even when no platform was there to take the copy.
    showToast("已复制 Tailscale 安装命令 (curl)", false);
}

} // namespace tw
