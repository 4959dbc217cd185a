#include "Store/StoreTask.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tw {

StoreTask::StoreTask(QObject* owner) : QObject(owner) {}

void StoreTask::after(double seconds, std::function<void()> then)
{
    if (m_cancelled)
        return;
    const double ms = std::ceil(std::max(seconds, 0.0) * 1000.0);
    const int msec = ms > 2.0e9 ? 2000000000 : static_cast<int>(ms);
    QTimer::singleShot(msec, Qt::PreciseTimer, this, [this, then = std::move(then)] {
        if (!m_cancelled)
            then();
    });
}

void StoreTask::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    // Deleted later: cancel may be called from inside one of its own callbacks.
    deleteLater();
}

} // namespace tw
