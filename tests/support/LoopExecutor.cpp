/*
 * Runs posted and delayed tasks on the thread that calls runUntil or runFor. post, postAfter and
 * cancel may be called from any thread. They change the ready queue or the timer map under one
 * mutex and wake the runner through a condition variable. runUntil calls runOne repeatedly with
 * short deadlines; runOne takes one task under the lock and runs it after releasing the lock.
 */
#include "support/LoopExecutor.h"

#include <algorithm>
#include <utility>

namespace tw::test {

LoopExecutor::LoopExecutor(double timeScale) : m_timeScale(timeScale) {}

void LoopExecutor::post(Task task)
{
    {
        std::lock_guard lock(m_mutex);
        m_ready.push_back(std::move(task));
    }
    m_wake.notify_all();
}

Executor::TimerId LoopExecutor::postAfter(double delaySeconds, Task task)
{
    // Negative delays count as zero before scaling; with timeScale 0.01, a 30 s request fires
    // after 0.3 s.
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, delaySeconds) * m_timeScale));
    TimerId id;
    {
        std::lock_guard lock(m_mutex);
        // Ids count up from 1 and are not reused, so cancelling an id that already ran or was
        // cancelled erases nothing.
        id = m_nextTimer++;
        m_timers.emplace(id, Timer{Clock::now() + delay, std::move(task)});
    }
    m_wake.notify_all();
    return id;
}

void LoopExecutor::cancel(TimerId id)
{
    std::lock_guard lock(m_mutex);
    m_timers.erase(id);
}

std::size_t LoopExecutor::pendingTimerCount() const
{
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

bool LoopExecutor::runOne(Clock::time_point deadline)
{
    Task task;
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            // Ready tasks are taken before due timers.
            if (!m_ready.empty()) {
                task = std::move(m_ready.front());
                m_ready.pop_front();
                break;
            }
            const auto now = Clock::now();
            // A linear scan; among equal due times the lowest id wins, since it comes first in map
            // order.
            auto earliest = std::min_element(m_timers.begin(), m_timers.end(), [](const auto& a, const auto& b) {
                return a.second.due < b.second.due;
            });
            if (earliest != m_timers.end() && earliest->second.due <= now) {
                task = std::move(earliest->second.task);
                m_timers.erase(earliest);
                break;
            }
            if (now >= deadline)
                return false;
            auto wakeAt = deadline;
            if (earliest != m_timers.end())
                wakeAt = std::min(wakeAt, earliest->second.due);
            // After a wake from post, postAfter or a spurious wake-up, the loop looks again.
            m_wake.wait_until(lock, wakeAt);
        }
    }
    // Outside the lock: a task may post, schedule or cancel.
    task();
    return true;
}

bool LoopExecutor::runUntil(const std::function<bool()>& condition, double timeoutSeconds)
{
    // timeoutSeconds is real time and is not scaled.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
    // The condition may depend on other threads that post nothing, so it is
    // looked at again now and then even while no task is due; not every few
    // milliseconds, which starves other sessions' processes on busy cores.
    constexpr auto recheck = std::chrono::milliseconds(20);
    while (!condition()) {
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        // Each wait lasts at most 20 ms, after which the condition is checked again even if
        // nothing ran.
        runOne(std::min(deadline, now + recheck));
    }
    return true;
}

void LoopExecutor::runFor(double seconds)
{
    // The condition never holds, so this runs until the timeout.
    runUntil([] { return false; }, seconds);
}

} // namespace tw::test
