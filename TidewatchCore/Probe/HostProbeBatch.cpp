#include "TidewatchCore/Probe/HostProbeBatch.h"

#include "TidewatchCore/Probe/LoginCheckQueue.h"
#include "TidewatchCore/Probe/TCPProbeBatch.h"

#include <map>
#include <mutex>

namespace tw::HostProbeBatch {

namespace {

namespace Probe = ConnectionProbeService;

class Batch {
public:
    Batch(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale, const Options& options,
          const ResultHandler& onResult)
        : m_hosts(hosts), m_tailscale(tailscale), m_options(options), m_onResult(onResult),
          m_checks([this](const Uuid& key, SSHAuthResult verdict) { checkFinished(key, std::move(verdict)); },
                   options.maxLoginChecks)
    {
    }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void run()
    {
        m_plans.reserve(m_hosts.size());
        std::vector<TCPProbeTarget> targets;
        std::vector<std::size_t> hostOfTarget;
        for (std::size_t i = 0; i < m_hosts.size(); ++i) {
            m_plans.push_back(Probe::planHostProbe(m_hosts[i].host, m_tailscale, m_options.timings));
            if (m_plans.back().target) {
                targets.push_back(*m_plans.back().target);
                hostOfTarget.push_back(i);
            }
        }
        // A host behind an offline peer is not probed: its result is known now.
        for (std::size_t i = 0; i < m_hosts.size(); ++i)
            if (!m_plans[i].target)
                tcpFinished(i, *m_plans[i].offlineResult);

        TCPProbeBatch::Options tcpOptions;
        tcpOptions.maxOpenSockets = m_options.maxOpenSockets;
        TCPProbeBatch::run(
            targets, [&](std::size_t index, TCPProbeResult tcp) { tcpFinished(hostOfTarget[index], std::move(tcp)); },
            tcpOptions);
        m_checks.waitUntilIdle();
    }

private:
    struct Awaiting {
        std::size_t index;
        TCPProbeResult tcp;
    };

    void tcpFinished(std::size_t index, TCPProbeResult tcp)
    {
        const HostToProbe& probe = m_hosts[index];
        if (!Probe::loginCheckDue(tcp, m_options.forceAuthCheck, probe.previous, m_options.authCheckInterval)) {
            complete(index, tcp, std::nullopt);
            return;
        }
        // A key of its own for every check: two hosts of one run may share an id.
        const Uuid key = Uuid::generate();
        {
            std::lock_guard lock(m_awaitingMutex);
            m_awaiting.emplace(key, Awaiting{index, tcp});
        }
        m_checks.enqueue({key, probe.host, m_options.configPath, m_options.timings.authCheckTimeoutSeconds});
    }

    void checkFinished(const Uuid& key, SSHAuthResult verdict)
    {
        std::optional<Awaiting> awaiting;
        {
            std::lock_guard lock(m_awaitingMutex);
            if (const auto found = m_awaiting.find(key); found != m_awaiting.end()) {
                awaiting = std::move(found->second);
                m_awaiting.erase(found);
            }
        }
        if (awaiting)
            complete(awaiting->index, awaiting->tcp, std::move(verdict));
    }

    void complete(std::size_t index, const TCPProbeResult& tcp, const std::optional<SSHAuthResult>& verdict)
    {
        const HostToProbe& probe = m_hosts[index];
        HostProbeSnapshot snapshot =
            Probe::completeHostProbe(probe.host, m_tailscale, m_plans[index], probe.previous, tcp, verdict);
        std::lock_guard lock(m_handlerMutex);
        m_onResult(index, std::move(snapshot));
    }

    const std::vector<HostToProbe>& m_hosts;
    const TailscaleSnapshot& m_tailscale;
    const Options& m_options;
    const ResultHandler& m_onResult;
    // Written before any check starts, read-only afterwards.
    std::vector<Probe::HostProbePlan> m_plans;

    std::mutex m_awaitingMutex;
    std::map<Uuid, Awaiting> m_awaiting;
    std::mutex m_handlerMutex;
    // Last, so it goes first: no verdict arrives once the members above are gone.
    LoginCheckQueue m_checks;
};

} // namespace

void run(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale, const Options& options,
         const ResultHandler& onResult)
{
    if (hosts.empty())
        return;
    Batch batch(hosts, tailscale, options, onResult);
    batch.run();
}

std::vector<HostProbeSnapshot> probeAll(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale,
                                        const Options& options)
{
    std::vector<std::optional<HostProbeSnapshot>> found(hosts.size());
    run(hosts, tailscale, options,
        [&found](std::size_t index, HostProbeSnapshot snapshot) { found[index] = std::move(snapshot); });
    std::vector<HostProbeSnapshot> snapshots;
    snapshots.reserve(hosts.size());
    for (auto& snapshot : found)
        snapshots.push_back(std::move(*snapshot));
    return snapshots;
}

} // namespace tw::HostProbeBatch
