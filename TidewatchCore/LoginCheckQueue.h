#pragma once

// Login checks of many hosts on a few ssh children at once, in the order they
// were asked for. The queue lives as long as its owner and keeps working
// between probe cycles, so a check that stalls until its time-out holds up
// the checks queued behind it and nothing else: no TCP probe waits for it.
// A host (a key) has at most one check queued or running at a time.

#include "TidewatchCore/ConnectionProbeService.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw {

class LoginCheckQueue {
public:
    struct Check {
        Uuid key;
        SSHHostConfig host;
        std::string configPath;
        // None: the check's own default, max(connectTimeout, 3) + 5 seconds.
        std::optional<double> timeoutSeconds;
    };
    // Called on one of the queue's threads, one call at a time, never after
    // the queue's destructor has returned. The key counts as free again by then.
    using VerdictHandler = std::function<void(const Uuid& key, SSHAuthResult verdict)>;

    static constexpr std::size_t defaultMaxChecks = 16;

    // maxChecks: ssh children (and the threads that wait for them) at once, at most.
    explicit LoginCheckQueue(VerdictHandler onVerdict, std::size_t maxChecks = defaultMaxChecks);
    // Drops the checks still queued. Running checks are not waited for: each
    // ends at its own time-out, and its verdict goes nowhere.
    ~LoginCheckQueue();

    LoginCheckQueue(const LoginCheckQueue&) = delete;
    LoginCheckQueue& operator=(const LoginCheckQueue&) = delete;

    // Queues the check; false, and nothing queued, while a check with the same
    // key is queued or running.
    bool enqueue(Check check);
    bool isPending(const Uuid& key) const;
    // Queued and not yet started: it waits for the checks ahead of it.
    bool isWaiting(const Uuid& key) const;
    // Blocks until no check is queued, running or reporting. Runs queued
    // checks on the calling thread while the queue has no thread of its own
    // (none could be started).
    void waitUntilIdle();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tw
