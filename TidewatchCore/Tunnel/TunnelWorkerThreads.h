#pragma once

// The threads the tunnel supervisor's blocking work runs on: the attempt
// queue (pre-flights, port-owner look-ups, checks after a configuration
// change) and the first-port watch's one thread. Neither holds a thread per
// tunnel, and neither holds one while there is nothing to do.

#include "TidewatchCore/Model/Uuid.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace tw {

// The one thread the first-port watch probes on, whatever the number of
// tunnels: each round is one batch. It outlives the supervisor only as long as
// the round it is in (what that round posts back finds the lifeline closed).
struct TunnelWatchWorker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;

    // Throws std::system_error when the thread cannot be started.
    static std::shared_ptr<TunnelWatchWorker> start();
    void submit(std::function<void()> job);
    void stop();

private:
    void run();
};

// The blocking work of the attempts (a pre-flight's reading and probe, a
// port owner's lsof) and of the checks after a configuration change on at
// most `limit` threads, the rest waiting in order. Each job belongs to a host
// and a lane, and a host's jobs of one lane never run side by side: one
// submitted while another runs waits for it, one submitted while another
// waits takes that one's place. The lanes keep a check from ever taking an
// attempt's place. Threads start as work comes and end when none is left, so
// idle tunnels hold none.
struct TunnelAttemptQueue {
    enum class Lane { attempt, check };
    using Key = std::pair<Uuid, Lane>;

    explicit TunnelAttemptQueue(std::size_t limit);

    // False when no thread could be started to run it (the job is dropped).
    static bool submit(const std::shared_ptr<TunnelAttemptQueue>& queue, const Uuid& hostID, std::function<void()> job,
                       Lane lane = Lane::attempt);
    // Drops the host's waiting job of that lane; a running one finishes.
    void cancel(const Uuid& hostID, Lane lane = Lane::attempt);
    // Drops every waiting job.
    void clear();
    bool busy();
    // Drops every waiting job and takes no more.
    void stop();

private:
    void drop(const Key& key);
    void work();

    std::mutex mutex;
    const std::size_t limit;
    std::deque<std::pair<Key, std::function<void()>>> waiting;
    std::set<Key> running;
    std::size_t workers = 0;
    bool stopping = false;
};

} // namespace tw
