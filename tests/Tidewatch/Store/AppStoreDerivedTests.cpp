// The values the views read, computed from the store's state on every read.

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Tests the values AppStore derives on each read: the selected host, probe and tunnel, the overall
// health summary, the Tailscale peers no host reaches yet, port conflicts, and which setters emit
// change signals. Each test puts state in through the store's setters and then reads it back
// through the derived getters. The fixture builds the store on a StoreRig over a temporary home.
// useHosts replaces the whole SSH document, so the host list a test sees is exactly the list it
// passed.
SSHHostConfig makeHost(std::vector<std::string> aliases, std::string hostName)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = std::move(aliases);
    host.hostName = std::move(hostName);
    host.port = 22;
    return host;
}

HostProbeSnapshot probeOf(const SSHHostConfig& host, ProbeHealth health)
{
    HostProbeSnapshot probe;
    probe.hostID = host.id;
    probe.alias = host.primaryAlias();
    probe.health = health;
    return probe;
}

TailscalePeer tailnetPeer(std::string id, std::string dnsName, std::vector<std::string> ips)
{
    TailscalePeer p;
    p.id = std::move(id);
    p.hostName = p.id;
    p.dnsName = std::move(dnsName);
    p.tailscaleIPs = std::move(ips);
    return p;
}

class AppStoreDerived : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};
    // Members initialise in declaration order, so home and rig exist before the store takes
    // rig.environment.
    std::unique_ptr<AppStore> store = std::make_unique<AppStore>(false, rig.environment);
    SSHHostConfig first = makeHost({"first"}, "10.0.0.1");
    // second carries two aliases, so its primaryAlias is used wherever probes are built from it.
    SSHHostConfig second = makeHost({"second", "Second-Alt"}, "100.64.0.5");

    // Wraps the host entries in a preamble line and a raw Match block, so the tests also check
    // that hosts() counts only host entries (two here, not three).
    void useHosts(const std::vector<SSHHostConfig>& hosts)
    {
        SSHConfigDocument document;
        document.preambleLines = {"Include extra"};
        document.entries.push_back(SSHConfigEntry::rawBlock({"Match all", "    User x"}));
        for (const SSHHostConfig& host : hosts)
            document.entries.push_back(SSHConfigEntry::host(host));
        store->setSSHDocument(document);
    }
};

// An unknown or empty selection still resolves to the first host in document order, while
// selectedHostID returns the stored id unchanged.
TEST_F(AppStoreDerived, SelectedHostFallsBackToTheFirstHost)
{
    useHosts({first, second});
    store->setSelectedHostID(second.id);
    EXPECT_EQ(store->selectedHost()->id, second.id);

    const Uuid stranger = Uuid::generate();
    store->setSelectedHostID(stranger);
    EXPECT_EQ(store->selectedHost()->id, first.id);
    EXPECT_EQ(store->selectedHostID(), stranger); // the id itself is kept

    store->setSelectedHostID(std::nullopt);
    EXPECT_EQ(store->selectedHost()->id, first.id);
    EXPECT_EQ(store->hosts().size(), 2u);
}

// With no hosts there is no selected host, so selectedProbe is empty even when the probe map holds
// an entry for a host that is not in the document.
TEST_F(AppStoreDerived, WithoutHostsNothingIsSelectedAndTheTunnelStateIsFresh)
{
    useHosts({});
    EXPECT_FALSE(store->selectedHost());
    store->setProbesByHostID({{first.id, probeOf(first, ProbeHealth::connected)}});
    EXPECT_FALSE(store->selectedProbe());

    const TunnelRuntimeState a = store->selectedTunnelState();
    const TunnelRuntimeState b = store->selectedTunnelState();
    // Each read builds a new default state with a newly generated hostID, so two reads never
    // compare equal by id.
    EXPECT_NE(a.hostID, b.hostID);
    EXPECT_FALSE(a.isDesiredActive || a.isConnecting || a.isRunning);
    EXPECT_FALSE(a.pid || a.connectedSince || a.lastExitMessage);
    EXPECT_EQ(a.reconnectCount, 0);
    // The whole map decides the summary then.
    EXPECT_EQ(store->overallSummaryStatus(), ProbeHealth::connected);
}

// Without map entries the probe is empty, but the tunnel state is a default stamped with the
// selected host's id; once the maps are filled, both getters return the stored values unchanged.
TEST_F(AppStoreDerived, SelectedProbeAndTunnelFollowTheSelectedHost)
{
    useHosts({first, second});
    store->setSelectedHostID(second.id);
    EXPECT_FALSE(store->selectedProbe());
    EXPECT_EQ(store->selectedTunnelState().hostID, second.id);
    EXPECT_FALSE(store->selectedTunnelState().isDesiredActive);

    store->setProbesByHostID({{second.id, probeOf(second, ProbeHealth::portRefused)}});
    TunnelRuntimeState running;
    running.hostID = second.id;
    running.isDesiredActive = true;
    running.isRunning = true;
    running.pid = 4821;
    store->setTunnelsByHostID({{second.id, running}});
    EXPECT_EQ(store->selectedProbe()->health, ProbeHealth::portRefused);
    EXPECT_EQ(store->selectedTunnelState(), running);
}

// The table fixes the summary order: the selected host's probe decides when it has one; otherwise
// any connected probe gives connected, then refused or unreachable give portRefused, and only
// probing, unknown or an empty map give unknown.
TEST_F(AppStoreDerived, SummaryStatusRules)
{
    using H = ProbeHealth;
    struct Case {
        const char* name;
        std::optional<H> selected;
        std::vector<H> others;
        H expected;
    };
    const Case cases[] = {
        {"selected wins", H::tcpReadyAuthPending, {H::connected}, H::tcpReadyAuthPending},
        {"any connected", std::nullopt, {H::unreachable, H::connected}, H::connected},
        {"only down ones", std::nullopt, {H::unreachable}, H::portRefused},
        {"refused", std::nullopt, {H::portRefused, H::probing}, H::portRefused},
        {"probing or unknown only", std::nullopt, {H::probing, H::unknown}, H::unknown},
        {"nothing", std::nullopt, {}, H::unknown},
    };
    useHosts({first});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map on each pass, passed whole to setProbesByHostID, keeps probes from one case
        // out of the next.
        std::map<Uuid, HostProbeSnapshot> probes;
        if (c.selected)
            probes[first.id] = probeOf(first, *c.selected);
        for (const H health : c.others) {
            // Hosts no longer in the document count too.
            const SSHHostConfig gone = makeHost({"gone"}, "x");
            // Each extra probe gets a newly generated host id, so entries in one case never
            // overwrite each other.
            probes[gone.id] = probeOf(gone, health);
        }
        store->setProbesByHostID(probes);
        EXPECT_EQ(store->overallSummaryStatus(), c.expected);
    }
}

// A peer counts as reached when a host's HostName or alias matches its hostName, dnsName or an
// address, ignoring case. The dotless peer stays offered, which shows the trailing dot is not
// stripped before comparing.
TEST_F(AppStoreDerived, UnconfiguredPeersLeaveOutEveryPeerAHostReaches)
{
    SSHHostConfig byShortName = makeHost({"nas"}, "nas");                     // HostName = short DNS name
    SSHHostConfig byDNSName = makeHost({"pi-box"}, "pi.tail1234.ts.net.");   // full name, trailing dot kept
    SSHHostConfig byAlias = makeHost({"Laptop"}, "192.168.9.9");             // alias in another case
    // This host's alias "gpu" also equals the gpu peer's hostName, so the match does not rest on
    // the address alone.
    SSHHostConfig byIP = makeHost({"gpu"}, "100.64.0.5");                    // the peer's IPv4
    useHosts({byShortName, byDNSName, byAlias, byIP});

    TailscaleSnapshot tailscale;
    tailscale.peers = {
        tailnetPeer("nas", "nas.tail1234.ts.net.", {"100.64.0.6"}),
        tailnetPeer("pi", "PI.tail1234.ts.net.", {"100.64.0.7"}),
        tailnetPeer("laptop", "laptop.tail1234.ts.net.", {"100.64.0.8"}),
        tailnetPeer("gpu", "win-gpu.tail1234.ts.net.", {"fd7a::5", "100.64.0.5"}),
        tailnetPeer("zeta", "zeta.tail1234.ts.net.", {"100.64.0.10"}),
        tailnetPeer("alpha", "alpha.tail1234.ts.net.", {"100.64.0.11"}),
        tailnetPeer("dotless", "pi.tail1234.ts.net", {"100.64.0.12"}),
    };
    store->setTailscale(tailscale);

    std::vector<std::string> offered;
    for (const TailscalePeer& p : store->unconfiguredTailscalePeers())
        offered.push_back(p.id);
    // The remaining peers come back in snapshot order (zeta before alpha), so the result is
    // filtered, not sorted.
    EXPECT_EQ(offered, (std::vector<std::string>{"zeta", "alpha", "dotless"}));
}

// portConflict reports a conflict only for an enabled rule that is not remote, whose port has an
// occupancy entry marked as held, and whose last flag is false. The "held by ssh" case sets that
// flag and gets no conflict. On a conflict it returns the stored occupancy.
TEST_F(AppStoreDerived, PortConflictOnlyForEnabledNonRemoteRulesHeldByOthers)
{
    struct Case {
        const char* name;
        PortForwardKind kind;
        bool enabled;
        std::optional<PortOccupancy> occupancy;
        bool conflict;
    };
    const Case cases[] = {
        {"held by another process", PortForwardKind::local, true, PortOccupancy{8888, true, "python3 (PID 9)", false}, true},
        {"held, owner unknown", PortForwardKind::dynamic, true, PortOccupancy{8888, true, std::nullopt, false}, true},
        {"held by ssh", PortForwardKind::local, true, PortOccupancy{8888, true, "ssh (PID 7)", true}, false},
        {"free", PortForwardKind::local, true, PortOccupancy{8888, false, std::nullopt, false}, false},
        {"no entry", PortForwardKind::local, true, std::nullopt, false},
        {"disabled", PortForwardKind::local, false, PortOccupancy{8888, true, "python3 (PID 9)", false}, false},
        {"remote", PortForwardKind::remote, true, PortOccupancy{8888, true, "python3 (PID 9)", false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::int64_t, PortOccupancy> occupancy;
        if (c.occupancy)
            occupancy[8888] = *c.occupancy;
        // Each case replaces the whole occupancy map, so "no entry" really has no entry for 8888.
        store->setPortOccupancyByPort(occupancy);
        PortForwardRule rule;
        rule.id = Uuid::generate();
        rule.kind = c.kind;
        rule.localPort = 8888;
        rule.isEnabled = c.enabled;
        const auto conflict = store->portConflict(rule);
        EXPECT_EQ(conflict.has_value(), c.conflict);
        if (c.conflict) {
            EXPECT_EQ(*conflict, *c.occupancy);
        }
    }
}

TEST_F(AppStoreDerived, OnlyARealChangeSignals)
{
    int documentSignals = 0;
    int tabSignals = 0;
    QObject::connect(store.get(), &AppStore::hostsChanged, [&] { ++documentSignals; });
    QObject::connect(store.get(), &AppStore::selectedTabChanged, [&] { ++tabSignals; });
    // Setting the current document and telemetry emits nothing, so the store already starts on the
    // telemetry tab.
    store->setSSHDocument(store->sshDocument());
    store->setSelectedTab(WorkspaceTab::telemetry);
    EXPECT_EQ(documentSignals, 0);
    EXPECT_EQ(tabSignals, 0);
    store->setSelectedTab(WorkspaceTab::config);
    EXPECT_EQ(tabSignals, 1);
    EXPECT_EQ(store->selectedTab(), WorkspaceTab::config);
    SSHConfigDocument edited = store->sshDocument();
    edited.preambleLines.push_back("# edited");
    // Only the preamble changed, yet hostsChanged fires, because the whole document is compared
    // and not just the host list.
    store->setSSHDocument(edited);
    EXPECT_EQ(documentSignals, 1);
}

} // namespace
} // namespace tw::test
