#pragma once

// The probes of many hosts together, once, with bounded work: the TCP probes
// share one thread (TCPProbeBatch, a few dozen sockets at a time) and the
// login checks that come due queue for a small, fixed number of ssh children
// (LoginCheckQueue). A configuration of thousands of hosts costs the same
// threads, descriptors and children as one of twenty; it only takes longer.
// Each host gets exactly what ConnectionProbeService::probeHost gives it.
// The steps are HostProbeRound's, which the store's monitoring drives too;
// this batch only waits for every step to end.

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/LoginCheckQueue.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tw::HostProbeBatch {

struct HostToProbe {
    SSHHostConfig host;
    std::optional<HostProbeSnapshot> previous;
};

struct Options {
    bool forceAuthCheck = false;
    double authCheckInterval = 30;
    std::string configPath;
    ConnectionProbeService::ProbeTimings timings;
    // ssh children (and the threads that wait for them) at once, at most.
    std::size_t maxLoginChecks = LoginCheckQueue::defaultMaxChecks;
    // Sockets of the TCP probes at once, at most.
    std::size_t maxOpenSockets = 64;
};

// Called for each host as soon as its snapshot is known, in the order they
// finish, from one of the batch's threads; never two calls at once.
using ResultHandler = std::function<void(std::size_t index, HostProbeSnapshot snapshot)>;

// Probes every host and returns once each has had its one result.
void run(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale, const Options& options,
         const ResultHandler& onResult);

// The same, the snapshots in the order of hosts.
std::vector<HostProbeSnapshot> probeAll(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale,
                                        const Options& options);

} // namespace tw::HostProbeBatch
