#include "Store/BackgroundWork.h"

#include <QThreadPool>

namespace tw {

namespace {

QThreadPool& backgroundPool()
{
    // Deliberately never destroyed: destroying a pool waits for its jobs, and
    // an untimed child must not hold up the quit.
    static QThreadPool* const pool = [] {
        auto* threads = new QThreadPool;
        // Far above any host count: a job never waits for a free thread.
        threads->setMaxThreadCount(4096);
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
