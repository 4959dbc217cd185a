#pragma once

// Login checks of many hosts on a few ssh children at once. The queue lives
// as long as its owner and keeps working between probe cycles, so a check
// that stalls until its time-out holds up nothing but the child it runs on:
// no TCP probe waits for it. A host (a key) has at most one check queued or
// running at a time.
//
// Checks run by urgency, then in the order they were asked for: a check the
// user asked for first, then a host whose port has just opened, then a host
// whose login has passed before, then one that is merely due (no verdict
// yet, or its last one came in time), then one whose last check timed out.
// The less urgent kinds may each take only part of the children, so however
// many of them hang until their time-out, a more urgent check finds a child
// free when it comes; a child may be kept for the user's own checks alone.
//
// A check may first try within a short deadline, so the checks of hosts
// that have no verdict yet pass through the children quickly, however many
// of them stall: a login that works needs far less than the whole time-out.
// The deadline follows how long logins take on this machine now: a multiple
// of the recent successful logins, and of the recent checks' local look-ups
// (which a busy machine slows as much as it slows a login). A try that runs
// out gives no verdict. When the machine was busier than its deadline
// allowed for, the try counts against the machine, not the host: the check
// tries again at once with a deadline fit for the machine now, ahead of the
// hosts that have never answered. Otherwise it waits behind every check
// that has not had its first try, and tries once more with four times as
// long, then with the whole time-out.

#include "TidewatchCore/Probe/ConnectionProbeService.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw {

class LoginCheckQueue {
public:
    // Most urgent first.
    enum class Urgency {
        forced,       // the user asked for the host's verdict now
        portOpened,   // the host's port was found closed or unreachable before, and is open now
        known,        // the host's login has passed before
        due,          // no verdict yet, or the last one came before the time-out
        afterTimeOut, // the host's last check timed out
    };

    struct Check {
        Uuid key;
        SSHHostConfig host;
        std::string configPath;
        // None: the check's own default, max(connectTimeout, 3) + 5 seconds.
        std::optional<double> timeoutSeconds;
        Urgency urgency = Urgency::due;
        // The shortest deadline of the first try (the queue gives more when
        // logins take longer on this machine now); none, or one no shorter
        // than the time-out: a single try with the whole time-out. A forced
        // check, and one of a known host, always has that single try.
        std::optional<double> firstTrySeconds;
        // The probe that asked for the check read the server's SSH banner.
        // Among the first tries that are merely due, such a check goes ahead
        // of those of hosts that accept a connection and never speak.
        bool greeted = false;
    };

    // How many checks run at once, at most: all of them together, and those
    // that may start while the checks already running number that many or
    // more. Only a forced check takes the last keptForForced children. A due
    // check, and any later try of a check whose short try ran out, starts
    // only while fewer than dueChecks run; one after a time-out only while
    // fewer than afterTimeOutChecks run.
    struct Limits {
        std::size_t checks = defaultMaxChecks;
        std::size_t dueChecks = defaultMaxChecks;
        std::size_t afterTimeOutChecks = defaultMaxChecks;
        std::size_t keptForForced = 0;
    };

    // Called on one of the queue's threads, one call at a time, never after
    // close() or the destructor has returned. The key counts as free again by then.
    using VerdictHandler = std::function<void(const Uuid& key, SSHAuthResult verdict)>;
    // Runs one try of check, ending it at deadlineSeconds; a try that runs out
    // says timedOut. Called on one of the queue's threads, several at once.
    using TryRunner = std::function<SSHAuthResult(const Check& check, double deadlineSeconds)>;

    static constexpr std::size_t defaultMaxChecks = 16;

    // maxChecks: ssh children (and the threads that wait for them) at once,
    // at most, whatever the urgency.
    explicit LoginCheckQueue(VerdictHandler onVerdict, std::size_t maxChecks = defaultMaxChecks);
    LoginCheckQueue(VerdictHandler onVerdict, Limits limits);
    // runTry in place of ConnectionProbeService::verifySSHAuth.
    LoginCheckQueue(VerdictHandler onVerdict, Limits limits, TryRunner runTry);
    // close(). Running checks are not waited for: each ends at its own
    // time-out (or with the program), and its verdict goes nowhere.
    ~LoginCheckQueue();

    LoginCheckQueue(const LoginCheckQueue&) = delete;
    LoginCheckQueue& operator=(const LoginCheckQueue&) = delete;

    // Queues the check; false, and nothing queued, while a check with the same
    // key is queued or running, or once the queue is closed.
    bool enqueue(Check check);
    // A queued check of key moves up to urgency when that is more urgent than
    // its own, behind the checks already waiting there. One that waits for
    // another try moves only for forced or portOpened. False when none waits.
    bool raiseUrgency(const Uuid& key, Urgency urgency);
    bool isPending(const Uuid& key) const;
    // Queued and not yet started: it waits for the checks ahead of it
    // (also when it waits for another try).
    bool isWaiting(const Uuid& key) const;
    // Blocks until no check is queued, running or reporting. Runs queued
    // checks on the calling thread while the queue has no thread of its own
    // (none could be started).
    void waitUntilIdle();
    // Drops the checks still queued and takes no more; no verdict is handed
    // on once it has returned.
    void close();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tw
