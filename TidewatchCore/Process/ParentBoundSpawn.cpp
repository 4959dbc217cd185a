/*
 * Runs jobs on one thread made once and kept for the life of the program, so children forked there
 * keep the parent thread their death signal is tied to. runOnSpawningThread queues a job for that
 * thread and blocks until it has run; forkExecBoundToParent is meant to be called from such a job.
 */
#include "TidewatchCore/Process/ParentBoundSpawn.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tw::spawn {

namespace {

// Never destroyed: the thread must outlive every static destructor, since a
// child it forked ends the moment it does.
struct SpawningThread {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;

    SpawningThread()
    {
        // Takes one job at a time and holds the lock only while popping, so callers may queue
        // while a job runs.
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [this] { return !jobs.empty(); });
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                job();
            }
        }).detach();
    }
};

SpawningThread& spawningThread()
{
    // Made on first use; the pointer is never deleted.
    static SpawningThread* thread = new SpawningThread;
    return *thread;
}

} // namespace

void runOnSpawningThread(const std::function<void()>& job)
{
    SpawningThread& thread = spawningThread();
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    {
        std::lock_guard lock(thread.mutex);
        // Captures the caller's locals by reference, which holds up because the caller waits below
        // until done is set.
        thread.jobs.emplace_back([&] {
            job();
            std::lock_guard doneLock(doneMutex);
            done = true;
            doneWake.notify_one();
        });
    }
    thread.wake.notify_one();
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

int forkExecBoundToParent(ChildLaunch launch, pid_t& pid)
{
    // launch is a copy, so setting the flag leaves the caller's own launch untouched.
    launch.endsWithParent = true;
    return forkExec(launch, pid);
}

} // namespace tw::spawn
