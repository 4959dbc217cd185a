#include "Common/BackgroundWork.h"

#include <QThreadPool>

namespace tw {

namespace {

QThreadPool& backgroundPool()
{
    // Deliberately never destroyed: destroying a pool waits for its jobs, and
    // an untimed child must not hold up the quit.
    static QThreadPool* const pool = [] {
        auto* threads = new QThreadPool;
        // A fixed number, whatever the host count: the work that scales with
        // hosts (probes, login checks, port tests) bounds itself and takes a
        // few of these; the rest are single user actions. Beyond this, jobs
        // wait their turn rather than costing a thread and its descriptors each.
        threads->setMaxThreadCount(maxBackgroundThreads);
        // Longer than the longest pause between probe cycles.
        threads->setExpiryTimeout(60'000);
        return threads;
    }();
    return *pool;
}

} // namespace

void startOnBackgroundThread(std::function<void()> job)
{
    backgroundPool().start(std::move(job));
}

} // namespace tw
