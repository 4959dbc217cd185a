#pragma once

// An Executor for tests: tasks run on whichever thread calls one of the run
// functions, which the test calls from its own thread. Delays can be scaled
// down so back-off schedules pass in a fraction of their real time while the
// code under test still asks for the real delays.

#include "TidewatchCore/Process/Executor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace tw::test {

class LoopExecutor final : public Executor {
public:
    // Every delay given to postAfter is multiplied by timeScale.
    explicit LoopExecutor(double timeScale = 1.0);

    void post(Task task) override;
    TimerId postAfter(double delaySeconds, Task task) override;
    void cancel(TimerId id) override;

    // Runs tasks as they come due until condition holds (checked before the
    // first task and after each one) or timeoutSeconds of real time pass.
    // Returns the condition's last value.
    bool runUntil(const std::function<bool()>& condition, double timeoutSeconds);
    // Runs tasks as they come due for seconds of real time.
    void runFor(double seconds);

    double timeScale() const { return m_timeScale; }
    // Delayed tasks not yet run or cancelled.
    std::size_t pendingTimerCount() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point due;
        Task task;
    };

    // Runs at most one task that is due by deadline; false when none came.
    bool runOne(Clock::time_point deadline);

    const double m_timeScale;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_ready;
    std::map<TimerId, Timer> m_timers;
    TimerId m_nextTimer = 1;
};

} // namespace tw::test
