// The monitoring loop on its own: a state of the test's own stands in for
// the store, so everything a cycle reads and publishes passes through
// MonitoredState, and nothing else of the store is built.

#include "StoreEnvironmentSupport.h"

#include "support/LoopbackServer.h"

#include "Common/BackgroundWork.h"
#include "Store/EventLog.h"
#include "Store/MonitoringLoop.h"

#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>
#include <set>

namespace tw::test {
namespace {

// Holds what the store would, and records what the loop writes.
class RecordedMonitoredState final : public MonitoredState {
public:
    const TidewatchSettings& settings() const override { return m_settings; }
    const TailscaleSnapshot& tailscale() const override { return m_tailscale; }
    const TailscaleNetworkSnapshot& network() const override { return m_network; }
    const std::map<Uuid, HostProbeSnapshot>& probesByHostID() const override { return probes; }
    const std::map<std::int64_t, PortOccupancy>& portOccupancyByPort() const override { return occupancy; }
    std::vector<SSHHostConfig> sshHosts() const override { return hosts; }
    std::optional<SSHHostConfig> currentHost(const Uuid& hostID) const override
    {
        if (gone.count(hostID))
            return std::nullopt;
        const auto found = std::find_if(hosts.begin(), hosts.end(), [&](const auto& host) { return host.id == hostID; });
        return found == hosts.end() ? std::nullopt : std::optional<SSHHostConfig>(*found);
    }
    std::optional<SSHHostConfig> selectedHost() const override
    {
        return hosts.empty() ? std::nullopt : std::optional<SSHHostConfig>(hosts.front());
    }

    void setTailscale(TailscaleSnapshot snapshot) override
    {
        m_tailscale = std::move(snapshot);
        ++tailscaleWrites;
    }
    void setNetwork(TailscaleNetworkSnapshot snapshot) override
    {
        m_network = std::move(snapshot);
        ++networkWrites;
    }
    void setProbe(const Uuid& hostID, HostProbeSnapshot snapshot) override { probes[hostID] = std::move(snapshot); }
    void setPortOccupancyByPort(std::map<std::int64_t, PortOccupancy> ports) override { occupancy = std::move(ports); }
    void setIsProbingNow(bool probing) override { probingWrites.push_back(probing); }
    void takeInMacPublicKey(const SSHConfigEngine::MacPublicKey&) override {}
    void tailnetPathChanged() override {}

    std::vector<SSHHostConfig> hosts;
    // Hosts the configuration lost while their probe ran.
    std::set<Uuid> gone;
    std::map<Uuid, HostProbeSnapshot> probes;
    std::map<std::int64_t, PortOccupancy> occupancy;
    std::vector<bool> probingWrites;
    int tailscaleWrites = 0;
    int networkWrites = 0;

private:
    TidewatchSettings m_settings{.probeIntervalSeconds = 4, .authVerifyIntervalSeconds = 30};
    TailscaleSnapshot m_tailscale = TailscaleSnapshot::empty();
    TailscaleNetworkSnapshot m_network = TailscaleNetworkSnapshot::empty();
};

SSHHostConfig loopbackHost(const std::string& alias, int port)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {alias};
    host.hostName = "127.0.0.1";
    host.port = port;
    return host;
}

TEST(MonitoringLoop, ACycleReadsAndPublishesThroughTheStateItIsGiven)
{
    TempHome home;
    StoreRig rig(home);
    RecordedMonitoredState state;
    const SSHHostConfig kept = loopbackHost("kept", freeLoopbackPort());
    const SSHHostConfig lost = loopbackHost("lost", freeLoopbackPort());
    state.hosts = {kept, lost};
    state.gone = {lost.id};

    QObject receiver;
    const auto channel = std::make_shared<ReplyChannel>(&receiver);
    EventLog log(rig.environment, state.settings());
    {
        MonitoringLoop loop(rig.environment, channel, log, state);
        bool finished = false;
        loop.refreshAll(true, [&] { finished = true; });
        ASSERT_TRUE(spinUntil([&] { return finished; }, 60000));
        loop.shutdown();
    }
    channel->close();

    // The cycle is bracketed by the probing flag, and brings the status and
    // the network check (both failing here: there is no Tailscale tool).
    EXPECT_EQ(state.probingWrites, (std::vector<bool>{true, false}));
    EXPECT_EQ(state.tailscaleWrites, 1);
    EXPECT_TRUE(state.tailscale().errorMessage.has_value());
    EXPECT_EQ(state.networkWrites, 1);
    // Only a host the state still holds gets its result.
    ASSERT_EQ(state.probes.size(), 1u);
    ASSERT_TRUE(state.probes.count(kept.id));
    EXPECT_EQ(state.probes.at(kept.id).health, ProbeHealth::portRefused);
    // Its first result is the one event.
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events().front().hostAlias, "kept");
}

} // namespace
} // namespace tw::test
