// The demo store: its fixed content, that every tab shows the same state, that
// two stores differ only in identifiers, and that building and showing demo
// stores leaves the machine alone (no child process, no file outside its own
// temporary folder).

#include "App/DemoStore.h"
#include "Ui/Windows/MainControlCenterView.h"

#include "UiTestSupport.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace tw {
namespace {

// The fixture's members are built before SetUp, so each test has a fresh TempHome as well as the
// shared application object.
class DemoStoreTest : public ::testing::Test {
protected:
    void SetUp() override { test::uiApplication(); }
    test::TempHome home;
};

// Splits at each newline and keeps the piece after the last one. So "a\nb\n" gives {"a", "b", ""},
// and text with no newline gives a single element.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    result.push_back(text.substr(start));
    return result;
}

// Positive when t is earlier than the reference; a sample taken 80 seconds before the fetch gives
// 80.0.
double secondsBefore(Date reference, Date t) { return std::chrono::duration<double>(reference - t).count(); }

TEST_F(DemoStoreTest, HoldsTheFixedStateOfAHealthyWorkstationAndAnOfflineHost)
{
    const auto store = makeDemoConnectedStore(WorkspaceTab::telemetry);
    // All relative times below are checked against the tailnet fetch time, so the test does not
    // depend on when it runs.
    const Date t = store->tailscale().fetchedAt;

    const auto hosts = store->hosts();
    ASSERT_EQ(hosts.size(), 2u);
    const SSHHostConfig& win = hosts[0];
    const SSHHostConfig& gpu = hosts[1];
    EXPECT_EQ(win.aliases.at(0), "win");
    EXPECT_EQ(win.aliases.size(), 2u);
    EXPECT_EQ(gpu.aliases, (std::vector<std::string>{"gpu-node", "ubuntu-wsl"}));
    EXPECT_EQ(win.user, "Administrator");
    EXPECT_TRUE(win.isWindowsHint);
    EXPECT_FALSE(gpu.isWindowsHint);
    for (const auto& host : hosts) {
        EXPECT_EQ(host.port, 22);
        EXPECT_EQ(host.identityFile, "~/.ssh/id_ed25519");
        EXPECT_EQ(host.serverAliveInterval, 30);
        EXPECT_EQ(host.serverAliveCountMax, 3);
        EXPECT_EQ(host.connectTimeout, 6);
        EXPECT_TRUE(host.controlMaster);
        EXPECT_EQ(host.controlPath, "~/.ssh/cm-%C");
        EXPECT_EQ(host.controlPersist, "10m");
        EXPECT_TRUE(host.proxyJump.empty());
        // rfind with position 0 checks for a prefix: 0 means the address starts with "100.".
        EXPECT_EQ(host.hostName.rfind("100.", 0), 0u) << host.hostName;
    }
    struct Forward {
        std::int64_t port;
        const char* label;
        bool enabled;
    } forwards[] = {{11434, "Ollama 大模型 API", true}, {8188, "ComfyUI 生图工作流", true}, {3000, "Next.js Dev Server", false}};
    ASSERT_EQ(win.portForwards.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& rule = win.portForwards[i];
        EXPECT_EQ(rule.kind, PortForwardKind::local);
        EXPECT_EQ(rule.bindAddress, "127.0.0.1");
        EXPECT_EQ(rule.remoteHost, "127.0.0.1");
        EXPECT_EQ(rule.localPort, forwards[i].port);
        EXPECT_EQ(rule.remotePort, forwards[i].port);
        EXPECT_EQ(rule.label, forwards[i].label);
        EXPECT_EQ(rule.isEnabled, forwards[i].enabled);
    }
    EXPECT_TRUE(gpu.portForwards.empty());
    EXPECT_EQ(store->sshDocument().preambleLines, (std::vector<std::string>{"Include ~/.orbstack/ssh/config"}));

    // The tailnet: the Windows peer, the phone, and this Linux machine as the self node.
    const auto& tailscale = store->tailscale();
    EXPECT_TRUE(tailscale.cliInstalled);
    EXPECT_EQ(tailscale.backendState, "Running");
    ASSERT_EQ(tailscale.peers.size(), 2u);
    const TailscalePeer& peer = tailscale.peers[0];
    EXPECT_EQ(peer.id.rfind("peer-", 0), 0u);
    EXPECT_EQ(peer.os, "windows");
    EXPECT_EQ(peer.tailscaleIPs, std::vector<std::string>{win.hostName});
    EXPECT_TRUE(peer.online && peer.active);
    // The last six characters are the port part of the current address.
    EXPECT_EQ(peer.curAddr.substr(peer.curAddr.size() - 6), ":41641");
    EXPECT_EQ(peer.rxBytes, 2840000);
    EXPECT_EQ(peer.txBytes, 1920000);
    ASSERT_TRUE(peer.lastHandshake);
    EXPECT_NEAR(secondsBefore(t, *peer.lastHandshake), 6, 0.5);
    EXPECT_EQ(peer.pathMode(), TailscalePathMode::directP2P);
    EXPECT_EQ(tailscale.peers[1].id, "peer-phone");
    EXPECT_EQ(tailscale.peers[1].os, "android");
    EXPECT_FALSE(tailscale.peers[1].active);
    ASSERT_TRUE(tailscale.selfNode);
    EXPECT_EQ(tailscale.selfNode->os, "linux");
    EXPECT_EQ(tailscale.selfNode->id, "self-mac");
    // The self node is optional, so it is dereferenced here only after the ASSERT above has
    // checked that it is present.
    for (const auto* node : {&peer, &tailscale.peers[1], &*tailscale.selfNode}) {
        EXPECT_EQ(node->relay, "hkg");
        EXPECT_NE(node->dnsName.find(tailscale.magicDNSSuffix), std::string::npos);
    }

    // Probes.
    const auto& probes = store->probesByHostID();
    ASSERT_EQ(probes.count(win.id), 1u);
    const HostProbeSnapshot& good = probes.at(win.id);
    EXPECT_EQ(good.health, ProbeHealth::connected);
    EXPECT_EQ(good.latestRTTMs, 12.7);
    EXPECT_EQ(good.avgRTTMs, 13.7);
    EXPECT_EQ(good.jitterMs, 1.1);
    EXPECT_EQ(good.uptimePercent, 100);
    EXPECT_EQ(good.sshBanner, "SSH-2.0-OpenSSH_for_Windows_9.8");
    EXPECT_TRUE(good.authVerified);
    EXPECT_EQ(good.authMessage, "Ed25519 免密认证通过");
    ASSERT_TRUE(good.remoteSystemSummary);
    EXPECT_NE(good.remoteSystemSummary->find("\\Administrator · PowerShell"), std::string::npos);
    ASSERT_EQ(good.stages.size(), 4u);
    const char* stageIDs[] = {"tailscale", "route", "tcp", "auth"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(good.stages[i].id, stageIDs[i]);
        EXPECT_EQ(good.stages[i].status, DiagnosticStepStatus::passed);
    }
    EXPECT_EQ(good.stages[0].detail, peer.shortDNSName() + " 在线 · " + win.hostName);
    EXPECT_EQ(good.stages[1].detail, "P2P 直连 · 12.7 ms");
    ASSERT_EQ(good.samples.size(), 20u);
    EXPECT_EQ(good.samples.front().rttMs, 14.2);
    EXPECT_EQ(good.samples.back().rttMs, 12.7);
    EXPECT_NEAR(secondsBefore(t, good.samples.front().timestamp), 80, 0.5);
    EXPECT_NEAR(secondsBefore(t, good.samples.back().timestamp), 4, 0.5);
    for (const auto& sample : good.samples) {
        EXPECT_TRUE(sample.success);
        EXPECT_EQ(sample.pathLabel, "P2P 直连");
    }
    const HostProbeSnapshot& bad = probes.at(gpu.id);
    EXPECT_EQ(bad.health, ProbeHealth::unreachable);
    EXPECT_EQ(bad.packetLossPercent, 100);
    EXPECT_EQ(bad.authMessage, "设备离线");
    EXPECT_TRUE(bad.stages.empty() && bad.samples.empty() && !bad.tailscalePeer && !bad.latestRTTMs);

    // Only the first host has a tunnel, metrics, a command result and a wake address.
    EXPECT_EQ(store->selectedHostID(), win.id);
    ASSERT_EQ(store->tunnelsByHostID().size(), 1u);
    const TunnelRuntimeState& tunnel = store->tunnelsByHostID().at(win.id);
    EXPECT_TRUE(tunnel.isDesiredActive && tunnel.isRunning && !tunnel.isConnecting);
    EXPECT_EQ(tunnel.pid, 48291);
    EXPECT_EQ(tunnel.reconnectCount, 0);
    ASSERT_TRUE(tunnel.connectedSince);
    EXPECT_NEAR(secondsBefore(t, *tunnel.connectedSince), 1840, 0.5);
    ASSERT_EQ(store->metricsByHostID().size(), 1u);
    const RemoteSystemMetrics& metrics = store->metricsByHostID().at(win.id);
    EXPECT_EQ(metrics.cpuPercent, 23.4);
    EXPECT_EQ(metrics.gpuName, "NVIDIA GeForce RTX 4080");
    EXPECT_EQ(metrics.uptimeText, "2d 7h 41m");
    EXPECT_NEAR(secondsBefore(t, metrics.fetchedAt), 9, 0.5);
    ASSERT_EQ(store->commandResultsByHostID().size(), 1u);
    const auto& results = store->commandResultsByHostID().at(win.id);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].command, "nvidia-smi");
    // 401 bytes are the five row widths 79+79+79+81+79 = 397 plus four newlines. So the text has
    // no trailing newline; one more would make lines() return a sixth, empty element.
    EXPECT_EQ(results[0].stdout.size(), 401u);
    const auto table = lines(results[0].stdout);
    ASSERT_EQ(table.size(), 5u);
    const std::size_t widths[] = {79, 79, 79, 81, 79};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(table[i].size(), widths[i]) << table[i];
    // "+" plus 77 dashes plus "+" is 79 characters, matching the first width.
    EXPECT_EQ(table[0], "+" + std::string(77, '-') + "+");
    EXPECT_EQ(table[4], table[0]);
    EXPECT_NE(table[1].find("CUDA Version: 12.4"), std::string::npos);
    EXPECT_NE(table[3].find("6811MiB/16380MiB"), std::string::npos);
    EXPECT_EQ(results[0].exitCode, 0);
    EXPECT_EQ(results[0].durationMs, 860);
    EXPECT_TRUE(results[0].stderr.empty());
    const auto meta = store->hostMetaByAlias().at("win");
    ASSERT_TRUE(meta.normalizedWOLMAC());
    // The stored address equals its normalized form, so the demo keeps it already normalized.
    EXPECT_EQ(*meta.normalizedWOLMAC(), meta.wolMACAddress);

    ASSERT_EQ(store->events().size(), 3u);
    EXPECT_EQ(store->events()[0].title, "Ed25519 免密认证通过");
    EXPECT_EQ(store->events()[1].detail, "2 条端口映射隧道 · PID 48291");
    EXPECT_EQ(store->events()[2].severity, EventSeverity::info);
    EXPECT_EQ(store->events()[2].detail, peer.curAddr + " (12.7 ms)");

    ASSERT_TRUE(store->macPublicKey());
    const std::string key = *store->macPublicKey();
    EXPECT_EQ(key.rfind("ssh-ed25519 ", 0), 0u);
    // "ssh-ed25519 " is 12 characters, so the key blob starts at index 12. If no space followed
    // it, find would return npos and the length check would fail.
    const std::size_t blobEnd = key.find(' ', 12);
    EXPECT_EQ(blobEnd - 12, 68u);
    ASSERT_TRUE(store->macPublicKeyPath());
    EXPECT_EQ(store->macPublicKeyPath()->front(), '/');
}

// Dates and identifiers out of the way: what is left must be equal.
Date epoch() { return Date{}; }

// Blanks the identifiers and time stamps that change with every build and keeps every other field
// for comparison. It takes the snapshot by value, so the store's own copy is left as it is.
HostProbeSnapshot normalized(HostProbeSnapshot probe)
{
    probe.hostID = Uuid{};
    probe.lastCheckedAt = epoch();
    if (probe.tailscalePeer)
        probe.tailscalePeer->lastHandshake = epoch();
    for (auto& sample : probe.samples) {
        sample.id = Uuid{};
        sample.timestamp = epoch();
    }
    return probe;
}

TEST_F(DemoStoreTest, EveryTabAndEveryBuildGiveTheSameContentWithFreshIdentifiers)
{
    const auto first = makeDemoConnectedStore(WorkspaceTab::telemetry);
    // Builds one store for every tab listed in the enum's traits table; the title is not used.
    for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
        const auto other = makeDemoConnectedStore(tab);
        EXPECT_EQ(other->selectedTab(), tab);
        const auto a = first->hosts();
        const auto b = other->hosts();
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_NE(a[i].id, b[i].id);
            auto x = a[i];
            auto y = b[i];
            // Host and forward ids differ between builds. They are blanked only after checking
            // that they differ, so EXPECT_EQ compares everything else.
            x.id = y.id = Uuid{};
            for (auto* host : {&x, &y})
                for (auto& rule : host->portForwards)
                    rule.id = Uuid{};
            EXPECT_EQ(x, y);
            const auto pa = normalized(first->probesByHostID().at(a[i].id));
            const auto pb = normalized(other->probesByHostID().at(b[i].id));
            EXPECT_EQ(pa, pb);
        }
        // Checks that the sample ids blanked by normalized really are fresh in each build.
        EXPECT_NE(first->probesByHostID().at(a[0].id).samples[0].id, other->probesByHostID().at(b[0].id).samples[0].id);
        auto ta = first->tailscale();
        auto tb = other->tailscale();
        // Only these two times are blanked. Every other peer field, including the second peer's
        // handshake, must match exactly.
        ta.fetchedAt = tb.fetchedAt = epoch();
        ta.peers[0].lastHandshake = tb.peers[0].lastHandshake = epoch();
        EXPECT_EQ(ta, tb);
        ASSERT_EQ(first->events().size(), other->events().size());
        for (std::size_t i = 0; i < first->events().size(); ++i) {
            EXPECT_NE(first->events()[i].id, other->events()[i].id);
            EXPECT_EQ(first->events()[i].title, other->events()[i].title);
            EXPECT_EQ(first->events()[i].detail, other->events()[i].detail);
        }
        EXPECT_EQ(first->hostMetaByAlias(), other->hostMetaByAlias());
        EXPECT_EQ(first->macPublicKey(), other->macPublicKey());
        // The first map entry is compared because the keys, which are host ids, differ between
        // builds, while the single host with results holds the same output.
        EXPECT_EQ(first->commandResultsByHostID().begin()->second[0].stdout,
                  other->commandResultsByHostID().begin()->second[0].stdout);
        // Each has a folder of its own.
        EXPECT_NE(demoStoreFolder(*first), demoStoreFolder(*other));
    }
}

// --- Leaving the machine alone -----------------------------------------------

std::atomic<int> childSignals{0};
// The handler only increments an atomic, which is allowed inside a signal handler. Every child
// that ends while it is installed raises the count.
void countChild(int) { ++childSignals; }

// Every file below root with its size and change time.
std::map<std::string, std::pair<std::uintmax_t, long>> treeState(const std::string& root)
{
    // Records, for each path, its size and a time value. The maps compare equal only when the same
    // paths carry the same values, so any file created, deleted, resized or touched makes them
    // differ.
    std::map<std::string, std::pair<std::uintmax_t, long>> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat does not follow symlinks. A path that vanishes between listing and lstat is left
        // out rather than failing the walk.
        if (lstat(entry.path().c_str(), &info) == 0)
            state[entry.path().string()] = {std::uintmax_t(info.st_size), long(info.st_mtim.tv_nsec + info.st_mtime)};
    }
    return state;
}

TEST_F(DemoStoreTest, StartsNoProcessAndWritesNothingOutsideItsFolder)
{
    // This folder becomes TMPDIR, so every file a store makes in the temporary directory must end
    // up under it.
    test::TempDir temporary("tidewatch-demo-tmp");
    // Any tool found through PATH leaves a mark.
    test::TempDir tools("tidewatch-demo-tools");
    const std::string marker = tools.file("ran");
    // Each stub appends its own path to the marker file. The marker exists only if some tool was
    // run through PATH, and its contents name which ones.
    for (const char* tool : {"ssh", "tailscale", "lsof", "ping", "nc", "code", "xdg-open", "sh", "bash"})
        tools.write(std::string("bin/") + tool, "#!/bin/sh\necho \"$0\" >> '" + marker + "'\n", 0755);
    const std::string savedPath = std::getenv("PATH");
    setenv("PATH", tools.file("bin").c_str(), 1);
    // Kept so TMPDIR can be restored, or unset again if it was unset, after the test.
    const std::optional<std::string> savedTmp = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", temporary.path().c_str(), 1);


    struct sigaction counting {}, previous {};
    counting.sa_handler = countChild;
    sigemptyset(&counting.sa_mask);
    // SA_RESTART makes system calls interrupted by SIGCHLD resume instead of failing with EINTR,
    // so the handler does not change what the code under test sees.
    counting.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &counting, &previous);
    // Reset after the handler is installed, so only children that end from here on are counted.
    childSignals = 0;

    const auto homeBefore = treeState(home.path());
    std::vector<std::string> folders;
    for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
        auto store = makeDemoConnectedStore(tab);
        folders.push_back(demoStoreFolder(*store));
        // A prefix check: each store's own folder must lie inside the temporary directory set
        // above.
        EXPECT_EQ(folders.back().rfind(temporary.path(), 0), 0u) << folders.back();
        {
            MainControlCenterView view(*store);
            view.resize(1084, 704);
            view.show();
            // The remote-control tab's auto-refresh makes its first pass from the event loop.
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Pending deleteLater deletions run while the view still exists, before it is
            // destroyed at the end of the block.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // With the view gone, the store's actions for tab, toast, clipboard and shutdown are also
        // run, so any process or file they start is caught.
        store->setSelectedTab(tab);
        store->showToast("已复制", false);
        store->copyToClipboard("text", "label");
        store->shutdown();
    }
    // Lets timers and queued work left by the stores that were shut down run, so late side effects
    // are counted too.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    // The handler and environment are restored before the checks, so the test's settings do not
    // carry on into later tests.
    sigaction(SIGCHLD, &previous, nullptr);
    setenv("PATH", savedPath.c_str(), 1);
    if (savedTmp)
        setenv("TMPDIR", savedTmp->c_str(), 1);
    else
        unsetenv("TMPDIR");

    EXPECT_EQ(childSignals.load(), 0);
    EXPECT_FALSE(test::pathExists(marker)) << test::readFile(marker).value_or("");
    // The home tree must be identical down to every size and time value.
    EXPECT_EQ(treeState(home.path()), homeBefore);
    // Each store took its folder with it.
    for (const auto& folder : folders)
        EXPECT_FALSE(test::pathExists(folder)) << folder;
    // gtest evaluates the streamed message only when the check fails, so front() is called only
    // when the folder is not empty.
    EXPECT_TRUE(test::folderEntries(temporary.path()).empty()) << test::folderEntries(temporary.path()).front();
}

} // namespace
} // namespace tw
