/*
 * Builds a demo AppStore whose SSH files, settings and data live in a fresh temporary folder, then
 * fills it through the store's setters: two hosts, a tailnet snapshot, probes, a running tunnel,
 * events, host meta, metrics and one command result. The folder's QTemporaryDir goes to a keeper
 * object parented to the store, and demoStoreFolder finds the path again through that same keeper.
 * Nearly every time is an offset from one captured instant, so ages agree with each other.
 * Per-host maps are read from the store, changed and written back whole.
 */
#include "App/DemoStore.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <QDir>
#include <QObject>
#include <QTemporaryDir>

#include <chrono>
#include <limits>
#include <stdexcept>

namespace tw {

namespace {

// The keeper's constructor sets this object name, and demoStoreFolder searches for it, so both
// sides must use this one constant.
constexpr const char* keeperName = "tidewatchDemoEnvironment";

// Owns the demo's folder; a child of the store, so the folder goes with it.
class DemoEnvironmentKeeper final : public QObject {
public:
    // Takes ownership of the temporary folder; destroying the keeper destroys the QTemporaryDir,
    // which removes the folder.
    explicit DemoEnvironmentKeeper(std::unique_ptr<QTemporaryDir> dir) : m_dir(std::move(dir))
    {
        setObjectName(QString::fromUtf8(keeperName));
    }
    std::string path() const { return m_dir->path().toStdString(); }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A desktop that takes nothing: no clipboard, no notification, no program.
class InertPlatformActions final : public PlatformActions {
public:
    void copyText(const QString&) override {}
    void postNotification(const DesktopNotification&) override {}
    bool openUrl(const QUrl&) override { return false; }
    bool openUrlText(const QString&) override { return false; }
    void openApplication(const QString&, PlatformCompletion completion) override
    {
        // Actions that report back still call their completion, with a failure and an empty
        // message, so a caller waiting on it is never left hanging.
        if (completion)
            completion(PlatformActionResult::failure(QString()));
    }
    void openInTerminal(const QString&, PlatformCompletion completion) override
    {
        if (completion)
            completion(PlatformActionResult::failure(QString()));
    }
};

// Converts fractional seconds to Date's own duration with duration_cast and adds them. For
// example, secondsFrom(t, -6) is six seconds before t.
Date secondsFrom(Date t, double seconds)
{
    return t + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

Date now() { return std::chrono::system_clock::now(); }

constexpr const char* tailnetSuffix = "tail7c3e9.ts.net";
constexpr const char* windowsAddress = "100.101.12.34";
constexpr const char* windowsMachine = "WIN-STUDIO";
constexpr const char* windowsLANAddress = "192.168.1.23:41641";

// Builds an online peer on a fixed relay with one address. Its DNS name is the host name, the
// tailnet suffix and a trailing dot, for example "win-studio." followed by the suffix and ".".
TailscalePeer node(std::string id, std::string name, std::string os, std::string address)
{
    TailscalePeer peer;
    peer.id = std::move(id);
    peer.hostName = name;
    peer.dnsName = name + "." + tailnetSuffix + ".";
    peer.os = std::move(os);
    peer.tailscaleIPs = {std::move(address)};
    peer.online = true;
    peer.relay = "hkg";
    return peer;
}

// Starts from the store's standard managed host, so every field not set here keeps that default,
// including the id used as the key in every per-host map below.
SSHHostConfig demoHost(std::vector<std::string> aliases, std::string hostName, std::string user, bool windows)
{
    SSHHostConfig host = AppStore::standardManagedHost();
    host.aliases = std::move(aliases);
    host.hostName = std::move(hostName);
    host.user = std::move(user);
    host.isWindowsHint = windows;
    return host;
}

// A local forward to the same port on the remote loopback. Each call draws a new id, so two rules
// with one port remain distinct.
PortForwardRule forward(std::int64_t port, std::string label, bool enabled)
{
    PortForwardRule rule;
    rule.id = Uuid::generate();
    rule.kind = PortForwardKind::local;
    rule.bindAddress = "127.0.0.1";
    rule.localPort = port;
    rule.remoteHost = "127.0.0.1";
    rule.remotePort = port;
    rule.label = std::move(label);
    rule.isEnabled = enabled;
    return rule;
}

// The border is '+', 77 dashes and '+', 79 characters, placed above and below the fixed GPU status
// rows.
std::string nvidiaSmiTable()
{
    const std::string border = "+" + std::string(77, '-') + "+";
    return border + "\n" +
           "| NVIDIA-SMI 551.86          Driver Version: 551.86       CUDA Version: 12.4  |\n"
           "| GPU  Name        Temp   Power   Memory-Usage          GPU-Util              |\n"
           "|   0  RTX 4080    41C    38W     6811MiB/16380MiB       31%                    |\n" +
           border;
}

// Roots every path the store reads or writes under the demo folder. It clears the tool candidate
// lists so no external tool is found, and points the tool search path at a bin folder that nothing
// here creates.
AppStoreEnvironment demoEnvironment(const std::string& folder)
{
    AppStoreEnvironment environment;
    environment.clock = std::make_shared<SystemClock>();
    environment.platform = std::make_shared<InertPlatformActions>();
    environment.paths.sshDirectory = folder + "/.ssh";
    environment.paths.sshConfigPath = folder + "/.ssh/config";
    environment.paths.hostMetaPath = folder + "/.ssh/tidewatch_hosts_meta.json";
    environment.paths.settingsFilePath = folder + "/config/Tidewatch/Tidewatch.conf";
    environment.paths.dataDirectory = folder + "/data/Tidewatch";
    environment.tailscaleCandidates.clear();
    environment.vscodeCLICandidates.clear();
    environment.toolSearchPath = folder + "/bin";
    // The figures below are the picture's; they are never fetched again.
    environment.timings.metricsMaximumAge = std::numeric_limits<double>::infinity();
    return environment;
}

} // namespace

// Only a direct child with the keeper's name counts, so any store built elsewhere yields an empty
// string.
std::string demoStoreFolder(const AppStore& store)
{
    const auto* keeper = store.findChild<DemoEnvironmentKeeper*>(QString::fromUtf8(keeperName),
                                                                 Qt::FindDirectChildrenOnly);
    return keeper ? keeper->path() : std::string();
}

std::unique_ptr<AppStore> makeDemoConnectedStore(WorkspaceTab tab)
{
    // QTemporaryDir replaces the trailing XXXXXX with random characters, so concurrent demo stores
    // get separate folders.
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tidewatch-demo-XXXXXX"));
    // Without a folder of its own the store would read and write the paths of
    // an empty name, so the demo refuses to be built.
    if (!dir->isValid())
        throw std::runtime_error("no temporary folder for the demo store: " + dir->errorString().toStdString());
    const std::string folder = dir->path().toStdString();
    // The environment is built from the folder path before the keeper takes the QTemporaryDir,
    // which is why the path is copied out first.
    auto store = std::make_unique<AppStore>(false, demoEnvironment(folder));
    (new DemoEnvironmentKeeper(std::move(dir)))->setParent(store.get());

    // One instant for the whole picture: samples, events, the tunnel, metrics and the command
    // result are all offsets from it.
    const Date t = now();

    // Hosts.
    SSHHostConfig windows = demoHost({"win", "win-studio"}, windowsAddress,
                                     std::string(defaultWindowsUserName), true);
    windows.portForwards = {forward(11434, "Ollama 大模型 API", true), forward(8188, "ComfyUI 生图工作流", true),
                            forward(3000, "Next.js Dev Server", false)};
    const SSHHostConfig gpu = demoHost({"gpu-node", "ubuntu-wsl"}, "100.88.41.7", "ubuntu", false);
    SSHConfigDocument document;
    document.preambleLines = {"Include ~/.orbstack/ssh/config"};
    document.entries = {SSHConfigEntry::host(windows), SSHConfigEntry::host(gpu)};
    // The preamble line is kept ahead of both host entries in the written document.
    store->setSSHDocument(document);

    // Both hosts' ids come from the managed-host default, and the Windows host's id selects it and
    // keys its probe, tunnel, metrics and command history.
    store->setSelectedHostID(windows.id);
    store->setSelectedTab(tab);

    store->setMacPublicKeyPath(std::string("/home/tidewatch/.ssh/id_ed25519.pub"));
    store->setMacPublicKey(std::string(
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH7q3Vd9kXo2mB5wLr8nTf4cYp6sJ1aZuGeQhK0vNxRD tidewatch@linux-desktop"));

    // The tailnet.
    TailscalePeer windowsPeer = node("peer-win-studio", "win-studio", "windows", windowsAddress);
    windowsPeer.active = true;
    windowsPeer.curAddr = windowsLANAddress;
    windowsPeer.rxBytes = 2840000;
    windowsPeer.txBytes = 1920000;
    windowsPeer.lastHandshake = secondsFrom(t, -6);
    TailscalePeer phone = node("peer-phone", "pixel-8", "android", "100.77.20.5");
    TailscalePeer self = node("self-mac", "linux-desktop", "linux", "100.90.3.14");
    self.active = true;
    TailscaleSnapshot tailscale;
    tailscale.cliInstalled = true;
    tailscale.backendState = "Running";
    tailscale.selfNode = self;
    tailscale.magicDNSSuffix = tailnetSuffix;
    // The self node sits apart from the peer list, which holds only the other two machines.
    tailscale.peers = {windowsPeer, phone};
    tailscale.fetchedAt = t;
    store->setTailscale(tailscale);

    // Probes.
    const double rtts[20] = {14.2, 13.8, 15.1, 12.9, 13.4, 14.0, 18.6, 14.5, 13.1, 12.6,
                             13.9, 14.4, 12.8, 13.2, 13.7, 12.5, 13.0, 14.1, 13.3, 12.7};
    HostProbeSnapshot healthy;
    healthy.hostID = windows.id;
    healthy.alias = "win";
    healthy.health = ProbeHealth::connected;
    healthy.tailscalePeer = windowsPeer;
    healthy.latestRTTMs = 12.7;
    healthy.avgRTTMs = 13.7;
    healthy.jitterMs = 1.1;
    healthy.packetLossPercent = 0;
    healthy.uptimePercent = 100;
    healthy.sshBanner = "SSH-2.0-OpenSSH_for_Windows_9.8";
    healthy.authVerified = true;
    healthy.authMessage = "Ed25519 免密认证通过";
    healthy.remoteSystemSummary = std::string(windowsMachine) + "\\" + windows.user + " · PowerShell";
    healthy.lastCheckedAt = t;
    healthy.stages = {
        {"tailscale", "Tailscale 组网", windowsPeer.shortDNSName() + " 在线 · " + windowsAddress,
         DiagnosticStepStatus::passed},
        {"route", "链路往返", "P2P 直连 · 12.7 ms", DiagnosticStepStatus::passed},
        {"tcp", "SSH 22 端口", "SSH-2.0-OpenSSH_for_Windows_9.8", DiagnosticStepStatus::passed},
        {"auth", "Ed25519 免密", "免密认证成功", DiagnosticStepStatus::passed},
    };
    // Sample i is stamped at t + 4·(i − 20) seconds: i = 0 gives −80 s and i = 19 gives −4 s, so
    // twenty samples 4 s apart lead up to just before t. The latest RTT of 12.7 is the last entry
    // of rtts.
    for (int i = 0; i < 20; ++i)
        healthy.samples.push_back({Uuid::generate(), secondsFrom(t, 4.0 * (i - 20)), rtts[i], true, "P2P 直连"});

    HostProbeSnapshot offline;
    offline.hostID = gpu.id;
    offline.alias = "gpu-node";
    offline.health = ProbeHealth::unreachable;
    offline.packetLossPercent = 100;
    offline.uptimePercent = 0;
    offline.authVerified = false;
    offline.authMessage = "设备离线";
    // This probe reads the clock again instead of using t.
    offline.lastCheckedAt = now();
    // Read, modify, write back: entries the store already held under other ids survive, and only
    // these two ids are replaced.
    auto probes = store->probesByHostID();
    probes[windows.id] = healthy;
    probes[gpu.id] = offline;
    store->setProbesByHostID(probes);

    // The first host's tunnel, the event history, notes, metrics and its command.
    TunnelRuntimeState tunnel;
    tunnel.hostID = windows.id;
    tunnel.isDesiredActive = true;
    tunnel.isRunning = true;
    tunnel.pid = 48291;
    // Started 1840 s before t, the same moment as the "tunnel started" event below.
    tunnel.connectedSince = secondsFrom(t, -1840);
    auto tunnels = store->tunnelsByHostID();
    tunnels[windows.id] = tunnel;
    store->setTunnelsByHostID(tunnels);

    // Listed newest first: 12 s, 1840 s and 1920 s before t.
    store->setEvents({
        {Uuid::generate(), secondsFrom(t, -12), "win", EventSeverity::success, "Ed25519 免密认证通过",
         std::string(windowsMachine) + "\\" + windows.user + " · PowerShell 默认壳已激活"},
        {Uuid::generate(), secondsFrom(t, -1840), "win", EventSeverity::success, "后台隧道已启动",
         "2 条端口映射隧道 · PID 48291"},
        {Uuid::generate(), secondsFrom(t, -1920), "win", EventSeverity::info, "Tailscale 切换至 P2P 直连",
         std::string(windowsLANAddress) + " (12.7 ms)"},
    });

    auto meta = store->hostMetaByAlias();
    // Host meta is keyed by alias, not by host id as the other maps are; the second field is left
    // empty.
    meta["win"] = HostMeta{"3C:7C:3F:1A:2B:4D", ""};
    store->setHostMetaByAlias(meta);

    RemoteSystemMetrics metrics;
    metrics.cpuPercent = 23.4;
    metrics.memUsedGB = 18.6;
    metrics.memTotalGB = 32;
    metrics.diskFreeGB = 421;
    metrics.diskTotalGB = 930;
    metrics.gpuName = "NVIDIA GeForce RTX 4080";
    metrics.gpuUtilPercent = 31;
    metrics.gpuMemUsedGB = 6.8;
    metrics.gpuMemTotalGB = 16;
    metrics.uptimeText = "2d 7h 41m";
    // Nine seconds old, and with the infinite maximum age set in demoEnvironment it never becomes
    // stale, so no refresh is triggered.
    metrics.fetchedAt = secondsFrom(t, -9);
    auto allMetrics = store->metricsByHostID();
    allMetrics[windows.id] = metrics;
    store->setMetricsByHostID(allMetrics);

    RemoteCommandResult result;
    result.command = "nvidia-smi";
    result.stdout = nvidiaSmiTable();
    result.exitCode = 0;
    result.timedOut = false;
    result.durationMs = 860;
    // A single entry in the host's history, finished 42 s before t.
    result.finishedAt = secondsFrom(t, -42);
    auto history = store->commandResultsByHostID();
    history[windows.id] = {result};
    store->setCommandResultsByHostID(history);

    return store;
}

} // namespace tw
