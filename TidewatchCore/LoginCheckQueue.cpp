#include "TidewatchCore/LoginCheckQueue.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace tw {

namespace {

constexpr std::size_t urgencies = 3;

std::size_t rank(LoginCheckQueue::Urgency urgency)
{
    return static_cast<std::size_t>(urgency);
}

} // namespace

// Shared with the worker threads, which may outlive the queue by the rest of
// the check they are running.
struct LoginCheckQueue::State {
    VerdictHandler onVerdict;
    // The most checks that may run when a check of each urgency starts.
    std::array<std::size_t, urgencies> startBelow{};
    std::size_t maxWorkers = 1;

    // Held while a verdict is handed on, so close() knows none is under way
    // once it has closed the queue. Taken before mutex, never after.
    std::mutex reportMutex;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::array<std::deque<Check>, urgencies> queued;
    std::set<Uuid> pending; // queued or running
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
    std::optional<Check> takeNext()
    {
        if (closed)
            return std::nullopt;
        for (std::size_t r = 0; r < urgencies; ++r) {
            if (queued[r].empty() || running >= startBelow[r])
                continue;
            Check check = std::move(queued[r].front());
            queued[r].pop_front();
            ++running;
            return check;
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
        for (std::size_t r = 0; r < urgencies; ++r) {
            const std::size_t room = wouldRun < startBelow[r] ? startBelow[r] - wouldRun : 0;
            const std::size_t taken = std::min(room, queued[r].size());
            wouldRun += taken;
            count += taken;
        }
        return count;
    }
};

namespace {

using State = LoginCheckQueue::State;

// Runs one check and hands its verdict on, unless the queue closed meanwhile.
void runCheck(State& state, const LoginCheckQueue::Check& check)
{
    SSHAuthResult verdict = ConnectionProbeService::verifySSHAuth(check.host, check.configPath, check.timeoutSeconds);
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
    while (std::optional<LoginCheckQueue::Check> check = state->takeNext()) {
        lock.unlock();
        runCheck(*state, *check);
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

LoginCheckQueue::LoginCheckQueue(VerdictHandler onVerdict, Limits limits) : m_state(std::make_shared<State>())
{
    m_state->onVerdict = std::move(onVerdict);
    const std::size_t checks = std::max<std::size_t>(limits.checks, 1);
    m_state->maxWorkers = checks;
    m_state->startBelow[rank(Urgency::portOpened)] = checks;
    m_state->startBelow[rank(Urgency::due)] = std::clamp<std::size_t>(limits.dueChecks, 1, checks);
    m_state->startBelow[rank(Urgency::afterTimeOut)] =
        std::clamp<std::size_t>(limits.afterTimeOutChecks, 1, m_state->startBelow[rank(Urgency::due)]);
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
        for (auto& checks : m_state->queued) {
            for (const Check& check : checks)
                m_state->pending.erase(check.key);
            checks.clear();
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
        const std::size_t r = rank(check.urgency);
        m_state->queued[r].push_back(std::move(check));
    }
    startWorkersIfWanted(m_state);
    return true;
}

bool LoginCheckQueue::raiseUrgency(const Uuid& key, Urgency urgency)
{
    {
        std::lock_guard lock(m_state->mutex);
        bool found = false;
        for (std::size_t r = 0; r < urgencies && !found; ++r) {
            auto& checks = m_state->queued[r];
            const auto at = std::find_if(checks.begin(), checks.end(), [&](const Check& check) { return check.key == key; });
            if (at == checks.end())
                continue;
            found = true;
            if (r <= rank(urgency))
                return true;
            Check check = std::move(*at);
            checks.erase(at);
            check.urgency = urgency;
            m_state->queued[rank(urgency)].push_back(std::move(check));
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
    return std::any_of(m_state->queued.begin(), m_state->queued.end(), [&](const auto& checks) {
        return std::any_of(checks.begin(), checks.end(), [&](const Check& check) { return check.key == key; });
    });
}

void LoginCheckQueue::waitUntilIdle()
{
    std::unique_lock lock(m_state->mutex);
    while (!m_state->idle()) {
        if (m_state->workers == 0) {
            if (std::optional<Check> check = m_state->takeNext()) {
                lock.unlock();
                runCheck(*m_state, *check);
                lock.lock();
                continue;
            }
        }
        m_state->changed.wait(lock);
    }
}

} // namespace tw
