#pragma once

// What the monitoring loop reads of the store's state and writes back: the
// settings and the snapshots it compares against, where ssh will connect to
// each host, and the setters it publishes through (so the store's signals
// fire). The store implements it; a test can hand the loop a small one.

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Probe/LocalPortService.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tw {

class MonitoredState {
public:
    virtual const TidewatchSettings& settings() const = 0;
    virtual const TailscaleSnapshot& tailscale() const = 0;
    virtual const TailscaleNetworkSnapshot& network() const = 0;
    virtual const std::map<Uuid, HostProbeSnapshot>& probesByHostID() const = 0;
    virtual const std::map<std::int64_t, PortOccupancy>& portOccupancyByPort() const = 0;
    // Where ssh will connect to each host of the configuration.
    virtual std::vector<SSHHostConfig> sshHosts() const = 0;
    // One host as the configuration holds it now; none once it is gone.
    virtual std::optional<SSHHostConfig> currentHost(const Uuid& hostID) const = 0;
    // The host the user looks at; none without hosts.
    virtual std::optional<SSHHostConfig> selectedHost() const = 0;

    virtual void setTailscale(TailscaleSnapshot snapshot) = 0;
    virtual void setNetwork(TailscaleNetworkSnapshot snapshot) = 0;
    virtual void setProbe(const Uuid& hostID, HostProbeSnapshot snapshot) = 0;
    virtual void setPortOccupancyByPort(std::map<std::int64_t, PortOccupancy> occupancy) = 0;
    virtual void setIsProbingNow(bool probing) = 0;
    // The Mac's key as a cycle read it again: its text and its path.
    virtual void takeInMacPublicKey(const SSHConfigEngine::MacPublicKey& key) = 0;
    // The tailnet path changed: tunnels look at theirs again.
    virtual void tailnetPathChanged() = 0;

protected:
    ~MonitoredState() = default;
};

} // namespace tw
