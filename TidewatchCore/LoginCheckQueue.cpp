#include "TidewatchCore/LoginCheckQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace tw {

// Shared with the worker threads, which may outlive the queue by the rest of
// the check they are running.
struct LoginCheckQueue::State {
    VerdictHandler onVerdict;
    std::size_t maxChecks = 1;

    // Held while a verdict is handed on, so the destructor knows none is
    // under way once it has closed the queue. Taken before mutex, never after.
    std::mutex reportMutex;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Check> queued;
    std::set<Uuid> pending; // queued or running
    std::size_t workers = 0;
    std::size_t reporting = 0;
    bool closed = false;

    bool idle() const { return queued.empty() && pending.empty() && reporting == 0; }
};

namespace {

using State = LoginCheckQueue::State;

// Runs one check and hands its verdict on, unless the queue closed meanwhile.
void runCheck(State& state, const LoginCheckQueue::Check& check)
{
    SSHAuthResult verdict = ConnectionProbeService::verifySSHAuth(check.host, check.configPath, check.timeoutSeconds);
    {
        // The key is free before the handler runs: whoever learns of the
        // verdict may ask for the next check of the same host at once.
        std::lock_guard lock(state.mutex);
        state.pending.erase(check.key);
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

// A worker takes checks from the front until none is left, then ends.
void work(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    while (!state->closed && !state->queued.empty()) {
        LoginCheckQueue::Check check = std::move(state->queued.front());
        state->queued.pop_front();
        lock.unlock();
        runCheck(*state, check);
        lock.lock();
    }
    --state->workers;
    lock.unlock();
    state->changed.notify_all();
}

} // namespace

LoginCheckQueue::LoginCheckQueue(VerdictHandler onVerdict, std::size_t maxChecks)
    : m_state(std::make_shared<State>())
{
    m_state->onVerdict = std::move(onVerdict);
    m_state->maxChecks = std::max<std::size_t>(maxChecks, 1);
}

LoginCheckQueue::~LoginCheckQueue()
{
    std::lock_guard report(m_state->reportMutex);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        for (const Check& check : m_state->queued)
            m_state->pending.erase(check.key);
        m_state->queued.clear();
    }
    m_state->changed.notify_all();
}

bool LoginCheckQueue::enqueue(Check check)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed || !m_state->pending.insert(check.key).second)
            return false;
        m_state->queued.push_back(std::move(check));
        if (m_state->workers >= m_state->maxChecks)
            return true;
        ++m_state->workers;
    }
    try {
        std::thread([state = m_state] { work(state); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the check waits for a worker that is running,
        // for the next enqueue, or for waitUntilIdle.
        std::lock_guard lock(m_state->mutex);
        --m_state->workers;
    }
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
    return std::any_of(m_state->queued.begin(), m_state->queued.end(),
                       [&](const Check& check) { return check.key == key; });
}

void LoginCheckQueue::waitUntilIdle()
{
    std::unique_lock lock(m_state->mutex);
    while (!m_state->idle()) {
        if (m_state->workers == 0 && !m_state->queued.empty()) {
            Check check = std::move(m_state->queued.front());
            m_state->queued.pop_front();
            lock.unlock();
            runCheck(*m_state, check);
            lock.lock();
            continue;
        }
        m_state->changed.wait(lock);
    }
}

} // namespace tw
