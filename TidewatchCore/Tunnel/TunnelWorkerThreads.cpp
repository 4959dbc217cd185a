/*
 * Runs the tunnel supervisor's blocking work on detached threads of two kinds. A watch worker
 * keeps one thread that takes jobs in order from a deque, under a mutex and condition variable,
 * until it is stopped. The attempt queue starts threads only as work arrives, up to its limit, and
 * never more than the jobs waiting plus running. Each of its threads takes the first waiting job
 * whose host and lane key is not already running, and ends when none is left. Every thread holds
 * its object through a captured shared_ptr, so the object lives as long as a thread still uses it.
 */
#include "TidewatchCore/Tunnel/TunnelWorkerThreads.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tw {

// ---------------------------------------------------------------------------
// The watch's thread

std::shared_ptr<TunnelWatchWorker> TunnelWatchWorker::start()
{
    auto worker = std::make_shared<TunnelWatchWorker>();
    // The thread owns a reference to the worker, so the worker stays alive while run loops even
    // after every caller has released theirs.
    std::thread([worker] { worker->run(); }).detach();
    return worker;
}

void TunnelWatchWorker::submit(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void TunnelWatchWorker::stop()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
        jobs.clear();
    }
    wake.notify_one();
}

void TunnelWatchWorker::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Stopping takes precedence over queued work: once it is set, the thread returns
            // without running anything left in the deque.
            if (stopping)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Runs without the lock, so submit and stop can still be called while a long job runs.
        job();
    }
}

// ---------------------------------------------------------------------------
// The attempt queue

TunnelAttemptQueue::TunnelAttemptQueue(std::size_t limit) : limit(std::max<std::size_t>(limit, 1)) {}

bool TunnelAttemptQueue::submit(const std::shared_ptr<TunnelAttemptQueue>& queue, const Uuid& hostID,
                                std::function<void()> job, Lane lane)
{
    const Key key{hostID, lane};
    std::lock_guard lock(queue->mutex);
    // After stop, a job is accepted and discarded, and the caller is still told true.
    if (queue->stopping)
        return true;
    auto waiting = std::find_if(queue->waiting.begin(), queue->waiting.end(),
                                [&](const auto& entry) { return entry.first == key; });
    // A replacement keeps the earlier job's place in the order, so a resubmitted host does not
    // move to the back.
    if (waiting != queue->waiting.end())
        waiting->second = std::move(job);
    else
        queue->waiting.emplace_back(key, std::move(job));
    // Example: limit 4, with 2 workers, 1 job waiting and 1 running gives 2 >= 2, so no thread
    // starts and an existing worker picks the job up.
    if (queue->workers >= queue->limit || queue->workers >= queue->waiting.size() + queue->running.size())
        return true;
    try {
        std::thread([queue] { queue->work(); }).detach();
        ++queue->workers;
    } catch (const std::system_error&) {
        // Only with no worker at all would the job never run, so it is removed and the failure
        // reported.
        if (queue->workers == 0) {
            queue->drop(key);
            return false;
        }
        // The threads there are take it in turn.
    }
    return true;
}

void TunnelAttemptQueue::cancel(const Uuid& hostID, Lane lane)
{
    std::lock_guard lock(mutex);
    drop(Key{hostID, lane});
}

void TunnelAttemptQueue::clear()
{
    std::lock_guard lock(mutex);
    waiting.clear();
}

bool TunnelAttemptQueue::busy()
{
    std::lock_guard lock(mutex);
    return workers > 0 || !waiting.empty();
}

void TunnelAttemptQueue::stop()
{
    std::lock_guard lock(mutex);
    stopping = true;
    waiting.clear();
}

void TunnelAttemptQueue::drop(const Key& key)
{
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [&](const auto& entry) { return entry.first == key; }),
                  waiting.end());
}

void TunnelAttemptQueue::work()
{
    std::unique_lock lock(mutex);
    for (;;) {
        // The first job whose host has nothing running in its lane; the thread
        // running a host's job comes back here for that host's next one.
        auto next = std::find_if(waiting.begin(), waiting.end(),
                                 [&](const auto& entry) { return !running.count(entry.first); });
        // The count is decremented under the lock, so a submit that follows sees the right number
        // and starts a thread if one is needed.
        if (stopping || next == waiting.end()) {
            --workers;
            return;
        }
        const Key key = next->first;
        std::function<void()> job = std::move(next->second);
        waiting.erase(next);
        running.insert(key);
        lock.unlock();
        // The key stays in running for the whole job, so a job of the same host and lane submitted
        // meanwhile waits.
        job();
        job = nullptr; // what it holds goes before the next job starts
        lock.lock();
        running.erase(key);
    }
}

} // namespace tw
