/*
 * Runs one probe round over many hosts by wiring a HostProbeRound to a LoginCheckQueue. TCP
 * results, offline peers first and then the reachable hosts, reach tcpFinished. It either
 * completes the host at once or parks the TCP result under a fresh key and queues a login check.
 * checkFinished takes the parked result back by that key. All snapshots reach the handler under
 * one mutex, and run returns only once the check queue is idle.
 */
#include "TidewatchCore/Probe/HostProbeBatch.h"

#include "TidewatchCore/Probe/HostProbeRound.h"
#include "TidewatchCore/Probe/LoginCheckQueue.h"

#include <map>
#include <mutex>
#include <utility>

namespace tw::HostProbeBatch {

namespace {

// Kept in host order so the round's index i refers to hosts[i].
std::vector<SSHHostConfig> hostsOf(const std::vector<HostToProbe>& hosts)
{
    std::vector<SSHHostConfig> configs;
    configs.reserve(hosts.size());
    for (const HostToProbe& probe : hosts)
        configs.push_back(probe.host);
    return configs;
}

class Batch {
public:
    Batch(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale, const Options& options,
          const ResultHandler& onResult)
        : m_hosts(hosts), m_options(options), m_onResult(onResult),
          m_round(hostsOf(hosts), tailscale, options.configPath, options.timings),
          m_checks([this](const Uuid& key, SSHAuthResult verdict) { checkFinished(key, std::move(verdict)); },
                   options.maxLoginChecks)
    {
    }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // waitUntilIdle comes after both TCP passes, so every check they enqueued has delivered before
    // the Batch is destroyed.
    void run()
    {
        const auto onTCP = [this](std::size_t index, TCPProbeResult tcp) { tcpFinished(index, std::move(tcp)); };
        m_round.probeOffline(onTCP);
        TCPProbeBatch::Options tcpOptions;
        tcpOptions.maxOpenSockets = m_options.maxOpenSockets;
        m_round.probeReachable(onTCP, tcpOptions);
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
        if (!ConnectionProbeService::loginCheckDue(tcp, m_options.forceAuthCheck, probe.previous,
                                                   m_options.authCheckInterval)) {
            complete(index, tcp, std::nullopt);
            return;
        }
        // A key of its own for every check: two hosts of one run may share an id.
        const Uuid key = Uuid::generate();
        // The awaiting entry is stored before enqueue, so a check that finishes at once still
        // finds it.
        LoginCheckQueue::Check check = m_round.loginCheck(index, key, tcp);
        {
            std::lock_guard lock(m_awaitingMutex);
            m_awaiting.emplace(key, Awaiting{index, std::move(tcp)});
        }
        m_checks.enqueue(std::move(check));
    }

    // The entry is taken out under the lock and completed outside it, so the handler never runs
    // while m_awaitingMutex is held.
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
        HostProbeSnapshot snapshot = m_round.complete(index, m_hosts[index].previous, tcp, verdict);
        // Serialises handler calls, since TCP completions and check verdicts can arrive on
        // different threads.
        std::lock_guard lock(m_handlerMutex);
        m_onResult(index, std::move(snapshot));
    }

    // References only: the caller's hosts, options and handler must outlive the Batch, which run
    // guarantees by keeping it local.
    const std::vector<HostToProbe>& m_hosts;
    const Options& m_options;
    const ResultHandler& m_onResult;
    const HostProbeRound m_round;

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
    // One slot per index, because results arrive in finish order rather than host order.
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
