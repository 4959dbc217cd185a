#include "TidewatchCore/Probe/LoginCheckQueue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace tw {

namespace {

using Urgency = LoginCheckQueue::Urgency;

// Where checks wait, taken in this order: the first tries by urgency (a try
// again after a busy machine cut one short counts as known), then the tries
// after a short one ran out (the second before the last), then the checks
// after a time-out.
constexpr std::size_t forcedLane = 0;
constexpr std::size_t portOpenedLane = 1;
constexpr std::size_t knownLane = 2;
constexpr std::size_t dueLane = 3;
constexpr std::size_t secondTryLane = 4;
constexpr std::size_t lastTryLane = 5;
constexpr std::size_t afterTimeOutLane = 6;
constexpr std::size_t lanes = 7;

// Each try after a short one that ran out gets this many times as long.
constexpr double laterTryFactor = 4;

std::size_t firstTryLane(Urgency urgency)
{
    switch (urgency) {
    case Urgency::forced:
        return forcedLane;
    case Urgency::portOpened:
        return portOpenedLane;
    case Urgency::known:
        return knownLane;
    case Urgency::due:
        return dueLane;
    case Urgency::afterTimeOut:
        break;
    }
    return afterTimeOutLane;
}

std::size_t laterTryLane(std::size_t triesMade)
{
    return triesMade == 1 ? secondTryLane : lastTryLane;
}

// A check the user asked for, or a port that has just opened, goes first,
// whichever try the check is at.
std::size_t laneOf(Urgency urgency, std::size_t triesMade)
{
    const bool first = triesMade == 0 || urgency == Urgency::forced || urgency == Urgency::portOpened;
    return first ? firstTryLane(urgency) : laterTryLane(triesMade);
}

// How long logins take on this machine now, from the recent checks: how
// long those that passed took, and how long every check's local look-up
// took (it runs ssh too, so a busy machine slows it as it slows a login,
// and every check has one, whether its host ever answers or not).
class LoginTimes {
public:
    void noteLogin(double seconds) { keep(m_logins, seconds, keptLogins); }
    void noteLookup(double seconds) { keep(m_lookups, seconds, keptLookups); }

    // The deadline a working login keeps easily now; 0 while nothing is known.
    double fitForMachine() const
    {
        double fit = 0;
        if (!m_logins.empty()) {
            const double slowest = *std::max_element(m_logins.begin(), m_logins.end());
            fit = std::max(loginMedianFactor * median(m_logins), loginMaxFactor * slowest);
        }
        if (!m_lookups.empty())
            fit = std::max(fit, lookupFactor * median(m_lookups));
        return fit;
    }
    // A try of deadlineSeconds whose own look-up took lookupSeconds was cut
    // short by the machine, not by the host: the machine needed clearly more
    // than it was given, then or since.
    bool busierThan(double deadlineSeconds, std::optional<double> lookupSeconds) const
    {
        const double needed = std::max(fitForMachine(), lookupFactor * lookupSeconds.value_or(0));
        return needed > busyMargin * deadlineSeconds;
    }

    // A whole check of a login over loopback or a LAN takes a few times as
    // long as the look-up in it (measured on a loaded machine: 2 to 11
    // times, mostly about 5); the slowest recent login more than its share
    // of the median.
    static constexpr double lookupFactor = 6;
    static constexpr double loginMedianFactor = 3;
    static constexpr double loginMaxFactor = 1.5;
    static constexpr double busyMargin = 1.25;

private:
    static constexpr std::size_t keptLogins = 8;
    static constexpr std::size_t keptLookups = 32;

    static void keep(std::deque<double>& times, double seconds, std::size_t most)
    {
        if (!std::isfinite(seconds) || seconds < 0)
            return;
        times.push_back(seconds);
        while (times.size() > most)
            times.pop_front();
    }
    static double median(const std::deque<double>& times)
    {
        std::vector<double> sorted(times.begin(), times.end());
        std::sort(sorted.begin(), sorted.end());
        const std::size_t middle = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }

    std::deque<double> m_logins;
    std::deque<double> m_lookups;
};

struct Try {
    double deadlineSeconds = 0;
    bool last = true;
};

// The next try of check after triesMade short ones ran out, on a machine
// where a working login needs about fitForMachine.
Try nextTry(const LoginCheckQueue::Check& check, std::size_t triesMade, double fitForMachine)
{
    const double whole = check.timeoutSeconds.value_or(ConnectionProbeService::authCheckTimeoutSeconds(check.host));
    // A check the user asked for, or of a host whose login works, is one fair try.
    const bool oneTry = check.urgency == Urgency::forced || check.urgency == Urgency::known;
    if (oneTry || !check.firstTrySeconds || triesMade >= 2)
        return {whole, true};
    const double first = std::max({0.0, *check.firstTrySeconds, fitForMachine});
    const double deadline = first * (triesMade == 0 ? 1 : laterTryFactor);
    return deadline < whole ? Try{deadline, false} : Try{whole, true};
}

SSHAuthResult tryWithSSH(const LoginCheckQueue::Check& check, double deadlineSeconds)
{
    return ConnectionProbeService::verifySSHAuth(check.host, check.configPath, deadlineSeconds);
}

} // namespace

// Shared with the worker threads, which may outlive the queue by the rest of
// the check they are running.
struct LoginCheckQueue::State {
    struct Waiting {
        Check check;
        std::size_t triesMade = 0; // each ran out at its short deadline
        // A try of it ran out because the machine was busy; it had its try again.
        bool triedAgainAfterBusy = false;
    };

    VerdictHandler onVerdict;
    TryRunner runTry;
    // The most checks that may run when a check of each lane starts.
    std::array<std::size_t, lanes> startBelow{};
    std::size_t maxWorkers = 1;

    // Held while a verdict is handed on, so close() knows none is under way
    // once it has closed the queue. Taken before mutex, never after.
    std::mutex reportMutex;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::array<std::deque<Waiting>, lanes> queued;
    std::set<Uuid> pending; // queued or running
    LoginTimes times;
    std::size_t workers = 0;
    std::size_t running = 0;
    std::size_t reporting = 0;
    bool closed = false;

    bool nothingQueued() const
    {
        return std::all_of(queued.begin(), queued.end(), [](const auto& checks) { return checks.empty(); });
    }
    bool idle() const { return nothingQueued() && pending.empty() && reporting == 0; }

    // The most urgent check that may start now; the caller holds the mutex.
    std::optional<Waiting> takeNext()
    {
        if (closed)
            return std::nullopt;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            if (queued[lane].empty() || running >= startBelow[lane])
                continue;
            Waiting waiting = std::move(queued[lane].front());
            queued[lane].pop_front();
            ++running;
            return waiting;
        }
        return std::nullopt;
    }
    // How many of the queued checks could start one after the other, most urgent first, as takeNext takes them.
    std::size_t startable() const
    {
        if (closed)
            return 0;
        std::size_t wouldRun = running;
        std::size_t count = 0;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const std::size_t room = wouldRun < startBelow[lane] ? startBelow[lane] - wouldRun : 0;
            const std::size_t taken = std::min(room, queued[lane].size());
            wouldRun += taken;
            count += taken;
        }
        return count;
    }
};

namespace {

using State = LoginCheckQueue::State;

// Runs one try of a check. A short try that ran out queues the check for
// its next; otherwise the verdict is handed on, unless the queue closed meanwhile.
void runCheck(State& state, State::Waiting waiting)
{
    double fitForMachine;
    {
        std::lock_guard lock(state.mutex);
        fitForMachine = state.times.fitForMachine();
    }
    const Try attempt = nextTry(waiting.check, waiting.triesMade, fitForMachine);
    SSHAuthResult verdict = state.runTry(waiting.check, attempt.deadlineSeconds);
    {
        std::lock_guard lock(state.mutex);
        if (verdict.lookupSeconds)
            state.times.noteLookup(*verdict.lookupSeconds);
        if (verdict.verified && verdict.tookSeconds)
            state.times.noteLogin(*verdict.tookSeconds);
    }
    if (verdict.timedOut && !attempt.last) {
        {
            std::lock_guard lock(state.mutex);
            --state.running;
            if (state.closed) {
                state.pending.erase(waiting.check.key);
            } else if (!waiting.triedAgainAfterBusy
                       && state.times.busierThan(attempt.deadlineSeconds, verdict.lookupSeconds)) {
                // The machine's fault, not the host's: once more, with a
                // deadline fit for the machine now, before the hosts that
                // have never answered.
                waiting.triedAgainAfterBusy = true;
                state.queued[knownLane].push_back(std::move(waiting));
            } else {
                ++waiting.triesMade;
                state.queued[laterTryLane(waiting.triesMade)].push_back(std::move(waiting));
            }
        }
        state.changed.notify_all();
        return;
    }
    const LoginCheckQueue::Check& check = waiting.check;
    {
        // The key and the child are free before the handler runs: whoever
        // learns of the verdict may ask for the next check of the same host at once.
        std::lock_guard lock(state.mutex);
        state.pending.erase(check.key);
        --state.running;
        ++state.reporting;
    }
    {
        std::lock_guard report(state.reportMutex);
        bool closed;
        {
            std::lock_guard lock(state.mutex);
            closed = state.closed;
        }
        if (!closed)
            state.onVerdict(check.key, std::move(verdict));
    }
    {
        std::lock_guard lock(state.mutex);
        --state.reporting;
    }
    state.changed.notify_all();
}

// A worker runs whatever may start until nothing may, then ends. The end
// and the count it leaves happen under the lock that enqueue starts new
// workers under, so a check that may start never finds every worker gone.
void work(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    while (std::optional<State::Waiting> waiting = state->takeNext()) {
        lock.unlock();
        runCheck(*state, std::move(*waiting));
        lock.lock();
    }
    --state->workers;
    lock.unlock();
    state->changed.notify_all();
}

// Starts workers for the queued checks that may start and that the workers
// between two checks of theirs will not take.
void startWorkersIfWanted(const std::shared_ptr<State>& state)
{
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            const std::size_t idle = state->workers - std::min(state->workers, state->running);
            if (state->workers >= state->maxWorkers || state->startable() <= idle)
                return;
            ++state->workers;
        }
        try {
            std::thread([state] { work(state); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the check waits for a worker that is running,
            // for the next enqueue, or for waitUntilIdle.
            std::lock_guard lock(state->mutex);
            --state->workers;
            return;
        }
    }
}

} // namespace

LoginCheckQueue::LoginCheckQueue(VerdictHandler onVerdict, std::size_t maxChecks)
    : LoginCheckQueue(std::move(onVerdict), Limits{maxChecks, maxChecks, maxChecks})
{
}

LoginCheckQueue::LoginCheckQueue(VerdictHandler onVerdict, Limits limits)
    : LoginCheckQueue(std::move(onVerdict), limits, tryWithSSH)
{
}

LoginCheckQueue::LoginCheckQueue(VerdictHandler onVerdict, Limits limits, TryRunner runTry)
    : m_state(std::make_shared<State>())
{
    m_state->onVerdict = std::move(onVerdict);
    m_state->runTry = std::move(runTry);
    const std::size_t checks = std::max<std::size_t>(limits.checks, 1);
    const std::size_t unforced = checks - std::min(limits.keptForForced, checks - 1);
    const std::size_t dueChecks = std::clamp<std::size_t>(limits.dueChecks, 1, unforced);
    m_state->maxWorkers = checks;
    m_state->startBelow[forcedLane] = checks;
    m_state->startBelow[portOpenedLane] = unforced;
    m_state->startBelow[knownLane] = unforced;
    // A later try is still a host without a verdict, but one found slow: it
    // leaves the children kept for ports that have just opened to their first tries.
    m_state->startBelow[dueLane] = dueChecks;
    m_state->startBelow[secondTryLane] = dueChecks;
    m_state->startBelow[lastTryLane] = dueChecks;
    m_state->startBelow[afterTimeOutLane] = std::clamp<std::size_t>(limits.afterTimeOutChecks, 1, dueChecks);
}

LoginCheckQueue::~LoginCheckQueue()
{
    close();
}

void LoginCheckQueue::close()
{
    std::lock_guard report(m_state->reportMutex);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        for (auto& lane : m_state->queued) {
            for (const State::Waiting& waiting : lane)
                m_state->pending.erase(waiting.check.key);
            lane.clear();
        }
    }
    m_state->changed.notify_all();
}

bool LoginCheckQueue::enqueue(Check check)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed || !m_state->pending.insert(check.key).second)
            return false;
        const std::size_t lane = firstTryLane(check.urgency);
        auto& waiting = m_state->queued[lane];
        auto at = waiting.end();
        if (lane == dueLane && check.greeted)
            at = std::find_if(waiting.begin(), waiting.end(), [](const auto& other) { return !other.check.greeted; });
        waiting.insert(at, {std::move(check), 0});
    }
    startWorkersIfWanted(m_state);
    return true;
}

bool LoginCheckQueue::raiseUrgency(const Uuid& key, Urgency urgency)
{
    {
        std::lock_guard lock(m_state->mutex);
        bool found = false;
        for (std::size_t lane = 0; lane < lanes && !found; ++lane) {
            auto& waitingHere = m_state->queued[lane];
            const auto at = std::find_if(waitingHere.begin(), waitingHere.end(),
                                         [&](const State::Waiting& waiting) { return waiting.check.key == key; });
            if (at == waitingHere.end())
                continue;
            found = true;
            const std::size_t raised = laneOf(urgency, at->triesMade);
            if (lane <= raised)
                return true;
            State::Waiting waiting = std::move(*at);
            waitingHere.erase(at);
            waiting.check.urgency = urgency;
            m_state->queued[raised].push_back(std::move(waiting));
        }
        if (!found)
            return false;
    }
    startWorkersIfWanted(m_state);
    return true;
}

bool LoginCheckQueue::isPending(const Uuid& key) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->pending.count(key) > 0;
}

bool LoginCheckQueue::isWaiting(const Uuid& key) const
{
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->queued.begin(), m_state->queued.end(), [&](const auto& lane) {
        return std::any_of(lane.begin(), lane.end(),
                           [&](const State::Waiting& waiting) { return waiting.check.key == key; });
    });
}

void LoginCheckQueue::waitUntilIdle()
{
    std::unique_lock lock(m_state->mutex);
    while (!m_state->idle()) {
        if (m_state->workers == 0) {
            if (std::optional<State::Waiting> waiting = m_state->takeNext()) {
                lock.unlock();
                runCheck(*m_state, std::move(*waiting));
                lock.lock();
                continue;
            }
        }
        m_state->changed.wait(lock);
    }
}

} // namespace tw
