#pragma once

// A store for the sidebar's, the sheet's and the popover's tests: a temporary
// home with the given ~/.ssh/config, no monitoring, no Tailscale tool, the
// recording desktop and short timings. Every host address the tests use is on
// loopback, since a save ends with a probe cycle.

#include "ActionTestSupport.h"
#include "UiTestSupport.h"

#include "Store/AppStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tw::test {

inline constexpr const char* twoHostConfig = "Host alpha\n"
                                             "    HostName 127.0.0.1\n"
                                             "    User ops\n"
                                             "    Port 1\n"
                                             "\n"
                                             "Host beta b2\n"
                                             "    HostName 127.0.0.2\n"
                                             "    Port 1\n";

inline TailscalePeer loopbackPeer(std::string id, std::string name, std::string os, std::string address,
                                  bool online = true)
{
    TailscalePeer peer;
    peer.id = std::move(id);
    peer.hostName = name;
    peer.dnsName = name + ".tail1234.ts.net.";
    peer.os = std::move(os);
    peer.tailscaleIPs = {std::move(address)};
    peer.online = online;
    return peer;
}

inline HostProbeSnapshot rowProbe(const SSHHostConfig& host, ProbeHealth health, std::optional<double> rtt = {})
{
    HostProbeSnapshot probe;
    probe.hostID = host.id;
    probe.alias = host.primaryAlias();
    probe.health = health;
    probe.latestRTTMs = rtt;
    return probe;
}

class SidebarStoreTest : public ::testing::Test {
protected:
    TempHome home;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingPlatformActions> platform = std::make_shared<RecordingPlatformActions>();
    AppStoreEnvironment environment;
    std::unique_ptr<AppStore> store;

    SidebarStoreTest()
    {
        uiApplication();
        environment = viewTestEnvironment(home, clock, platform);
    }

    ~SidebarStoreTest() override
    {
        if (store) {
            settle();
            store->shutdown();
        }
    }

    AppStore& makeStore(const std::string& config = twoHostConfig)
    {
        if (!config.empty())
            home.write(".ssh/config", config);
        store = std::make_unique<AppStore>(false, environment);
        return *store;
    }

    SSHHostConfig hostNamed(const std::string& alias) const
    {
        for (const SSHHostConfig& host : store->hosts()) {
            if (host.primaryAlias() == alias)
                return host;
        }
        ADD_FAILURE() << "no host " << alias;
        return {};
    }

    // A running tailnet with these peers.
    void setPeers(std::vector<TailscalePeer> peers, std::string backend = "Running")
    {
        TailscaleSnapshot snapshot = store->tailscale();
        snapshot.cliInstalled = true;
        snapshot.backendState = std::move(backend);
        snapshot.peers = std::move(peers);
        store->setTailscale(snapshot);
    }

    // Lets the probe cycle a save starts run out.
    void settle()
    {
        spinFor(50);
        spinUntil([&] { return !store->isProbingNow(); }, 20000);
    }
};

} // namespace tw::test
