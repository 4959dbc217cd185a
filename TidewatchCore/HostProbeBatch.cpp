/*
 * Probes a list of hosts in two stages. Each host first gets a plan: hosts with a TCP target share
 * one TCPProbeBatch run, and hosts without a target are completed at once from the plan's offline
 * result. When a TCP result makes a login check due, the check goes on a queue served by worker
 * threads, which are started on demand up to maxLoginChecks (at least one). Otherwise the host is
 * completed straight away. Each completed host becomes a snapshot handed to the result handler
 * under a mutex, one call at a time. probeAll gathers the snapshots in input order.
 */
#include "TidewatchCore/HostProbeBatch.h"

#include "TidewatchCore/TCPProbeBatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tw::HostProbeBatch {

namespace {

namespace Probe = ConnectionProbeService;

class Batch {
public:
    Batch(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale, const Options& options,
          const ResultHandler& onResult)
        : m_hosts(hosts), m_tailscale(tailscale), m_options(options), m_onResult(onResult)
    {
    }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // If run left early through an exception, this closes the queue and joins the workers, so none
    // outlives the references it reads; after a normal run m_workers is already empty.
    ~Batch()
    {
        closeQueue();
        for (std::thread& worker : m_workers)
            worker.join();
    }

    void run()
    {
        m_plans.reserve(m_hosts.size());
        std::vector<TCPProbeTarget> targets;
        // Maps a TCP target index back to its host. With three hosts where host 1 has no target,
        // targets is [h0, h2] and hostOfTarget is [0, 2], so TCP result 1 belongs to host 2.
        std::vector<std::size_t> hostOfTarget;
        for (std::size_t i = 0; i < m_hosts.size(); ++i) {
            m_plans.push_back(Probe::planHostProbe(m_hosts[i].host, m_tailscale, m_options.timings));
            // A plan without a target carries offlineResult instead, which the next loop completes
            // from.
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

        // By now every check has been queued, and a waiting worker still takes queued checks after
        // the close, so the workers empty the queue before they end.
        closeQueue();
        for (std::thread& worker : m_workers)
            worker.join();
        m_workers.clear();
        // Checks no worker could take (none could be started) run here, one after the other.
        while (auto check = takeCheck(false))
            runCheck(*check);
    }

private:
    struct Check {
        std::size_t index;
        TCPProbeResult tcp;
    };

    void tcpFinished(std::size_t index, TCPProbeResult tcp)
    {
        const HostToProbe& probe = m_hosts[index];
        // When no login check is due, the host completes with the TCP result alone and no verdict.
        if (!Probe::loginCheckDue(tcp, m_options.forceAuthCheck, probe.previous, m_options.authCheckInterval)) {
            complete(index, tcp, std::nullopt);
            return;
        }
        std::size_t waiting;
        std::size_t idle;
        {
            std::lock_guard lock(m_mutex);
            m_checks.push_back({index, std::move(tcp)});
            waiting = m_checks.size();
            idle = m_idleWorkers;
        }
        m_wake.notify_one();
        // A worker more only while the queue outgrows the idle ones, up to the cap.
        if (m_workers.size() < std::max<std::size_t>(m_options.maxLoginChecks, 1) && waiting > idle) {
            try {
                m_workers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // No thread to be had: the checks wait for the workers there are, or for the end of the run.
            }
        }
    }

    // With wait set, a worker counts itself idle while blocked, and tcpFinished compares that
    // count against the queue length. It returns nothing only once the queue is closed and empty.
    std::optional<Check> takeCheck(bool wait)
    {
        std::unique_lock lock(m_mutex);
        if (wait) {
            ++m_idleWorkers;
            m_wake.wait(lock, [this] { return !m_checks.empty() || m_closed; });
            --m_idleWorkers;
        }
        if (m_checks.empty())
            return std::nullopt;
        Check check = std::move(m_checks.front());
        m_checks.pop_front();
        return check;
    }

    void work()
    {
        while (auto check = takeCheck(true))
            runCheck(*check);
    }

    void runCheck(const Check& check)
    {
        const HostToProbe& probe = m_hosts[check.index];
        SSHAuthResult verdict =
            Probe::verifySSHAuth(probe.host, m_options.configPath, m_options.timings.authCheckTimeoutSeconds);
        complete(check.index, check.tcp, std::move(verdict));
    }

    void complete(std::size_t index, const TCPProbeResult& tcp, const std::optional<SSHAuthResult>& verdict)
    {
        const HostToProbe& probe = m_hosts[index];
        HostProbeSnapshot snapshot =
            Probe::completeHostProbe(probe.host, m_tailscale, m_plans[index], probe.previous, tcp, verdict);
        // Serialises the handler across the run thread and the workers.
        std::lock_guard lock(m_handlerMutex);
        m_onResult(index, std::move(snapshot));
    }

    void closeQueue()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_wake.notify_all();
    }

    // References to the caller's objects; the Batch lives only inside the free run function, so
    // they stay valid.
    const std::vector<HostToProbe>& m_hosts;
    const TailscaleSnapshot& m_tailscale;
    const Options& m_options;
    const ResultHandler& m_onResult;
    // Written before any worker starts, read-only afterwards.
    std::vector<Probe::HostProbePlan> m_plans;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Check> m_checks;
    std::size_t m_idleWorkers = 0;
    bool m_closed = false;
    // Touched only by the thread that runs the batch.
    std::vector<std::thread> m_workers;

    std::mutex m_handlerMutex;
};

} // namespace

void run(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale, const Options& options,
         const ResultHandler& onResult)
{
    // An empty list never builds a batch, and the handler is never called.
    if (hosts.empty())
        return;
    Batch batch(hosts, tailscale, options, onResult);
    batch.run();
}

std::vector<HostProbeSnapshot> probeAll(const std::vector<HostToProbe>& hosts, const TailscaleSnapshot& tailscale,
                                        const Options& options)
{
    // Each slot is filled at its host's index, so the result keeps the order of hosts regardless
    // of completion order.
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
