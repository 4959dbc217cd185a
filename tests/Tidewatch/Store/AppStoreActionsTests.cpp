// The network, Wake-on-LAN and repair actions and the diagnostic copies,
// with the stand-in Tailscale tool, real sockets in a temporary ~/.ssh and
// Wake-on-LAN inside a network namespace of the test's own.

#include "ActionTestSupport.h"

#include "support/LoopbackServer.h"
#include "support/NetNamespace.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Probe/HostMetaStore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tw::test {
namespace {

std::string hostBlockAt(const std::string& alias, const std::string& hostName)
{
    return "Host " + alias + "\n    HostName " + hostName + "\n    Port 1\n\n";
}

// A listening Unix socket at path, as a ControlMaster leaves one behind.
int makeSocketAt(const std::string& path)
{
    // SOCK_CLOEXEC keeps this descriptor out of any process the store starts, such as the tool it
    // runs during the test.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised, so copying at most size - 1 bytes leaves a terminating NUL;
    // a longer path is cut short rather than overflowing.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // bind is what creates the file at path with the socket file type, and that type is all
    // isSocket and the cleanup look at.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot make a socket at " << path << ": " << std::strerror(errno);
        return -1;
    }
    // The caller owns the returned descriptor and closes it once its checks are done.
    return fd;
}

// Uses lstat rather than stat, so a symlink that points at a socket reports false; this is how the
// cleanup test tells a link apart from its target.
bool isSocket(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Adds nothing to ActionTest; the tests use its tailscale tool, home, rig, makeStore, spin and
// lookup helpers.
class AppStoreActions : public ActionTest {};

// --- Tailscale ping ------------------------------------------------------------------------

TEST_F(AppStoreActions, PingWithoutHostsDoesNothing)
{
    // The tool is set up to answer, so a zero call count below shows the store never ran ping,
    // rather than that ping failed.
    tailscale.on("ping", {"pong from x (100.64.0.7) via 1.2.3.4:41641 in 3ms\n"});
    auto store = makeStore();
    ToastRecorder toasts(*store);
    store->pingTailscaleForSelected();
    // Gives any asynchronous work time to show up as a toast, an event or a tool call before the
    // checks.
    spinFor(300);
    EXPECT_TRUE(toasts.toasts.empty());
    EXPECT_TRUE(store->events().empty());
    EXPECT_EQ(callsOf(tailscale, "ping"), 0u);
}

TEST_F(AppStoreActions, PingLogsAndToastsItsOutcomeThenProbes)
{
    // Each case pairs a tool response with the expected outcome; summary doubles as the
    // SCOPED_TRACE label.
    struct Case {
        FakeTailscale::Response response;
        bool success;
        std::string summary;
    };
    // The success output is expected without its trailing newline, the stderr text becomes the
    // summary, and a failure with no output at all falls back to a fixed timeout text.
    const Case cases[] = {
        {{"pong from win-pc (100.64.0.7) via DERP(tok) in 23ms\n"}, true,
         "pong from win-pc (100.64.0.7) via DERP(tok) in 23ms"},
        {{"", "no reply\n", 1}, false, "no reply"},
        {{"", "", 1}, false, "ping timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        // Each case reprograms the response and clears the record of calls, so callsOf and
        // invocations count only this case's runs.
        tailscale.on("ping", c.response);
        tailscale.clearInvocations();
        // win-pc is the second host, so the ping has to follow the selection rather than take the
        // first host.
        ASSERT_TRUE(home.write(".ssh/config", hostBlockAt("other", "127.0.0.1") + hostBlockAt("win-pc", "127.0.0.7")));
        auto store = makeStore();
        store->setSelectedHostID(hostNamed(*store, "win-pc").id);
        ToastRecorder toasts(*store);

        store->pingTailscaleForSelected();
        ASSERT_TRUE(spinUntil([&] { return !toasts.toasts.empty(); }));
        // The toast's second field is the error flag, which is the inverse of success.
        EXPECT_EQ(toasts.toasts.front(), (Toast{c.summary, !c.success}));
        // The title to look for is chosen from the case's outcome; the event also carries the host
        // alias, a severity and the summary as detail.
        const auto event = eventTitled(*store, c.success ? "Tailscale Ping 成功" : "Tailscale Ping 超时");
        ASSERT_TRUE(event);
        EXPECT_EQ(event->hostAlias, "win-pc");
        EXPECT_EQ(event->severity, c.success ? EventSeverity::success : EventSeverity::warning);
        EXPECT_EQ(event->detail, c.summary);
        // Then one unforced cycle.
        EXPECT_TRUE(spinUntil([&] { return callsOf(tailscale, "status") == 1; }));
        settle(*store);
        const auto calls = tailscale.invocations();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().back(), "127.0.0.7");
    }
}

// --- Network check ----------------------------------------------------------------------------

TEST_F(AppStoreActions, NetworkCheckPublishesTheSnapshotAndRatesIt)
{
    struct Case {
        // With no text, the case points the candidates at a file that does not exist, so no tool
        // is found.
        std::optional<std::string> netcheck; // none: no tool at all
        bool healthy;
    };
    const Case cases[] = {
        {std::string(healthyNetcheckJson), true},
        {std::string(R"({"UDP":false,"IPv4":true,"CaptivePortal":false})"), false},
        {std::string(R"({"UDP":true,"IPv4":true,"CaptivePortal":true})"), false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.netcheck.value_or("no tool"));
        if (c.netcheck)
            tailscale.on("netcheck", {*c.netcheck});
        // The candidate list is replaced for each case, so the nullopt case cannot reuse the
        // previous case's tool.
        rig.environment.tailscaleCandidates = {c.netcheck ? tailscale.path() : home.file("none")};
        auto store = makeStore();
        ToastRecorder toasts(*store);
        // Moving the clock after the store is built means lastNetworkCheckAt can equal now only if
        // the check stamped it during this refresh.
        rig.clock->advance(5);

        store->refreshNetworkEnvironment();
        ASSERT_TRUE(spinUntil([&] { return !toasts.toasts.empty(); }));
        // The expected toast and event detail are taken from the store's own snapshot summary, so
        // the test fixes where the summary goes, not its wording.
        const std::string summary = store->network().summary();
        EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{summary, !c.healthy}}));
        EXPECT_EQ(store->network().available, c.netcheck.has_value());
        EXPECT_EQ(AppStoreTestAccess::lastNetworkCheckAt(*store), rig.clock->now());
        // One refresh logs exactly one event, filed under the local-network alias.
        ASSERT_EQ(store->events().size(), 1u);
        EXPECT_EQ(store->events()[0].hostAlias, "local-network");
        EXPECT_EQ(store->events()[0].title, "已更新本机网络环境");
        EXPECT_EQ(store->events()[0].severity, c.healthy ? EventSeverity::success : EventSeverity::warning);
        EXPECT_EQ(store->events()[0].detail, summary);
    }
}

// --- Wake-on-LAN address ------------------------------------------------------------------------

TEST_F(AppStoreActions, WakeOnLANAddressIsReadInNormalFormAndStoredWithTheNotes)
{
    // Both hosts have saved metadata: win-pc has a MAC in dash form and a note, while nas has text
    // that is not a MAC.
    ASSERT_TRUE(home.write(".ssh/config", hostBlockAt("win-pc", "127.0.0.7") + hostBlockAt("nas", "127.0.0.8")));
    // The metadata is written before the store is built, so the store reads it when it starts.
    HostMetaStore::save({{"win-pc", {"aa-bb-cc-dd-ee-0f", "under the desk"}}, {"nas", {"not a mac", ""}}},
                        HostMetaStore::defaultMetaURL());
    auto store = makeStore();
    ToastRecorder toasts(*store);
    const SSHHostConfig pc = hostNamed(*store, "win-pc");
    const SSHHostConfig nas = hostNamed(*store, "nas");

    // Reading normalises the address: dashes become colons and letters are made upper case.
    EXPECT_EQ(store->wolMAC(pc), std::optional<std::string>("AA:BB:CC:DD:EE:0F"));
    // Text that does not normalise gives no address at all.
    EXPECT_EQ(store->wolMAC(nas), std::nullopt);

    // Setting the MAC replaces only the address and keeps win-pc's note.
    store->setWOLMAC("11:22:33:44:55:66", pc);
    EXPECT_EQ(store->hostMetaByAlias().at("win-pc"), (HostMeta{"11:22:33:44:55:66", "under the desk"}));
    EXPECT_EQ(toasts.last(), (Toast{"已保存 win-pc 的 WoL MAC 地址", false}));
    // What does not normalise is kept as typed; an empty text clears it.
    store->setWOLMAC("later", nas);
    EXPECT_EQ(store->hostMetaByAlias().at("nas").wolMACAddress, "later");
    EXPECT_EQ(toasts.last(), (Toast{"已保存 nas 的 WoL MAC 地址", false}));
    // Reloading the file gives the same map as the store holds, which shows each save reached the
    // disk.
    const HostMetaMap saved = HostMetaStore::load(HostMetaStore::defaultMetaURL());
    EXPECT_EQ(saved, store->hostMetaByAlias());

    // A file that cannot be written: the error, and the new value stays shown.
    ASSERT_EQ(::unlink(HostMetaStore::defaultMetaURL().c_str()), 0);
    ASSERT_TRUE(makeDirectories(HostMetaStore::defaultMetaURL()));
    store->setWOLMAC("aabbccddeeff", pc);
    ASSERT_TRUE(toasts.last());
    EXPECT_TRUE(toasts.last()->isError);
    EXPECT_EQ(toasts.last()->text.rfind("保存 MAC 失败: ", 0), 0u) << toasts.last()->text;
    // The failed save still leaves the typed "aabbccddeeff" in memory, normalised to
    // AA:BB:CC:DD:EE:FF.
    EXPECT_EQ(store->hostMetaByAlias().at("win-pc").wolMACAddress, "AA:BB:CC:DD:EE:FF");
}

TEST_F(AppStoreActions, WakeOnLANWithoutAnAddressAsksForOne)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlockAt("win-pc", "127.0.0.7")));
    auto store = makeStore();
    ToastRecorder toasts(*store);
    store->sendWakeOnLAN(hostNamed(*store, "win-pc"));
    // Without a saved address there is exactly one error toast, no event, and no attempt to send.
    EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{"请先在「配对与防掉线」页填入 win-pc 的网卡 MAC 地址", true}}));
    EXPECT_TRUE(store->events().empty());
}

// Inside a namespace: a test host's interface, a listener on port 9, the store's send.
TEST(AppStoreWakeOnLAN, BroadcastsToTheTestInterfaceLogsAndProbesAgain)
{
    // The lambda runs inside a fresh network namespace; addVethHost gives it an interface with the
    // host address and broadcast address used below.
    NetNamespace::run([](NetNamespace& ns) {
        const auto host = ns.addVethHost();
        // The listener sits on UDP port 9, one of the two ports named in the event detail.
        const int listener = bindUDP(9);
        ASSERT_GE(listener, 0) << std::strerror(errno);

        TempHome home;
        FakeTailscale tailscale;
        tailscale.on("status", {runningStatusJson});
        tailscale.on("netcheck", {healthyNetcheckJson});
        StoreRig rig(home);
        rig.environment.tailscaleCandidates = {tailscale.path()};
        // A 0.3 s reprobe delay keeps the wait for the follow-up probe short.
        rig.environment.timings.wakeOnLANReprobeDelay = 0.3;
        ASSERT_TRUE(home.write(".ssh/config", hostBlockAt("win-pc", host.hostAddress)));
        HostMetaStore::save({{"win-pc", {"aa:bb:cc:dd:ee:ff", ""}}}, HostMetaStore::defaultMetaURL());
        // The first argument is false, so background monitoring is off and the only status call
        // can come from the reprobe after the send.
        AppStore store(false, rig.environment);
        ToastRecorder toasts(store);

        store.sendWakeOnLAN(store.hosts().at(0));
        ASSERT_TRUE(spinUntil([&] { return !toasts.toasts.empty(); }));
        EXPECT_EQ(toasts.toasts.front(), (Toast{"魔术包已广播，Windows 约 30~90 秒后苏醒", false}));
        const auto event = eventTitled(store, "已发送 Wake-on-LAN 魔术包");
        ASSERT_TRUE(event);
        EXPECT_EQ(event->hostAlias, "win-pc");
        EXPECT_EQ(event->severity, EventSeverity::info);
        EXPECT_EQ(event->detail, "目标 AA:BB:CC:DD:EE:FF · 广播到 " + host.broadcastAddress
                                     + " 的 UDP 7/9 端口 · 若主板已启用 WoL，约 30~90 秒后上线");

        // Waits up to 20 s for the broadcast to reach the listener.
        pollfd ready{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1);
        char packet[200];
        // 102 bytes is the Wake-on-LAN magic packet: 6 bytes of 0xFF followed by the 6-byte MAC
        // repeated 16 times (6 + 96).
        EXPECT_EQ(::recv(listener, packet, sizeof packet, 0), 102);
        // The host is probed again once it may have woken.
        EXPECT_EQ(callsOf(tailscale, "status"), 0u);
        EXPECT_TRUE(spinUntil([&] { return callsOf(tailscale, "status") == 1; }));
        // Lets the probe finish before the store, the tool and the namespace are torn down.
        spinUntil([&] { return !store.isProbingNow(); });
        ::close(listener);
    });
}

TEST(AppStoreWakeOnLAN, WithoutABroadcastInterfaceEverySendFails)
{
    // No host interface is added, so the namespace has no interface to broadcast on.
    NetNamespace::run([](NetNamespace&) {
        TempHome home;
        FakeTailscale tailscale;
        tailscale.on("status", {runningStatusJson});
        tailscale.on("netcheck", {healthyNetcheckJson});
        StoreRig rig(home);
        rig.environment.tailscaleCandidates = {tailscale.path()};
        rig.environment.timings.wakeOnLANReprobeDelay = 0.3;
        ASSERT_TRUE(home.write(".ssh/config", hostBlockAt("win-pc", "10.200.0.2")));
        HostMetaStore::save({{"win-pc", {"AA:BB:CC:DD:EE:FF", ""}}}, HostMetaStore::defaultMetaURL());
        AppStore store(false, rig.environment);
        ToastRecorder toasts(store);

        store.sendWakeOnLAN(store.hosts().at(0));
        ASSERT_TRUE(spinUntil([&] { return !toasts.toasts.empty(); }));
        // Every broadcast failing gives one error toast and an error event, and the host is still
        // probed again afterwards.
        EXPECT_EQ(toasts.toasts.front(), (Toast{"WoL 发送失败", true}));
        const auto event = eventTitled(store, "WoL 魔术包发送失败");
        ASSERT_TRUE(event);
        EXPECT_EQ(event->severity, EventSeverity::error);
        EXPECT_EQ(event->detail, "UDP 广播全部失败，请检查本机网络");
        // Probed again all the same.
        EXPECT_TRUE(spinUntil([&] { return callsOf(tailscale, "status") == 1; }));
        spinUntil([&] { return !store.isProbingNow(); });
    });
}

// --- ControlMaster sockets ----------------------------------------------------------------------

TEST_F(AppStoreActions, SocketCleanupRemovesOnlySocketsNamedCmDirectlyInSsh)
{
    // The folder holds exactly one path that qualifies: a socket named cm-* directly in ~/.ssh. It
    // also holds a socket with another name, a cm-* socket inside a cm-* folder, a cm-* regular
    // file and a cm-* symlink to a socket outside.
    const std::string ssh = home.sshDir();
    const int stale = makeSocketAt(ssh + "/cm-0123abcd");
    const int otherName = makeSocketAt(ssh + "/agent.sock");
    ASSERT_TRUE(makeDirectories(ssh + "/cm-folder"));
    const int nested = makeSocketAt(ssh + "/cm-folder/cm-nested");
    ASSERT_TRUE(home.write(".ssh/cm-regular", "not a socket"));
    TempDir outside;
    const int target = makeSocketAt(outside.file("cm-target"));
    ASSERT_EQ(::symlink(outside.file("cm-target").c_str(), (ssh + "/cm-link").c_str()), 0);

    auto store = makeStore();
    ToastRecorder toasts(*store);
    store->clearControlMasterSockets();

    EXPECT_FALSE(pathExists(ssh + "/cm-0123abcd"));
    EXPECT_TRUE(isSocket(ssh + "/agent.sock"));
    EXPECT_TRUE(isSocket(ssh + "/cm-folder/cm-nested")) << "the clean-up went into a folder";
    EXPECT_TRUE(pathExists(ssh + "/cm-regular"));
    // The link itself is kept as well as its target, so the cleanup removes only entries that are
    // sockets themselves.
    EXPECT_TRUE(pathExists(ssh + "/cm-link"));
    EXPECT_TRUE(isSocket(outside.file("cm-target"))) << "the clean-up followed a link";
    // Only the one qualifying socket is counted, so the toast and the event both report 1.
    EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{"已清理 1 个僵尸连接套接字", false}}));
    ASSERT_EQ(store->events().size(), 1u);
    EXPECT_EQ(store->events()[0].hostAlias, std::string(localMachineAlias));
    EXPECT_EQ(store->events()[0].severity, EventSeverity::info);
    EXPECT_EQ(store->events()[0].title, "已清理 ControlMaster 僵尸套接字");
    EXPECT_EQ(store->events()[0].detail, "移除 1 个残留 cm-* 套接字");

    // A second run finds nothing. The new event is read from index 0, so the newest event sits at
    // the front of the list.
    store->clearControlMasterSockets();
    EXPECT_EQ(toasts.last(), (Toast{"没有需要清理的僵尸套接字", false}));
    EXPECT_EQ(store->events()[0].detail, "没有发现残留套接字");

    // The descriptors are closed only after the checks, so every socket file stays in place while
    // the cleanup runs.
    for (const int fd : {stale, otherName, nested, target})
        ::close(fd);
}

TEST_F(AppStoreActions, SocketCleanupOfAnUnreadableFolderOnlyToasts)
{
    // The store is made before ~/.ssh is turned into a regular file, so only the cleanup meets the
    // unreadable folder.
    auto store = makeStore();
    ToastRecorder toasts(*store);
    removeTree(home.sshDir());
    ASSERT_TRUE(home.write(".ssh", "a file where the folder should be"));
    store->clearControlMasterSockets();
    // A folder that cannot be listed gives one error toast and no event.
    EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{"无法读取 ~/.ssh 目录", true}}));
    EXPECT_TRUE(store->events().empty());
}

// --- Tailscale restart ---------------------------------------------------------------------------

TEST_F(AppStoreActions, RestartWithoutTheToolOnlyToasts)
{
    // The only candidate does not exist, so restarting stops at the missing tool with one error
    // toast and no event.
    rig.environment.tailscaleCandidates = {home.file("no-tailscale")};
    auto store = makeStore();
    ToastRecorder toasts(*store);
    store->restartTailscaleStack();
    spinFor(200);
    EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{"未找到 Tailscale CLI", true}}));
    EXPECT_TRUE(store->events().empty());
}

TEST_F(AppStoreActions, RestartRunsDownThenUpWithThePauseAndReportsTheOutcome)
{
    struct Case {
        int downExit;
        int upExit;
        std::string failure; // empty: success
    };
    // When down fails, up is still run, as the checks on calls[0] and calls[1] show for every
    // case. The failure text names the step that failed and its exit code.
    const Case cases[] = {
        {0, 0, ""},
        {0, 1, "tailscale up 退出码 1"},
        {2, 0, "tailscale down 退出码 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        tailscale.clearInvocations();
        tailscale.on("down", {"", "", c.downExit});
        tailscale.on("up", {"", "", c.upExit});
        // The 0.4 s pause between down and up is checked below as a lower bound on the time before
        // the outcome toast.
        rig.environment.timings.tailscaleRestartPause = 0.4;
        auto store = makeStore();
        ToastRecorder toasts(*store);

        const auto started = std::chrono::steady_clock::now();
        store->restartTailscaleStack();
        // The first toast and the opening event are already there when restartTailscaleStack
        // returns, before any spinning.
        EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{"正在重启 Tailscale，约 5~10 秒恢复...", false}}));
        const auto opening = eventTitled(*store, "正在重启 Tailscale 网络栈");
        ASSERT_TRUE(opening);
        EXPECT_EQ(opening->hostAlias, std::string(localMachineAlias));
        EXPECT_EQ(opening->detail, "tailscale down && tailscale up");

        // The second toast reports the outcome once both steps and the pause are over.
        ASSERT_TRUE(spinUntil([&] { return toasts.toasts.size() == 2; }));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
        const auto calls = tailscale.invocations();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], std::vector<std::string>{"down"});
        EXPECT_EQ(calls[1], std::vector<std::string>{"up"});
        if (c.failure.empty()) {
            EXPECT_EQ(toasts.toasts[1], (Toast{"Tailscale 已重启完成", false}));
            const auto done = eventTitled(*store, "Tailscale 网络栈已重启");
            ASSERT_TRUE(done);
            EXPECT_EQ(done->severity, EventSeverity::success);
            EXPECT_EQ(done->detail, "正在重新执行 netcheck 与节点探测");
        } else {
            EXPECT_EQ(toasts.toasts[1], (Toast{"Tailscale 重启失败: " + c.failure, true}));
            const auto failed = eventTitled(*store, "Tailscale 网络栈重启失败");
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->severity, EventSeverity::error);
            EXPECT_EQ(failed->detail, c.failure);
            // A failed restart logs only the failure event and not the success title.
            EXPECT_FALSE(eventTitled(*store, "Tailscale 网络栈已重启"));
        }
        // Then a probe cycle.
        EXPECT_TRUE(spinUntil([&] { return callsOf(tailscale, "status") == 1; }));
        settle(*store);
    }
}

// --- Copies ----------------------------------------------------------------------------------------

TEST_F(AppStoreActions, CopiesTheDiagnosticCommandAndLabelledTexts)
{
    // The second alias is quoted in the config, so its alias contains a space.
    ASSERT_TRUE(home.write(".ssh/config", hostBlockAt("win-pc", "127.0.0.7") + hostBlockAt("\"my pc\"", "127.0.0.8")));
    auto store = makeStore();
    ToastRecorder toasts(*store);

    store->copySSHDiagnostics(hostNamed(*store, "win-pc"));
    store->copyToClipboard("ssh-ed25519 AAAA key", "已复制公钥");
    // The platform records each copied text in order: first the diagnostic command, then the given
    // text.
    EXPECT_EQ(rig.platform->copiedTexts,
              (std::vector<QString>{QStringLiteral("ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 win-pc"),
                                    QStringLiteral("ssh-ed25519 AAAA key")}));
    EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{"已复制 SSH 详细诊断命令", false}, {"已复制公钥", false}}));

    // An alias that is not a plain word is quoted for the shell it is pasted into.
    for (const SSHHostConfig& host : store->hosts()) {
        if (host.primaryAlias() != "win-pc") {
            store->copySSHDiagnostics(host);
            EXPECT_EQ(rig.platform->copiedTexts.back().toStdString(),
                      "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 '" + host.primaryAlias() + "'");
        }
    }

    // A record from before a rename: the host as it is now.
    SSHHostConfig stale = hostNamed(*store, "win-pc");
    stale.aliases = {"old-name"};
    store->copySSHDiagnostics(stale);
    EXPECT_EQ(rig.platform->copiedTexts.back().toStdString(),
              "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 win-pc");

    // A host that is gone: nothing.
    SSHHostConfig gone = hostNamed(*store, "win-pc");
    // A new id matches no host, so nothing is copied and no toast is shown, as the unchanged
    // counts show.
    gone.id = Uuid::generate();
    const auto copies = rig.platform->copiedTexts.size();
    const auto shown = toasts.toasts.size();
    store->copySSHDiagnostics(gone);
    EXPECT_EQ(rig.platform->copiedTexts.size(), copies);
    EXPECT_EQ(toasts.toasts.size(), shown);
}

TEST_F(AppStoreActions, CopiesTheReportAsSortedPrettyJson)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlockAt("win-pc", "127.0.0.7")));
    auto store = makeStore();
    ToastRecorder toasts(*store);
    store->copyTelemetryReport();
    EXPECT_EQ(toasts.toasts, (std::vector<Toast>{{"已复制完整诊断 JSON", false}}));
    ASSERT_EQ(rig.platform->copiedTexts.size(), 1u);
    const std::string text = rig.platform->copiedTexts[0].toStdString();
    // The copied JSON has no trailing newline.
    EXPECT_NE(text.back(), '\n');
    const Json json = parseJson(text);
    EXPECT_TRUE(json.at("probes").is_array());
    // probes is an array even when it holds no results.
    EXPECT_TRUE(json.at("probes").empty());
    EXPECT_EQ(json.at("hosts").size(), 1u);
    EXPECT_EQ(json.at("sshConfigPath"), home.sshConfigPath());
    // ISO 8601 in UTC, whole seconds.
    const std::string generated = json.at("generatedAt").get<std::string>();
    // The 20 characters are YYYY-MM-DDTHH:MM:SSZ: 4 for the year, four 2-digit fields, the month
    // and day, two colons, three separators and the Z.
    EXPECT_EQ(generated.size(), 20u) << generated;
    EXPECT_EQ(generated.back(), 'Z');
    // Keys in order, indented.
    EXPECT_LT(text.find("\"generatedAt\""), text.find("\"hosts\""));
    EXPECT_LT(text.find("\"hosts\""), text.find("\"network\""));
    EXPECT_LT(text.find("\"network\""), text.find("\"probes\""));
    EXPECT_LT(text.find("\"probes\""), text.find("\"sshConfigPath\""));
    EXPECT_NE(text.find("\n  \"generatedAt\""), std::string::npos);
}

} // namespace
} // namespace tw::test
