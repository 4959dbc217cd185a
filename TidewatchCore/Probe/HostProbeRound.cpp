/*
 * Splits the hosts into those answered at once from their plan and those needing a TCP probe, and
 * keeps m_hostOfTarget so each batch result maps back to its host index.
 */
#include "TidewatchCore/Probe/HostProbeRound.h"

#include <utility>

namespace tw {

namespace Probe = ConnectionProbeService;

HostProbeRound::HostProbeRound(std::vector<SSHHostConfig> hosts, TailscaleSnapshot tailscale, std::string configPath,
                               Probe::ProbeTimings timings)
    : m_hosts(std::move(hosts)), m_tailscale(std::move(tailscale)), m_configPath(std::move(configPath)),
      m_timings(std::move(timings))
{
    m_plans.reserve(m_hosts.size());
    for (std::size_t i = 0; i < m_hosts.size(); ++i) {
        m_plans.push_back(Probe::planHostProbe(m_hosts[i], m_tailscale, m_timings));
        // probeOffline reads offlineResult for every plan without a target.
        if (m_plans.back().target) {
            m_targets.push_back(*m_plans.back().target);
            // The two vectors grow together: with host 0 offline and host 1 reachable, target 0
            // maps to host 1.
            m_hostOfTarget.push_back(i);
        }
    }
}

void HostProbeRound::probeOffline(const TCPHandler& onTCP) const
{
    for (std::size_t i = 0; i < m_hosts.size(); ++i)
        if (!m_plans[i].target)
            onTCP(i, *m_plans[i].offlineResult);
}

void HostProbeRound::probeReachable(const TCPHandler& onTCP, const TCPProbeBatch::Options& options) const
{
    // With nothing to probe, no batch starts and onTCP is never called.
    if (m_targets.empty())
        return;
    TCPProbeBatch::run(
        m_targets, [&](std::size_t target, TCPProbeResult tcp) { onTCP(m_hostOfTarget[target], std::move(tcp)); },
        options);
}

LoginCheckQueue::Check HostProbeRound::loginCheck(std::size_t index, const Uuid& key) const
{
    return {key, m_hosts[index], m_configPath, m_timings.authCheckTimeoutSeconds};
}

LoginCheckQueue::Check HostProbeRound::loginCheck(std::size_t index, const Uuid& key, const TCPProbeResult& tcp) const
{
    // Both overloads share key, host, config path and timeout; only greeted differs.
    LoginCheckQueue::Check check = loginCheck(index, key);
    check.greeted = greetedAsSSHServer(tcp);
    return check;
}

HostProbeSnapshot HostProbeRound::complete(std::size_t index, const std::optional<HostProbeSnapshot>& previous,
                                           const TCPProbeResult& tcp, const std::optional<SSHAuthResult>& verdict) const
{
    return Probe::completeHostProbe(m_hosts[index], m_tailscale, m_plans[index], previous, tcp, verdict);
}

bool HostProbeRound::greetedAsSSHServer(const TCPProbeResult& tcp)
{
    // rfind at 0 tests the prefix: "SSH-2.0-x" counts, "xSSH-" does not; a missing open result or
    // banner gives false.
    const TCPProbeResult::Open* open = tcp.asOpen();
    return open && open->banner && open->banner->rfind("SSH-", 0) == 0;
}

} // namespace tw
