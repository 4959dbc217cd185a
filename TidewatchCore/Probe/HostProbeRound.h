#pragma once

// One probe of many hosts against one tailnet snapshot, in the steps every
// caller shares: each host's probe is planned once; a host behind an offline
// peer has its result at once (nothing is sent); the others' TCP probes run
// together in one TCPProbeBatch; a host whose port is open asks for a login
// check when one is due; and each host's snapshot is finished from its TCP
// result and the check's verdict. The steps give exactly what
// ConnectionProbeService::probeHost gives each host.
//
// The round decides nothing about when the steps run or where their results
// go: HostProbeBatch runs them all and waits for every check; the store's
// monitoring runs the TCP probes off its thread, applies each result on it,
// and keeps the login checks running beside its cycles. A round never
// changes once made, so one may be read from several threads at once.

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/LoginCheckQueue.h"
#include "TidewatchCore/Probe/TCPProbeBatch.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class HostProbeRound {
public:
    // A host's TCP result: the host's index in hosts() and what its probe found.
    using TCPHandler = std::function<void(std::size_t index, TCPProbeResult tcp)>;

    // configPath: what the login checks' ssh reads.
    HostProbeRound(std::vector<SSHHostConfig> hosts, TailscaleSnapshot tailscale, std::string configPath = {},
                   ConnectionProbeService::ProbeTimings timings = {});

    const std::vector<SSHHostConfig>& hosts() const { return m_hosts; }
    const SSHHostConfig& host(std::size_t index) const { return m_hosts[index]; }
    const TailscaleSnapshot& tailscale() const { return m_tailscale; }

    // Hands each host behind an offline peer its result, on the calling thread.
    void probeOffline(const TCPHandler& onTCP) const;
    // Probes every other host on the calling thread and returns once each has
    // had its result, handed on the moment it is known (see TCPProbeBatch::run).
    void probeReachable(const TCPHandler& onTCP, const TCPProbeBatch::Options& options = {}) const;
    bool hasReachable() const { return !m_targets.empty(); }

    // The host's login check under key, with the round's time-out: merely
    // due and one try, unless the caller says more.
    LoginCheckQueue::Check loginCheck(std::size_t index, const Uuid& key) const;
    // The same, asked for by tcp, the open port that made it due: a server
    // that greeted goes ahead of hosts that accept a connection and never speak.
    LoginCheckQueue::Check loginCheck(std::size_t index, const Uuid& key, const TCPProbeResult& tcp) const;

    // The host's new snapshot (ConnectionProbeService::completeHostProbe).
    HostProbeSnapshot complete(std::size_t index, const std::optional<HostProbeSnapshot>& previous,
                               const TCPProbeResult& tcp, const std::optional<SSHAuthResult>& verdict) const;

    // The probe read the server's SSH banner.
    static bool greetedAsSSHServer(const TCPProbeResult& tcp);

private:
    std::vector<SSHHostConfig> m_hosts;
    TailscaleSnapshot m_tailscale;
    std::string m_configPath;
    ConnectionProbeService::ProbeTimings m_timings;
    // Each host's plan, in the order of hosts.
    std::vector<ConnectionProbeService::HostProbePlan> m_plans;
    // The TCP probes to run, and the host each one is for.
    std::vector<TCPProbeTarget> m_targets;
    std::vector<std::size_t> m_hostOfTarget;
};

} // namespace tw
