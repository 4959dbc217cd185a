/*
 * Runs the core's tasks on the Qt event loop: posts travel through a reply channel tied to a
 * private context object, and each delayed task gets a single-shot timer, a child of that context,
 * filed under a rising id.
 */
#include "Store/QtExecutor.h"

#include "Common/BackgroundWork.h"

#include <QObject>
#include <QTimer>

#include <cmath>

namespace tw {

QtExecutor::QtExecutor()
    : m_context(std::make_unique<QObject>()), m_channel(std::make_shared<ReplyChannel>(m_context.get()))
{
}

QtExecutor::~QtExecutor()
{
    // Closing the channel first is what drops the tasks posted but not yet run.
    m_channel->close();
    // The timers are children of the context and go with it.
    m_timers.clear();
}

void QtExecutor::post(Task task)
{
    m_channel->post([task = std::move(task)] { task(); });
}

Executor::TimerId QtExecutor::postAfter(double delaySeconds, Task task)
{
    const TimerId id = m_nextTimer++;
    auto* timer = new QTimer(m_context.get());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Rounded up to whole milliseconds and clamped to the int range: 0.0004 s waits 1 ms, a
    // negative delay 0 ms, and an infinite, NaN or huge one 2,000,000,000 ms.
    const double ms = std::isfinite(delaySeconds) ? std::ceil(std::max(delaySeconds, 0.0) * 1000.0) : 2.0e9;
    timer->setInterval(ms > 2.0e9 ? 2000000000 : static_cast<int>(ms));
    QObject::connect(timer, &QTimer::timeout, m_context.get(), [this, id, task = std::move(task)] {
        // A cancelled id is no longer in the map, so its task never runs even if the timeout was
        // already queued.
        const auto found = m_timers.find(id);
        if (found == m_timers.end())
            return;
        found->second->deleteLater();
        // Forgotten before it runs, so the task may cancel its own id harmlessly.
        m_timers.erase(found);
        task();
    });
    m_timers.emplace(id, timer);
    timer->start();
    return id;
}

void QtExecutor::cancel(TimerId id)
{
    const auto found = m_timers.find(id);
    if (found == m_timers.end())
        return;
    found->second->stop();
    found->second->deleteLater();
    m_timers.erase(found);
}

} // namespace tw
