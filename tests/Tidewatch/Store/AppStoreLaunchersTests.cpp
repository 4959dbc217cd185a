// The store's launchers: the terminal launcher file, the editors with their
// fall-backs, the remote desktop and the Tailscale app, with the recording
// desktop and, where the answer of a real opener matters, the Linux layer
// with a stand-in xdg-open.

#include "ActionTestSupport.h"

#include "Store/Launchers.h"
#include "Platform/LinuxPlatformActions.h"

#include "TidewatchCore/Model/TextUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace tw::test {
namespace {

std::string launcherHostBlock(const std::string& alias, const std::string& user = "", const std::string& hostName = "127.0.0.1")
{
    std::string block = "Host " + alias + "\n    HostName " + hostName + "\n    Port 1\n";
    if (!user.empty())
        block += "    User " + user + "\n";
    return block + "\n";
}

class AppStoreLaunchers : public ActionTest {
protected:
    std::unique_ptr<AppStore> store;
    std::unique_ptr<ToastRecorder> toasts;
    TempDir tools;

    // Replacing the store also replaces the recorder, so every call starts with an empty toast
    // list; loops rely on this to get fresh toasts per case.
    void open()
    {
        store = makeStore();
        toasts = std::make_unique<ToastRecorder>(*store);
    }

    // Copies the whole settings value and writes it back, so only the editor changes; needs a
    // store from open().
    void useEditor(PreferredEditor editor)
    {
        TidewatchSettings settings = store->settings();
        settings.preferredEditor = editor;
        store->setSettings(settings);
    }

    // A stand-in `code` that appends its arguments (one call a line) and then
    // behaves as told.
    void installCode(const std::string& then = "exit 0\n")
    {
        // Each run prints every argument followed by '|' and then a newline, so `code --a b` adds
        // the line "--a|b|"; the `then` tail sets the exit status, and mode 0755 makes the script
        // runnable.
        ASSERT_TRUE(tools.write("bin/code",
                                "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + tools.file("code.calls") + "'\necho >> '"
                                    + tools.file("code.calls") + "'\n" + then,
                                0755));
        // Tests call this before open(), so a store made afterwards sees the tool folder.
        rig.environment.toolSearchPath = tools.file("bin");
    }
    std::vector<std::string> codeCalls() const
    {
        // A missing calls file reads as empty; the final newline leaves an empty last line, which
        // is dropped so the size equals the number of runs.
        auto calls = text::lines(tools.read("code.calls").value_or(""));
        if (!calls.empty() && calls.back().empty())
            calls.pop_back();
        return calls;
    }
};

// --- Terminal -------------------------------------------------------------------------------------

TEST_F(AppStoreLaunchers, TheTerminalGetsTheLauncherWrittenUnderTheDataFolder)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("win-pc", "Administrator")));
    open();
    store->openTerminalSSH(hostNamed(*store, "win-pc"));

    // The launcher name is tidewatch-terminal- plus the alias plus .command, under the data folder
    // taken from XDG_DATA_HOME.
    const std::string path = std::string(std::getenv("XDG_DATA_HOME")) + "/Tidewatch/launchers/tidewatch-terminal-win-pc.command";
    ASSERT_EQ(rig.platform->terminalScripts, std::vector<QString>{QString::fromStdString(path)});
    // Owner-only read, write and execute.
    EXPECT_EQ(fileMode(path), 0700);
    // The script clears, announces the target, runs ssh with forwardings cleared and the alias
    // single-quoted, then replaces itself with the account's login shell so the window stays
    // usable.
    EXPECT_EQ(readFile(path), std::optional<std::string>(
                                  "#!/bin/sh\nclear\necho \"🔗 Tidewatch 正在连接 win-pc (Administrator@127.0.0.1)...\"\n"
                                  "/usr/bin/ssh -o ClearAllForwardings=yes 'win-pc'\necho \"\"\n"
                                  "echo \"[SSH 会话已结束，可关闭窗口或按任意键返回 Shell]\"\nexec "
                                  + Launchers::accountLoginShell() + " -l"));
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已在终端打开 ssh win-pc", false}}));
}

TEST_F(AppStoreLaunchers, TerminalFailuresAreErrors)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("box")));
    open();
    // The platform's failure text is appended after the toast's error prefix.
    rig.platform->openInTerminalResult = PlatformActionResult::failure(QStringLiteral("未找到终端模拟器"));
    store->openTerminalSSH(hostNamed(*store, "box"));
    EXPECT_EQ(toasts->last(), (Toast{"打开终端失败: 未找到终端模拟器", true}));

    // The launcher folder cannot be made: nothing is opened.
    rig.platform->terminalScripts.clear();
    // Putting a plain file where the Tidewatch folder belongs makes creating the launchers folder
    // beneath it fail.
    removeTree(std::string(std::getenv("XDG_DATA_HOME")) + "/Tidewatch");
    ASSERT_TRUE(writeFile(std::string(std::getenv("XDG_DATA_HOME")) + "/Tidewatch", "a file"));
    store->openTerminalSSH(hostNamed(*store, "box"));
    ASSERT_TRUE(toasts->last());
    EXPECT_TRUE(toasts->last()->isError);
    // rfind with position 0 is a starts-with test; the text after the prefix comes from the system
    // and is not fixed.
    EXPECT_EQ(toasts->last()->text.rfind("生成终端启动脚本失败: ", 0), 0u) << toasts->last()->text;
    EXPECT_TRUE(rig.platform->terminalScripts.empty());
}

// An alias ssh would read differently from what the file says is refused
// before any launcher is written.
TEST_F(AppStoreLaunchers, TheTerminalRefusesAnAliasTheBackgroundRunsRefuse)
{
    // The explicit length 9 keeps the embedded NUL; without it the string would stop at "evil".
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock(std::string("evil\0good", 9))));
    open();
    // Confirms the parser kept the whole alias, so the refusal below comes from the launcher and
    // not from parsing.
    ASSERT_EQ(store->hosts().size(), 1u);
    ASSERT_EQ(store->hosts()[0].primaryAlias(), std::string("evil\0good", 9));
    store->openTerminalSSH(store->hosts()[0]);

    EXPECT_TRUE(rig.platform->terminalScripts.empty());
    // The launchers folder does not even exist, showing the check runs before anything is written.
    EXPECT_FALSE(pathExists(std::string(std::getenv("XDG_DATA_HOME")) + "/Tidewatch/launchers"));
    ASSERT_TRUE(toasts->last());
    EXPECT_TRUE(toasts->last()->isError);
    EXPECT_EQ(toasts->last()->text.rfind("生成终端启动脚本失败: ", 0), 0u) << toasts->last()->text;
}

// --- Editors ------------------------------------------------------------------------------------------

TEST_F(AppStoreLaunchers, VSCodeWithItsToolAndRemoteSSHOpensTheFolder)
{
    installCode();
    // A folder named like an installed extension is enough for the store to skip the install step.
    ASSERT_TRUE(makeDirectories(home.file(".vscode/extensions/ms-vscode-remote.remote-ssh-0.110.1")));
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("win-pc")));
    open();
    SSHHostConfig host = hostNamed(*store, "win-pc");
    // The Windows hint turns the remote folder into /C:/Users/Administrator; the host is saved and
    // settled so hostNamed returns the changed copy.
    host.isWindowsHint = true;
    store->saveHost(host);
    settle(*store);
    // Drops toasts caused by the save so only the open's toasts are compared.
    toasts->toasts.clear();

    store->openInEditor(hostNamed(*store, "win-pc"));
    // The toast is there at once while the tool runs in the background, hence the wait for its
    // call.
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已在 VS Code 打开远程目录 /C:/Users/Administrator", false}}));
    ASSERT_TRUE(spinUntil([&] { return codeCalls().size() == 1; }, 5000));
    EXPECT_EQ(codeCalls()[0], "--folder-uri|vscode-remote://ssh-remote+win-pc/C:/Users/Administrator|");
    // Waits past the tool's exit to show that no error toast and no URL fallback follow a
    // successful run.
    spinFor(1200);
    EXPECT_EQ(toasts->toasts.size(), 1u);
    EXPECT_TRUE(rig.platform->openedUrls.empty());
}

TEST_F(AppStoreLaunchers, VSCodeWithoutRemoteSSHInstallsItFirst)
{
    installCode();
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("box", "deploy")));
    open();
    store->openInEditor(hostNamed(*store, "box"));
    // The install toast comes first; the tool is then run twice, install before open, as the calls
    // file order shows.
    EXPECT_EQ(toasts->toasts.front(), (Toast{"正在为 VS Code 安装 Remote-SSH 并打开...", false}));
    ASSERT_TRUE(spinUntil([&] { return toasts->toasts.size() == 2; }));
    EXPECT_EQ(toasts->toasts[1], (Toast{"已打开 VS Code 远程工作区", false}));
    ASSERT_TRUE(spinUntil([&] { return codeCalls().size() == 2; }, 5000));
    EXPECT_EQ(codeCalls(), (std::vector<std::string>{"--install-extension|ms-vscode-remote.remote-ssh|",
                                                     "--folder-uri|vscode-remote://ssh-remote+box/home/deploy|"}));
}

TEST_F(AppStoreLaunchers, AVSCodeToolThatFailsIsReported)
{
    // The tool exits 1 on every run, so the second toast must be an error.
    installCode("exit 1\n");
    ASSERT_TRUE(makeDirectories(home.file(".vscode/extensions/ms-vscode-remote.remote-ssh-0.110.1")));
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("box", "deploy")));
    open();
    store->openInEditor(hostNamed(*store, "box"));
    ASSERT_TRUE(spinUntil([&] { return toasts->toasts.size() == 2; }));
    EXPECT_TRUE(toasts->toasts[1].isError);
    EXPECT_EQ(toasts->toasts[1].text.rfind("打开 VS Code 失败: ", 0), 0u) << toasts->toasts[1].text;
}

TEST_F(AppStoreLaunchers, EditorsWithoutTheToolOpenTheirUrlElseCopyTheCommand)
{
    struct Case {
        PreferredEditor editor;
        std::string url;
        std::string toast;
    };
    // Each editor has its own URL scheme, but all share the /home/deploy folder taken from User
    // deploy.
    const Case cases[] = {
        {PreferredEditor::vscode, "vscode://vscode-remote/ssh-remote+box/home/deploy", "正在 VS Code 打开远程工作区"},
        {PreferredEditor::cursor, "cursor://vscode-remote/ssh-remote+box/home/deploy", "正在 Cursor 打开远程工作区"},
        {PreferredEditor::antigravity, "antigravity://vscode-remote/ssh-remote+box/home/deploy",
         "正在 Antigravity 打开远程工作区"},
    };
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("box", "deploy")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Every editor is tried with the URL opener succeeding and failing, on a freshly opened
        // store each time.
        for (const bool opens : {true, false}) {
            open();
            useEditor(c.editor);
            rig.platform->openedUrls.clear();
            rig.platform->copiedTexts.clear();
            rig.platform->openUrlSucceeds = opens;
            store->openInEditor(hostNamed(*store, "box"));
            ASSERT_TRUE(spinUntil([&] { return !toasts->toasts.empty(); }));
            // The URL is tried in both branches; only the outcome differs.
            EXPECT_EQ(rig.platform->openedUrls, std::vector<QUrl>{QUrl(QString::fromStdString(c.url))});
            if (opens) {
                EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{c.toast, false}}));
                EXPECT_TRUE(rig.platform->copiedTexts.empty());
            } else {
                // The VS Code command, whichever editor was chosen.
                EXPECT_EQ(rig.platform->copiedTexts,
                          std::vector<QString>{QStringLiteral("code --folder-uri vscode-remote://ssh-remote+box/home/deploy")});
                EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已复制 Remote-SSH 打开命令", false}}));
            }
        }
    }
}

TEST_F(AppStoreLaunchers, TheRemoteFolderUsesTheLocalAccountAndTheMatchedPeer)
{
    // A host without user: the local account's name; a peer running macOS: /Users/.
    tailscale.on("status", {R"({"BackendState":"Running","Self":{"ID":"s","HostName":"me","DNSName":"me.ts.net.",)"
                            R"("TailscaleIPs":["100.64.0.1"],"Online":true},"Peer":{"p":{"ID":"p","HostName":"Air",)"
                            R"("DNSName":"air.ts.net.","OS":"macOS","TailscaleIPs":["127.0.0.5"],"Online":true}}})"});
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("air", "", "127.0.0.5") + launcherHostBlock("box")));
    open();
    bool finished = false;
    // The refresh runs the status call that supplies the peer list; the callback flags completion,
    // allowed up to 20 s.
    store->refreshAll(false, [&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }, 20000));

    store->openInEditor(hostNamed(*store, "air"));
    // Waiting for air's toast before opening box keeps the two URLs in a known order.
    ASSERT_TRUE(spinUntil([&] { return !toasts->toasts.empty(); }));
    store->openInEditor(hostNamed(*store, "box"));
    ASSERT_TRUE(spinUntil([&] {
        // The URLs are recorded from a worker thread, so the list is read under its mutex.
        std::lock_guard lock(rig.platform->urlMutex);
        return rig.platform->openedUrls.size() == 2;
    }));
    // Neither host has a User line, so both folders use the local account name.
    const std::string user = Launchers::localUserName();
    EXPECT_EQ(rig.platform->openedUrls,
              (std::vector<QUrl>{QUrl(QString::fromStdString("vscode://vscode-remote/ssh-remote+air/Users/" + user)),
                                 QUrl(QString::fromStdString("vscode://vscode-remote/ssh-remote+box/home/" + user))}));
}

// --- Remote desktop and Tailscale --------------------------------------------------------------------------

TEST_F(AppStoreLaunchers, RemoteDesktopOpensTheRdpUrlThroughXdgOpenElseCopiesTheAddress)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("win-pc")));
    struct Case {
        int opener; // xdg-open's exit status; -1: no xdg-open
        bool opened;
    };
    // Exit 0 counts as opened; exit 3 and a missing xdg-open both fall back to copying the
    // address.
    for (const Case c : {Case{0, true}, Case{3, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.opener);
        // A new, empty folder per case; without a script the search path finds no opener.
        TempDir bin;
        if (c.opener >= 0) {
            ASSERT_TRUE(bin.write("xdg-open",
                                  "#!/bin/sh\nprintf '%s' \"$1\" > '" + bin.file("url") + "'\nexit "
                                      + std::to_string(c.opener) + "\n",
                                  0755));
        }
        // The real Linux layer replaces the recording desktop for this test, searching only the
        // temp folder.
        LinuxPlatformActions::Options options;
        options.searchPath = bin.path();
        options.urlOpenerGraceSeconds = 60; // the opener ends on its own; its exit decides
        auto desktop = std::make_shared<LinuxPlatformActions>(options);
        rig.environment.platform = desktop;
        open();
        // No remote desktop client is found, so the rdp URL path is taken.
        EXPECT_FALSE(store->hasUURemoteApp());

        store->openRemoteDesktop(hostNamed(*store, "win-pc"));
        // Up to 120 s, beyond the 60 s grace, so the opener's exit status decides and not the
        // grace limit.
        ASSERT_TRUE(spinUntil([&] { return !toasts->toasts.empty(); }, 120000));
        if (c.opener >= 0) {
            // The script saved its first argument; the URL carries the host's address with port
            // 3389.
            EXPECT_EQ(bin.read("url"), std::optional<std::string>("rdp://full%20address=s:127.0.0.1:3389"));
        }
        EXPECT_EQ(toasts->toasts, (std::vector<Toast>{c.opened ? Toast{"正在打开 RDP 远程桌面", false}
                                                                : Toast{"已复制 Windows RDP 地址", false}}));
        // Drops the store before the next case replaces the platform.
        store.reset();
    }
}

TEST_F(AppStoreLaunchers, RemoteDesktopFallsBackToTheAddressOnTheClipboard)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("win-pc")));
    open();
    // The recording desktop reports the URL as not opened, forcing the clipboard fallback.
    rig.platform->openUrlSucceeds = false;
    store->openRemoteDesktop(hostNamed(*store, "win-pc"));
    ASSERT_TRUE(spinUntil([&] { return !toasts->toasts.empty(); }));
    EXPECT_EQ(rig.platform->copiedTexts, std::vector<QString>{QStringLiteral("127.0.0.1:3389")});
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已复制 Windows RDP 地址", false}}));
}

TEST_F(AppStoreLaunchers, RemoteDesktopStartsTheInstalledClientElseFallsBack)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("win-pc")));
    open();
    EXPECT_FALSE(store->hasUURemoteApp());
    // The client is set after open() and hasUURemoteApp turns true, so the check reads the
    // platform each time.
    rig.platform->installedRemoteDesktop = RemoteDesktopClient{QStringLiteral("Remmina"), QStringLiteral("/usr/bin/remmina")};
    EXPECT_TRUE(store->hasUURemoteApp());

    store->openRemoteDesktop(hostNamed(*store, "win-pc"));
    // The client is started with its name and host:3389, and the toast follows at once.
    EXPECT_EQ(rig.platform->remoteDesktopLaunches,
              (std::vector<std::pair<QString, QString>>{{QStringLiteral("Remmina"), QStringLiteral("127.0.0.1:3389")}}));
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已启动 Remmina 远程桌面", false}}));

    // A client that does not start leaves the rdp URL (which the recording desktop cannot hold), then the address.
    rig.platform->openRemoteDesktopResult = PlatformActionResult::failure(QStringLiteral("exit 1"));
    store->openRemoteDesktop(hostNamed(*store, "win-pc"));
    ASSERT_TRUE(spinUntil([&] { return toasts->toasts.size() == 2; }));
    EXPECT_EQ(rig.platform->remoteDesktopLaunches.size(), 2u);
    // Only the failed launch copied anything; the first successful launch copied nothing.
    EXPECT_EQ(rig.platform->copiedTexts, std::vector<QString>{QStringLiteral("127.0.0.1:3389")});
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已启动 Remmina 远程桌面", false},
                                                   {"已复制 Windows RDP 地址", false}}));
}

TEST_F(AppStoreLaunchers, AnOpenerThatTakesItsTimeNeverHoldsUpTheMainThread)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("win-pc", "deploy")));
    open();
    // A shared future lets the copied lambda block on the worker until the test releases it;
    // waiting counts entries.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    rig.platform->whileOpening = [released, &waiting] {
        ++waiting;
        released.wait();
    };

    // The call comes back while the opener is still held.
    store->openInEditor(hostNamed(*store, "win-pc"));
    // The opener has been entered but no toast or copy yet, so results are reported only after it
    // answers.
    ASSERT_TRUE(spinUntil([&] { return waiting == 1; }));
    EXPECT_TRUE(toasts->toasts.empty());
    EXPECT_TRUE(rig.platform->copiedTexts.empty());

    // Releasing the worker lets its answer reach the store and produce the toast.
    release.set_value();
    ASSERT_TRUE(spinUntil([&] { return !toasts->toasts.empty(); }));
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"正在 VS Code 打开远程工作区", false}}));
}

TEST_F(AppStoreLaunchers, AnAnswerForAStoreThatIsGoneIsDropped)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("win-pc")));
    open();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> opening{false};
    rig.platform->whileOpening = [released, &opening] {
        opening = true;
        released.wait();
    };
    // A failed open would normally copy the command, which is what the check below looks for.
    rig.platform->openUrlSucceeds = false;
    store->openInEditor(hostNamed(*store, "win-pc"));
    ASSERT_TRUE(spinUntil([&] { return opening.load(); }));
    // Destroys the store while the worker is still blocked in the opener.
    store.reset();
    // The worker reports back after the store is gone: nothing may run for it.
    release.set_value();
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(rig.platform->urlMutex);
        return rig.platform->openedUrls.size() == 1;
    }));
    // A short pause gives any stray report time to run before checking the clipboard.
    spinFor(100);
    EXPECT_TRUE(rig.platform->copiedTexts.empty());
}

TEST_F(AppStoreLaunchers, TheTailscaleAppIsAbsentSoTheInstallCommandIsCopied)
{
    // No ssh config is needed; the recording desktop has no Tailscale app.
    open();
    store->openTailscaleApp();
    EXPECT_EQ(rig.platform->copiedTexts,
              std::vector<QString>{QStringLiteral("curl -fsSL https://tailscale.com/install.sh | sh")});
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已复制 Tailscale 安装命令 (curl)", false}}));
    // Nothing is launched when the app is absent.
    EXPECT_TRUE(rig.platform->openedApplications.empty());
}

TEST_F(AppStoreLaunchers, AHostThatIsGoneLaunchesNothing)
{
    ASSERT_TRUE(home.write(".ssh/config", launcherHostBlock("box")));
    open();
    SSHHostConfig gone = hostNamed(*store, "box");
    // Only the id changes, and that alone stops all three launchers.
    gone.id = Uuid::generate();
    store->openTerminalSSH(gone);
    store->openInEditor(gone);
    store->openRemoteDesktop(gone);
    // Gives any background work time to report before checking that nothing happened.
    spinFor(100);
    EXPECT_TRUE(toasts->toasts.empty());
    EXPECT_TRUE(rig.platform->terminalScripts.empty());
    EXPECT_TRUE(rig.platform->openedUrls.empty());
    EXPECT_TRUE(rig.platform->copiedTexts.empty());
}

} // namespace
} // namespace tw::test
