#pragma once

// Where a long-lived core object runs its steps and timers. The application
// implements it on its event loop; tests run it on a plain loop. Every task
// runs on the executor's one thread, so state touched only by tasks needs no lock.

#include <cstdint>
#include <functional>

namespace tw {

class Executor {
public:
    using Task = std::function<void()>;
    // Names a delayed task for cancel. 0 never names one.
    using TimerId = std::uint64_t;

    virtual ~Executor() = default;

    // Runs task on the executor's thread after the tasks already queued.
    // Safe from any thread: background work hands its result back this way.
    virtual void post(Task task) = 0;

    // Runs task on the executor's thread once delaySeconds have passed
    // (at once for 0 or less). Called on the executor's thread.
    virtual TimerId postAfter(double delaySeconds, Task task) = 0;

    // Drops a delayed task that has not started yet. A task that already ran,
    // the task that is running right now (it may cancel itself) and unknown ids
    // are all fine to pass. Called on the executor's thread.
    virtual void cancel(TimerId id) = 0;
};

} // namespace tw
